#include "rom/RomLoader.h"

#include <array>

#include <sys/stat.h>

#include "rom/FileError.h"
#include "symbols/SortedRowList.h"

namespace {

std::int64_t FileSize(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        RaiseFileError("read", path, errno);
    return static_cast<std::int64_t>(st.st_size);
}

void ReadExactly(int fd, const std::string& path, std::uint8_t* buffer, std::size_t size) {
    if (ReadFully(fd, path, buffer, size) != size)
        RaiseFileError("read", path, "Read beyond end of file");
}

} // namespace

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void LoadRom(const std::string& path, tRomInfo& romInfo, tStatusValues& status,
             TSortedRowList& symbolTable, TSortedRowList& results) {
    status = tStatusValues{};
    romInfo = tRomInfo{};
    symbolTable.Clear();
    results.Clear();

    const int fd = OpenRegularFileForReading(path);
    TFileCloser closer(fd);

    std::array<std::uint8_t, RomHeaderSize> header{};
    ReadExactly(fd, path, header.data(), 4);
    const tFormat format = DetectFormat(header.data());

    // Without 0x80 in its first word the file is a raw dump without a header, taken to be
    // big-endian and searchable as such.
    romInfo.Format = format != FormatNone ? format : FormatN64;
    romInfo.FileName = path;
    romInfo.Size = FileSize(fd, path);
    if (format != FormatNone) {
        // A recognised image shorter than its header fails here: it stays loaded and searchable,
        // while the summary stays "-".
        ReadExactly(fd, path, header.data() + 4, RomHeaderSize - 4);
        ByteSwap(header.data() + 4, RomHeaderSize - 4, format);
        romInfo.Name.assign(reinterpret_cast<const char*>(header.data() + RomNameOffset),
                            RomNameLength);
        romInfo.Country = static_cast<char>(header[RomCountryOffset]);
        status.Name = romInfo.Name;
        status.Country = std::string(1, romInfo.Country);
    }
    status.FileName = BaseName(path);
    status.Size = std::to_string(romInfo.Size) + (format != FormatNone ? "" : " bytes");
    status.Format = std::string(FormatNames[romInfo.Format - 1]);
}
