// kelmo1f-sim: a simulated "Kelmo 1Ф" register on a pseudo-terminal and/or a TCP port, as a
// process of its own. Prints "READY <slave path>" (and " tcp://HOST:PORT" when it serves TCP;
// only that with --no-pty) once it serves, and serves until SIGTERM or SIGINT.
#include "registersim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using kelmo::sim::Fault;
using kelmo::sim::FaultSpec;

// Goes to standard output for --help and to the error stream after a bad command line. The
// defaults quoted here are plain text, not taken from the options, so a changed default must be
// changed here as well.
const char* const kUsage =
    "Использование: kelmo1f-sim [параметры]\n"
    "Имитатор ККТ \"Kelmo 1Ф\" на псевдотерминале и/или порту TCP (как сервер\n"
    "последовательных устройств). Когда имитатор готов, он печатает строку\n"
    "\"READY <путь к порту> [tcp://АДРЕС:ПОРТ]\" и работает до SIGTERM или SIGINT.\n"
    "\n"
    "  --link PATH            создать символьную ссылку на порт (удаляется при выходе)\n"
    "  --tcp [HOST:]PORT      принимать соединения TCP (по умолчанию на 127.0.0.1;\n"
    "                         IPv6 в скобках: [::1]:PORT; PORT 0 - любой свободный)\n"
    "  --no-pty               без псевдотерминала (только с --tcp)\n"
    "  --strict-line          слышать псевдотерминал, только пока его линия задана\n"
    "                         115200 бод, 8N1 (как ККТ на этой скорости)\n"
    "  --model N              DeviceModel (по умолчанию 192)\n"
    "  --type N               DeviceType (0)\n"
    "  --subtype N            DeviceSubType (2)\n"
    "  --name TEXT            DeviceName (КЕЛЬМО-1Ф)\n"
    "  --serial N             заводской номер (123456)\n"
    "  --password N           пароль таблиц, 0x11 и 0x27 (30)\n"
    "  --dump-password N      пароль дампов (5)\n"
    "  --goods N              записей в таблице товаров (10000)\n"
    "  --dump-chunks N        блоков в каждом из дампов (300 и 200)\n"
    "  --last-chunk N         байтов в последнем блоке дампа (10)\n"
    "  --baud N               темп линии, бод (0: без задержек)\n"
    "  --fault CODE:KIND[:ARG[:COUNT[:SKIP]]]\n"
    "                         сбой для команды CODE (шестнадцатеричный: 1F, FF02) или\n"
    "                         для рукопожатия (CODE = enq); можно повторять.\n"
    "                         Для enq: silent, wrong-byte[:BYTE], late-nak:MS.\n"
    "                         Для команд: no-ack, nak-instead, bad-check, wrong-code,\n"
    "                         cut-short, not-stx[:BYTE], junk[:BYTE], len-zero, code-only,\n"
    "                         stray[:BYTE], status:STATUS, delay:MS, no-response, vanish,\n"
    "                         late-tail:MS (вторая половина ответа через MS),\n"
    "                         trickle:MS (кадр длиной FF, по байту через каждые MS),\n"
    "                         replug[:MS] (линия пропадает и возвращается через MS).\n"
    "                         Для 02 (блоки дампа): repeat-chunk (блок выдаётся ещё раз),\n"
    "                         skip-chunk (блок пропускается).\n"
    "                         BYTE и STATUS шестнадцатеричные, MS в миллисекундах;\n"
    "                         COUNT: сколько раз (по умолчанию всегда), SKIP: сколько пропустить.\n"
    "  --help                 эта справка\n"
    "  --version              версия\n";

// One row of the --fault vocabulary: handshake decides whether the fault goes with "enq" or with a
// command code, and arg decides which FaultSpec field the ARG part fills and how it is read.
struct KindName {
    const char* name;
    Fault kind;
    bool handshake;
    char arg; // 'b' byte, 's' status, 'm' milliseconds, 0 none
};

