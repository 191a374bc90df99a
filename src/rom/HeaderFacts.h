#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rom/ByteOrder.h"

// The lockout chip that the boot code at 0x40..0xFFF is made for.
enum class tCic : std::uint8_t { Unknown, Cic6101, Cic6102, Cic6103, Cic6105, Cic6106 };

// "6101" and so on, or "unknown".
std::string_view CicName(tCic cic);

inline constexpr std::size_t BootCodeOffset = 0x40;
inline constexpr std::size_t BootCodeEnd = 0x1000;
inline constexpr std::size_t ChecksumStart = 0x1000;
inline constexpr std::size_t ChecksumLength = 0x100000;
inline constexpr std::size_t ChecksumEnd = ChecksumStart + ChecksumLength; // 0x101000

// The CRC-32 of 0x40..0xFFF of a big-endian image that holds at least 0x1000 bytes; nothing for
// a shorter one.
std::optional<std::uint32_t> BootCodeCrc(std::span<const std::uint8_t> bigEndian);

// The CIC whose boot code has that CRC; Unknown for any other image, also one shorter than
// 0x1000 bytes.
tCic CicOfBootCode(std::span<const std::uint8_t> bigEndian);

// Where the boot code copies the image from 0x1000 on: the entry point, lowered for the CICs
// whose boot code corrects it (6103 and 6106).
std::uint32_t LoadAddressOf(std::uint32_t entryPoint, tCic cic);

// The two checksum words at 0x10 and 0x14.
struct tChecksum {
    std::uint32_t Word1 = 0;
    std::uint32_t Word2 = 0;
    bool operator==(const tChecksum&) const = default;
};

// The words the boot code of `cic` computes over 0x1000..0x100FFF of a big-endian image.
// Nothing for an unknown CIC or an image shorter than 0x101000 bytes.
std::optional<tChecksum> ComputeChecksum(std::span<const std::uint8_t> bigEndian, tCic cic);

// A fact of the header, or why the image does not give it.
template <typename T> struct tFact {
    std::optional<T> Value;
    std::string Reason; // empty when there is a value

    static tFact Of(T value) { return {std::move(value), {}}; }
    static tFact Missing(std::string reason) { return {std::nullopt, std::move(reason)}; }
};

struct tChecksumCheck {
    tChecksum Computed;
    tChecksum Stored; // the header's
    bool Matches() const { return Computed == Stored; }
};

struct tHeaderFacts {
    tFormat Format = FormatNone;  // as detected; FormatNone for a file without a byte order
    tFact<std::string> GameCode;  // bytes 0x3B..0x3E, one character per byte
    tFact<std::uint8_t> Revision; // byte 0x3F
    tFact<tCic> Cic;
    tFact<std::uint32_t> EntryPoint;
    tFact<std::uint32_t> LoadAddress;
    tFact<tChecksumCheck> Checksum;
};

// The facts of the first bytes of an image, already big-endian: at least the first 0x101000
// bytes, or the whole image when it is shorter. `format` is the byte order the file was in. A
// file without a byte order is read as big-endian, as the search reads it, but has no header
// whose checksum could be checked.
tHeaderFacts HeaderFactsOf(std::span<const std::uint8_t> bigEndian, tFormat format);

class TInputFile;

// Converts the first 0x101000 bytes of the image open in `file` to big-endian order and reads
// their facts. Throws TFileError when the file cannot be read.
tHeaderFacts ReadHeaderFacts(TInputFile& file);

// The facts as (label, value) pairs, in the order they are shown: "Game code", "Revision", "CIC",
// "Entry point", "Load address", "Checksum". A missing fact's value is "none (<reason>)".
std::vector<std::pair<std::string, std::string>> HeaderFactTexts(const tHeaderFacts& facts);

// The same as lines, "<label> : <value>", as the command line prints them.
std::vector<std::string> HeaderFactLines(const tHeaderFacts& facts);
