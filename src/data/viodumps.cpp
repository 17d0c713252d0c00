#include "viodumps.h"

#include "errors.h"
#include "strutil.h"
#include "textcodec.h"
#include "violink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kelmo {
namespace {

VioDocument dumpRequest(uint16_t code, uint32_t password, VioParamNode& request)
{
    VioDocument doc = newVioDocument();
    request = ensureChild(docRoot(doc), TVioLink::reqNodeName(code));
    writeValue(request, "Password", int64_t(password));
    return doc;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

void TVioDumps::readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         const std::function<void(const uint8_t* data, size_t size)>& sink, uint8_t kind)
{
    VioParamNode req;
    TVioTable::doProgress(progress, "Инициализация процесса чтения дампа...");
    TVioPasIO::execute(port, 0x03, dumpRequest(0x03, password, req));

    TVioTable::doProgress(progress, "Запрос параметров дампа...");
    VioDocument doc = dumpRequest(0x01, password, req);
    writeValue(req, "DeviceID", int64_t(kind));
    doc = TVioPasIO::execute(port, 0x01, doc);
    int64_t chunks = 0;
    if (!tryStrToInt(readValue(findChild(docRoot(doc), TVioLink::rspNodeName(0x01)), "ChunksCnt"), chunks))
        throw EVioLinkError("Устройство не сообщило количество блоков дампа");
    chunks &= 0xFFFF;

    for (int64_t i = 1; i <= chunks; ++i) {
        TVioTable::doProgress(progress, "Чтение дампа: %d / %d", {i, chunks});
        VioDocument chunk = TVioPasIO::execute(port, 0x02, dumpRequest(0x02, password, req));
        VioParamNode rsp = findChild(docRoot(chunk), TVioLink::rspNodeName(0x02));
        VioParamNode data = findChild(rsp, "partData");
        // A response without the data block would silently lose a chunk of the dump.
        if (!data)
            throw EVioLinkError(strFormat("Устройство не передало данные блока дампа %lld", (long long)i));
        std::vector<uint8_t> bytes = base64Decode(nodeText(data));
        if (!bytes.empty())
            sink(bytes.data(), bytes.size());
    }
}

void TVioDumps::readDump(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                         std::ostream& stream, uint8_t kind)
{
    readDump(
        port, password, progress,
        [&stream](const uint8_t* data, size_t size) {
            stream.write(reinterpret_cast<const char*>(data), std::streamsize(size));
            if (!stream)
                throw EFileError("Ошибка записи дампа");
        },
        kind);
}

void TVioDumps::readDumpToFile(const std::string& port, uint32_t password, const TVioProgressEvent& progress,
                               const std::string& fileName, uint8_t kind)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "wb"));
    if (!file)
        throw EFileError(strFormat("Не удаётся создать файл «%s»: %s", fileName.c_str(), std::strerror(errno)));
    readDump(
        port, password, progress,
        [&](const uint8_t* data, size_t size) {
            // Each chunk goes to the file as it arrives: the dump never has to fit in memory.
            if (std::fwrite(data, 1, size, file.get()) != size || std::fflush(file.get()) != 0)
                throw EFileError(
                    strFormat("Не удаётся записать файл «%s»: %s", fileName.c_str(), std::strerror(errno)));
        },
        kind);
    if (std::fclose(file.release()) != 0)
        throw EFileError(strFormat("Не удаётся записать файл «%s»", fileName.c_str()));
}

} // namespace kelmo
