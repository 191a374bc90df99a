/*
 * Derives the header facts of an N64 image from its first 0x101000 bytes in big-endian order.
 * ReadHeaderFacts reads and converts the bytes, then HeaderFactsOf decodes them: the CRC of the
 * boot code selects a CIC, whose table row supplies the entry point correction and the checksum
 * seed. Each fact holds a value or the reason it is absent, so a short image still yields what its
 * length allows. HeaderFactTexts and HeaderFactLines turn the result into text.
 */
#include "rom/HeaderFacts.h"

#include <array>
#include <cstdio>
#include <vector>

#include <zlib.h>

#include "io/Hex.h"
#include "io/InputFile.h"

namespace {

// BootCodeCrc is the key that identifies a CIC, Seed is the starting state of its checksum, and
// EntryCorrection is subtracted from the header's entry point.
struct tCicInfo {
    tCic Cic;
    std::string_view Name;
    std::uint32_t BootCodeCrc;
    std::uint32_t Seed;
    std::uint32_t EntryCorrection;
};

// 6101 and 6102 share a seed and a zero correction, so only their boot code CRCs tell them apart.
constexpr std::array<tCicInfo, 5> Cics = {{
    {tCic::Cic6101, "6101", 0x6170A4A1, 0xF8CA4DDC, 0},
    {tCic::Cic6102, "6102", 0x90BB6CB5, 0xF8CA4DDC, 0},
    {tCic::Cic6103, "6103", 0x0B050EE0, 0xA3886759, 0x100000},
    {tCic::Cic6105, "6105", 0x98BC2C86, 0xDF26F436, 0},
    {tCic::Cic6106, "6106", 0xACC8580A, 0x1FEA617A, 0x200000},
}};

// Unknown has no row and gives null, so callers must test the result before using it.
const tCicInfo* InfoOf(tCic cic) {
    for (const tCicInfo& info : Cics) {
        if (info.Cic == cic)
            return &info;
    }
    return nullptr;
}

// The caller must ensure that offset + 3 lies inside the span, as nothing is checked here. Bytes
// 12 34 56 78 give 0x12345678 whatever the host's byte order.
std::uint32_t WordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 24 |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

// A count of zero is handled apart because shifting a 32-bit value right by 32 is undefined. For
// example, 0x80000001 rotated by 1 gives 0x00000003.
std::uint32_t RotateLeft(std::uint32_t x, unsigned n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

constexpr std::size_t HeaderSize = 0x40;
constexpr std::size_t EntryPointOffset = 0x08;
constexpr std::size_t Checksum1Offset = 0x10;
constexpr std::size_t Checksum2Offset = 0x14;
constexpr std::size_t GameCodeOffset = 0x3B;
constexpr std::size_t GameCodeLength = 4;
constexpr std::size_t RevisionOffset = 0x3F;
constexpr std::size_t Cic6105TableOffset = 0x750;

std::string Hex(std::uint32_t value) {
    return FormatOffset(value);
}

// Bytes outside printable ASCII are shown as \xNN, so that a line never holds control bytes.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        // Without the cast, a byte such as 0xE9 could be a negative char and print as FFFFFFE9.
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5C, so a literal one cannot be mistaken for the start
        // of an escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            char text[8];
            std::snprintf(text, sizeof text, "\\x%02X", b);
            out += text;
        }
    }
    return out;
}

template <typename T, typename F> std::string TextOf(const tFact<T>& fact, F&& show) {
    return fact.Value ? show(*fact.Value) : "none (" + fact.Reason + ")";
}

} // namespace

std::string_view CicName(tCic cic) {
    const tCicInfo* info = InfoOf(cic);
    return info ? info->Name : "unknown";
}

std::optional<std::uint32_t> BootCodeCrc(std::span<const std::uint8_t> bigEndian) {
    if (bigEndian.size() < BootCodeEnd)
        return std::nullopt;
    const uLong crc = crc32(0L, bigEndian.data() + BootCodeOffset,
                            static_cast<uInt>(BootCodeEnd - BootCodeOffset));
    return static_cast<std::uint32_t>(crc);
}