// A new kind needs a row here and a line in the usage text. parseFault compares the whole name, so
// names must stay distinct.
const KindName kKinds[] = {
    {"silent", Fault::SilentAfterEnq, true, 0},
    {"wrong-byte", Fault::WrongHandshakeByte, true, 'b'},
    {"late-nak", Fault::LateNak, true, 'm'},
    {"no-ack", Fault::NoFrameAck, false, 0},
    {"nak-instead", Fault::NakInsteadOfAck, false, 0},
    {"bad-check", Fault::BadCheckByte, false, 0},
    {"wrong-code", Fault::WrongResponseCode, false, 0},
    {"cut-short", Fault::CutShort, false, 0},
    {"not-stx", Fault::NotStx, false, 'b'},
    {"junk", Fault::JunkBeforeStx, false, 'b'},
    {"len-zero", Fault::LenZero, false, 0},
    {"code-only", Fault::CodeOnly, false, 0},
    {"stray", Fault::StrayByteAfter, false, 'b'},
    {"status", Fault::Status, false, 's'},
    {"delay", Fault::Delay, false, 'm'},
    {"no-response", Fault::NoResponse, false, 0},
    {"vanish", Fault::Vanish, false, 0},
    {"late-tail", Fault::LateTail, false, 'm'},
    {"trickle", Fault::Trickle, false, 'm'},
    {"replug", Fault::Replug, false, 'm'},
    {"repeat-chunk", Fault::RepeatDumpChunk, false, 0},
    {"skip-chunk", Fault::SkipDumpChunk, false, 0},
};

// A whole-text integer in the given base within [min, max]; throws std::invalid_argument.
long long parseNumber(std::string_view text, int base, long long min, long long max, const char* what)
{
    const std::string s(text);
    // The prefix is taken off and the rest parsed again: "0x1F" becomes "1F", which gives 31. A
    // bare "0x" leaves an empty text, which is refused below.
    if (base == 16 && (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0))
        return parseNumber(text.substr(2), 16, min, max, what);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would make a good number
    // look bad.
    errno = 0;
    const long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, base);
    // Emptiness is tested first because end is still null then and must not be read. The test on
    // *end refuses trailing text: for "12a" it points at the "a".
    if (s.empty() || errno != 0 || *end != '\0' || v < min || v > max)
        throw std::invalid_argument(std::string("Недопустимое значение ") + what + ": " + s);
    return v;
}

// A fault as read from the command line, held until the simulator exists. code counts only when
// handshake is false.
struct ParsedFault {
    bool handshake = false;
    uint16_t code = 0;
    FaultSpec planned;
};

