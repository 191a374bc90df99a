/*
 * Reads the start of an open image and fills both the ROM's values and their display texts. A file
 * without a detected byte order gets no name or country.
 */
#include "rom/RomLoader.h"

#include <array>

#include "io/InputFile.h"
#include "io/Path.h"

tRomLoad ReadRom(TInputFile& file) {
    const std::string& path = file.Path();
    tRomLoad load;
    tRomInfo& rom = load.RomInfo;
    tStatusValues& status = load.Status;

    std::array<std::uint8_t, RomHeaderSize> header{};
    // A failure here reaches the caller as an exception, unlike one in the rest of the header.
    file.ReadExactly(header.data(), 4);
    const tFormat format = DetectFormat(header.data());

    // Without 0x80 in its first word the file is a raw dump without a header, taken to be
    // big-endian and searchable as such.
    rom.Format = format != FormatNone ? format : FormatN64;
    rom.FileName = path;
    rom.Size = file.Size();
    if (format != FormatNone) {
        try {
            file.ReadExactly(header.data() + 4, RomHeaderSize - 4);
        } catch (...) {
            // The failure is stored, not thrown: the caller gets format, path and size, but the
            // status texts stay unset.
            load.HeaderFailure = std::current_exception();
            return load;
        }
        ByteSwap(header.data() + 4, RomHeaderSize - 4, format);
        rom.Name.assign(reinterpret_cast<const char*>(header.data() + RomNameOffset),
                        RomNameLength);
        rom.Country = static_cast<char>(header[RomCountryOffset]);
        status.Name = rom.Name;
        status.Country = std::string(1, rom.Country);
    }
    status.FileName = BaseName(path);
    status.Size = std::to_string(rom.Size) + (format != FormatNone ? "" : " bytes");
    // Format is never FormatNone here, having been replaced by FormatN64 above, so the index
    // starts from the first named format.
    status.Format = std::string(FormatNames[rom.Format - 1]);
    return load;
}
