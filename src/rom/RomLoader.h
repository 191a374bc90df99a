#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "rom/ByteOrder.h"

// The loaded image. An empty FileName means that no image is loaded.
struct tRomInfo {
    std::string FileName;  // full path of the loaded image
    std::string Name;      // header bytes 0x20..0x33, one character per byte
    char Country = 'E';    // header byte 0x3E
    std::int64_t Size = 0; // file size in bytes
    tFormat Format = FormatNone;
};

// The five texts of the image summary, shown in the value panels 1, 3, 5, 7 and 9 of the status
// bar; each panel follows a fixed label panel.
struct tStatusValues {
    std::string FileName = "-";
    std::string Name = "-";
    std::string Country = "-";
    std::string Size = "-";
    std::string Format = "-";
};

// The label panels 0, 2, 4, 6 and 8, in the order of the values above.
inline constexpr std::array<std::string_view, 5> StatusLabels = {
    "Filename :", "Name :", "Country :", "Size :", "Format :"};

inline constexpr std::size_t RomHeaderSize = 64;
inline constexpr std::size_t RomNameOffset = 0x20;
inline constexpr std::size_t RomNameLength = 20;
inline constexpr std::size_t RomCountryOffset = 0x3E;

class TInputFile;

// What reading an image gives: its record and its summary.
struct tRomLoad {
    tRomInfo RomInfo;
    tStatusValues Status;
    // A recognised image shorter than its header is loaded and searchable, while its summary
    // stays "-"; the failure to read the header is kept here for the caller to raise.
    std::exception_ptr HeaderFailure;
};

// Reads what Open ROM needs of the image open in `file`, from its start: its byte order, size and
// header. A file shorter than four bytes fails, and nothing is loaded.
tRomLoad ReadRom(TInputFile& file);
