#include "viodumps.h"

#include "comport.h"
#include "errors.h"
#include "fileio.h"
#include "strutil.h"
#include "textcodec.h"
#include "violink.h"

namespace kelmo {
namespace {

VioDocument dumpRequest(uint16_t code, uint32_t password, VioParamNode& request)
{
    VioDocument doc = newVioDocument();
    request = ensureChild(docRoot(doc), TVioLink::reqNodeName(code));
    writeValue(request, "Password", int64_t(password));
    return doc;
}

// The same error with a note appended: the class and the link's code stay, so callers still
// tell an operator's abort from a failure.
[[noreturn]] void rethrowWithNote(const std::string& note)
{
    try {
        throw;
    } catch (const EVioLinkError& e) {
        throw EVioLinkError(std::string(e.what()) + note, e.Code, e.Kind);
    } catch (const EFileError& e) {
        throw EFileError(std::string(e.what()) + note);
    } catch (const EConvertError& e) {
        throw EConvertError(std::string(e.what()) + note);
    } catch (const EKelmoError& e) {
        throw EKelmoError(std::string(e.what()) + note, e.Kind);
    } catch (const EComPortError& e) {
        // The port's error keeps its code, its kind and whether the port is gone.
        throw e.withNote(note);
    }
}

} // namespace

void TVioDumps::readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         const std::function<void(const uint8_t* data, size_t size)>& sink, uint8_t kind)
{
    VioParamNode req;
    TVioTable::doProgress(progress, TVioProgress::Operation::Other, 0, "Инициализация процесса чтения дампа...");
    TVioPasIO::execute(port, 0x03, dumpRequest(0x03, password, req));

    TVioTable::doProgress(progress, TVioProgress::Operation::Other, 0, "Запрос параметров дампа...");
    VioDocument doc = dumpRequest(0x01, password, req);
    writeValue(req, "DeviceID", int64_t(kind));
    doc = TVioPasIO::execute(port, 0x01, doc);
    int64_t chunks = 0;
    if (!tryStrToInt(readValue(findChild(docRoot(doc), TVioLink::rspNodeName(0x01)), "ChunksCnt"), chunks))
        throw EVioLinkError("Устройство не сообщило количество блоков дампа");
    chunks &= 0xFFFF;

    for (int64_t i = 1; i <= chunks; ++i) {
        TVioTable::doProgress(progress, TVioProgress::Operation::Dump, 0, "Чтение дампа: %d / %d", {i, chunks});
        VioDocument chunk = TVioPasIO::execute(port, 0x02, dumpRequest(0x02, password, req));
        VioParamNode rsp = findChild(docRoot(chunk), TVioLink::rspNodeName(0x02));
        // The register numbers its chunks from 1. A chunk resent after a lost acknowledgement
        // repeats a number, a lost one skips it: either would shift the rest of the file.
        int64_t number = 0;
        if (!tryStrToInt(readValue(rsp, "chunksID"), number))
            throw EVioLinkError(strFormat("Устройство не сообщило номер блока дампа %lld", (long long)i));
        if (number != i)
            throw EVioLinkError(strFormat("Устройство передало блок дампа %lld вместо блока %lld (блок повторён "
                                          "или пропущен): чтение дампа прервано",
                                          (long long)number, (long long)i));
        VioParamNode data = findChild(rsp, "partData");
        // A response without the data block would silently lose a chunk of the dump.
        if (!data)
            throw EVioLinkError(strFormat("Устройство не передало данные блока дампа %lld", (long long)i));
        std::vector<uint8_t> bytes = base64Decode(nodeText(data));
        if (!bytes.empty())
            sink(bytes.data(), bytes.size());
    }
}

void TVioDumps::readDumpToFile(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                               const std::string& fileName, uint8_t kind)
{
    SafeFileWriter file(fileName, SafeFileWriter::Options{0666, true});
    // What is left of an unfinished dump, for the operator's message.
    auto unfinished = [&file] {
        // Nothing read, nothing kept: the empty file goes with the writer.
        if (file.bytesWritten() == 0)
            return std::string(". Дамп не начат: из ККТ ничего не прочитано, файл не создан");
        return strFormat(". Дамп не завершён: прочитанные данные сохранены в файле «%s» (%llu байт)",
                         file.temporaryName().c_str(), (unsigned long long)file.bytesWritten());
    };
    try {
        readDump(
            port, password, progress,
            [&file](const uint8_t* data, size_t size) {
                // Each chunk goes to the file as it arrives: the dump never has to fit in memory.
                file.write(data, size);
                file.flush();
            },
            kind);
        file.commit();
    } catch (const EKelmoError&) {
        rethrowWithNote(unfinished());
    } catch (const EComPortError&) {
        rethrowWithNote(unfinished());
    }
}

} // namespace kelmo