tCic CicOfBootCode(std::span<const std::uint8_t> bigEndian) {
    const auto crc = BootCodeCrc(bigEndian);
    if (!crc)
        return tCic::Unknown;
    for (const tCicInfo& info : Cics) {
        if (info.BootCodeCrc == *crc)
            return info.Cic;
    }
    return tCic::Unknown;
}

// With 6103, an entry point of 0x80100400 becomes 0x80000400. A CIC without a row leaves the
// address unchanged.
std::uint32_t LoadAddressOf(std::uint32_t entryPoint, tCic cic) {
    const tCicInfo* info = InfoOf(cic);
    return info ? entryPoint - info->EntryCorrection : entryPoint;
}

std::optional<tChecksum> ComputeChecksum(std::span<const std::uint8_t> bigEndian, tCic cic) {
    const tCicInfo* info = InfoOf(cic);
    if (!info || bigEndian.size() < ChecksumEnd)
        return std::nullopt;
    // All six accumulators start from the seed and wrap modulo 2^32, which the result depends on,
    // so they must stay unsigned 32-bit.
    std::uint32_t t1 = info->Seed, t2 = t1, t3 = t1, t4 = t1, t5 = t1, t6 = t1;
    for (std::size_t i = ChecksumStart; i < ChecksumEnd; i += 4) {
        const std::uint32_t d = WordAt(bigEndian, i);
        // A sum smaller than its operand has wrapped, so t4 counts the carries out of t6:
        // 0xFFFFFFFF + 2 gives 1 and adds one to t4. The test must precede the addition to t6.
        if (t6 + d < t6)
            ++t4;
        t6 += d;
        t3 ^= d;
        const std::uint32_t r = RotateLeft(d, d & 31);
        t5 += r;
        // The comparison uses t2 from the previous word, while t6 already includes d. Reordering
        // these updates would change the checksum.
        if (t2 > d)
            t2 ^= r;
        else
            t2 ^= t6 ^ d;
        // For 6105 the second operand comes from the boot code instead of t5: the low byte of i
        // walks 256 bytes from 0x750 and then repeats, so i = 0x1104 reads the word at 0x754.
        if (cic == tCic::Cic6105)
            t1 += WordAt(bigEndian, Cic6105TableOffset + (i & 0xFF)) ^ d;
        else
            t1 += t5 ^ d;
    }
    // The default covers 6101, 6102 and 6105; an unknown CIC has already returned above.
    switch (cic) {
    case tCic::Cic6103:
        return tChecksum{(t6 ^ t4) + t3, (t5 ^ t2) + t1};
    case tCic::Cic6106:
        return tChecksum{t6 * t4 + t3, t5 * t2 + t1};
    default:
        return tChecksum{t6 ^ t4 ^ t3, t5 ^ t2 ^ t1};
    }
}