// Splits the text at colons, then checks it from left to right: kind known, kind fitting its
// target, argument allowed. "1F:delay:200:2:1" plans a 200 ms delay for command 1F, two times,
// after skipping one.
ParsedFault parseFault(const std::string& text)
{
    std::string parts[5];
    size_t n = 0, from = 0;
    for (;;) {
        const size_t colon = text.find(':', from);
        // Tested before storing, so a sixth part is refused instead of being written past the end
        // of parts.
        if (n == 5)
            throw std::invalid_argument("Слишком много частей в описании сбоя: " + text);
        parts[n++] = text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    if (n < 2)
        throw std::invalid_argument("Ожидается CODE:KIND в описании сбоя: " + text);
    // Starts from the FaultSpec defaults; a part that is left out or empty keeps its default. So
    // "1F:no-ack:::2" sets the skip to 2 and leaves the count alone.
    ParsedFault f;
    f.handshake = parts[0] == "enq";
    if (!f.handshake)
        f.code = uint16_t(parseNumber(parts[0], 16, 0, 0xFFFF, "кода команды"));
    const KindName* kind = nullptr;
    for (const KindName& k : kKinds)
        if (parts[1] == k.name)
            kind = &k;
    if (!kind)
        throw std::invalid_argument("Неизвестный вид сбоя: " + parts[1]);
    // A handshake fault happens before any command code has been received, so it can't be tied to
    // one, and a command fault can't be tied to the handshake.
    if (kind->handshake != f.handshake)
        throw std::invalid_argument(kind->handshake ? "Сбой " + parts[1] + " задаётся только для enq"
                                                    : "Сбой " + parts[1] + " задаётся только для кода команды");
    f.planned.kind = kind->kind;
    // An argument is optional even for the kinds that take one, but giving one to a kind that
    // takes none is an error rather than being ignored. Bytes and statuses are read as
    // hexadecimal, delays as decimal: "stray:10" means byte 16, "delay:10" means 10 ms.
    if (!parts[2].empty()) {
        switch (kind->arg) {
        case 'b': f.planned.byte = uint8_t(parseNumber(parts[2], 16, 0, 0xFF, "байта")); break;
        case 's': f.planned.status = uint8_t(parseNumber(parts[2], 16, 0, 0xFF, "статуса")); break;
        case 'm': f.planned.delayMs = int(parseNumber(parts[2], 10, 0, 3600000, "задержки")); break;
        default: throw std::invalid_argument("Сбой " + parts[1] + " не принимает аргумента");
        }
    }
    // -1 is the lowest count accepted, while the skip below can't be negative.
    if (n > 3 && !parts[3].empty())
        f.planned.count = int(parseNumber(parts[3], 10, -1, 1000000000, "количества"));
    if (n > 4 && !parts[4].empty())
        f.planned.skip = int(parseNumber(parts[4], 10, 0, 1000000000, "пропуска"));
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    kelmo::sim::SimOptions options;
    std::vector<ParsedFault> faults;
    // Everything on the command line is checked before any port is created. A mistake here ends
    // with 2 and the usage text; a failure of the simulator itself ends with 1 and the message
    // alone, so a calling script can tell them apart.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string opt = argv[i];
            if (opt == "--help" || opt == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (opt == "--version") {
                std::cout << "kelmo1f-sim " KELMO_VERSION_TEXT "\n";
                return 0;
            }
            if (opt == "--no-pty") {
                options.pty = false;
                continue;
            }
            if (opt == "--strict-line") {
                options.strictLine = true;
                continue;
            }
            // The options above stand alone; from here on each one takes the next argument as its
            // value, whatever it looks like. "--goods --no-pty" therefore fails as a bad number
            // and doesn't switch the pseudo-terminal off.
            if (i + 1 >= argc)
                throw std::invalid_argument("Нет значения для " + opt);
            const std::string value = argv[++i];
            // Passes the option's name on, so the error message says which value was wrong.
            auto num = [&](long long min, long long max) { return parseNumber(value, 10, min, max, opt.c_str()); };
            // The ranges given to num match the types the values are cast to, so no cast cuts
            // anything off: "--model 256" is refused instead of becoming 0. Keep the two in step
            // when changing a field's type.
            if (opt == "--link")
                options.linkPath = value;
            else if (opt == "--tcp")
                options.tcp = value;
            else if (opt == "--model")
                options.reg.deviceModel = uint8_t(num(0, 255));
            else if (opt == "--type")
                options.reg.deviceType = uint8_t(num(0, 255));
            else if (opt == "--subtype")
                options.reg.deviceSubType = uint8_t(num(0, 255));
            else if (opt == "--name")
                options.reg.deviceName = value;
            else if (opt == "--serial")
                options.reg.serialNumber = uint32_t(num(0, 0xFFFFFFFFll));
            else if (opt == "--password")
                options.reg.password = uint32_t(num(0, 0xFFFFFFFFll));
            else if (opt == "--dump-password")
                options.reg.dumpPassword = uint32_t(num(0, 0xFFFFFFFFll));
            else if (opt == "--goods")
                options.reg.goodsCount = int(num(0, 0xFFFF));
            else if (opt == "--dump-chunks")
                options.reg.dumpChunks4 = options.reg.dumpChunks8 = int(num(0, 0xFFFF));
            else if (opt == "--last-chunk")
                options.reg.lastChunkBytes = int(num(0, 248));
            else if (opt == "--baud")
                options.paceBaud = int(num(0, 10000000));
            else if (opt == "--fault")
                faults.push_back(parseFault(value));
            else
                throw std::invalid_argument("Неизвестный параметр: " + opt);
        }
        // Checked after the loop, so --no-pty and --tcp may come in either order.
        if (!options.pty && options.tcp.empty())
            throw std::invalid_argument("--no-pty требует --tcp");
    } catch (const std::exception& e) {
        std::cerr << "kelmo1f-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // The signals are taken by sigwait below; the serving thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Must come before the simulator starts its thread. With a signal left unblocked in any
    // thread, its default action would end the process at once, and the orderly stop below would
    // never run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        kelmo::sim::TRegisterSim sim(options);
        // Set before start(), so that even the first exchange on the line meets them.
        for (const ParsedFault& f : faults) {
            if (f.handshake)
                sim.setHandshakeFault(f.planned);
            else
                sim.setFault(f.code, f.planned);
        }
        // READY is printed only after this returns, and the addresses are asked for after it as
        // well: with port 0 the system picks the TCP port only when it is opened.
        sim.start();
        std::string ready = "READY";
        if (options.pty)
            ready += " " + sim.slavePath();
        if (!options.tcp.empty())
            ready += " " + sim.tcpAddress();
        std::printf("%s\n", ready.c_str());
        // Standard output to a pipe is buffered in blocks, so without the flush a parent process
        // waiting for READY would wait until the exit.
        std::fflush(stdout);
        int sig = 0;
        // sigwait returns an error number on failure and 0 once it has taken a signal, so the loop
        // repeats only on failure. Which of the three signals came makes no difference.
        while (sigwait(&signals, &sig) != 0) {
        }
        sim.stop();
    } catch (const std::exception& e) {
        std::cerr << "kelmo1f-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