tHeaderFacts HeaderFactsOf(std::span<const std::uint8_t> bigEndian, tFormat format) {
    tHeaderFacts facts;
    facts.Format = format;
    if (format == FormatNone) {
        // A RAM dump or raw code: its first bytes are no header.
        const std::string reason = "the file has no byte order";
        facts.GameCode = tFact<std::string>::Missing(reason);
        facts.Revision = tFact<std::uint8_t>::Missing(reason);
        facts.Cic = tFact<tCic>::Missing(reason);
        facts.EntryPoint = tFact<std::uint32_t>::Missing(reason);
        facts.LoadAddress = tFact<std::uint32_t>::Missing(reason);
        facts.Checksum = tFact<tChecksumCheck>::Missing(reason);
        return facts;
    }
    // The CIC and checksum are left out here because the length tests further down set them for
    // short images too.
    if (bigEndian.size() < HeaderSize) {
        const std::string reason = "the image is shorter than its 0x40-byte header";
        facts.GameCode = tFact<std::string>::Missing(reason);
        facts.Revision = tFact<std::uint8_t>::Missing(reason);
        facts.EntryPoint = tFact<std::uint32_t>::Missing(reason);
        facts.LoadAddress = tFact<std::uint32_t>::Missing(reason);
    } else {
        facts.GameCode = tFact<std::string>::Of(std::string(
            reinterpret_cast<const char*>(bigEndian.data() + GameCodeOffset), GameCodeLength));
        facts.Revision = tFact<std::uint8_t>::Of(bigEndian[RevisionOffset]);
        facts.EntryPoint = tFact<std::uint32_t>::Of(WordAt(bigEndian, EntryPointOffset));
    }

    const tCic cic = CicOfBootCode(bigEndian);
    if (bigEndian.size() < BootCodeEnd)
        facts.Cic = tFact<tCic>::Missing("the image is shorter than 0x1000 bytes");
    else
        facts.Cic = tFact<tCic>::Of(cic);
    // An Unknown CIC carries no correction, so the load address then equals the entry point.
    if (facts.EntryPoint.Value)
        facts.LoadAddress = tFact<std::uint32_t>::Of(LoadAddressOf(*facts.EntryPoint.Value, cic));

    // Length is tested before the CIC, so a short image reports its length as the reason. Past
    // both tests ComputeChecksum must return a value, which is why it is dereferenced directly.
    if (bigEndian.size() < ChecksumEnd)
        facts.Checksum = tFact<tChecksumCheck>::Missing("the image is shorter than 0x101000 bytes");
    else if (cic == tCic::Unknown)
        facts.Checksum = tFact<tChecksumCheck>::Missing("the CIC is unknown");
    else
        facts.Checksum = tFact<tChecksumCheck>::Of(
            {*ComputeChecksum(bigEndian, cic),
             {WordAt(bigEndian, Checksum1Offset), WordAt(bigEndian, Checksum2Offset)}});
    return facts;
}

tHeaderFacts ReadHeaderFacts(TInputFile& file) {
    std::vector<std::uint8_t> bytes(ChecksumEnd);
    // ReadAt's count trims the buffer, so a short file shows its true length to the size tests in
    // HeaderFactsOf.
    bytes.resize(file.ReadAt(0, bytes.data(), bytes.size()));
    // DetectFormat is given the first four bytes, so a shorter file counts as having no byte
    // order.
    const tFormat format = bytes.size() >= 4 ? DetectFormat(bytes.data()) : FormatNone;
    ByteSwap(bytes.data(), bytes.size(), format);
    return HeaderFactsOf(bytes, format);
}

std::vector<std::pair<std::string, std::string>> HeaderFactTexts(const tHeaderFacts& facts) {
    return {
        {"Game code", TextOf(facts.GameCode, Printable)},
        {"Revision", TextOf(facts.Revision, [](std::uint8_t r) { return std::to_string(r); })},
        {"CIC", TextOf(facts.Cic, [](tCic c) { return std::string(CicName(c)); })},
        {"Entry point", TextOf(facts.EntryPoint, Hex)},
        {"Load address", TextOf(facts.LoadAddress, Hex)},
        {"Checksum", TextOf(facts.Checksum,
                            [](const tChecksumCheck& c) {
                                return Hex(c.Computed.Word1) + " " + Hex(c.Computed.Word2) +
                                       (c.Matches() ? " (matches the header)"
                                                    : " (the header has " + Hex(c.Stored.Word1) +
                                                          " " + Hex(c.Stored.Word2) + ")");
                            })},
    };
}

std::vector<std::string> HeaderFactLines(const tHeaderFacts& facts) {
    std::vector<std::string> lines;
    for (const auto& [label, value] : HeaderFactTexts(facts))
        lines.push_back(label + " : " + value);
    return lines;
}
