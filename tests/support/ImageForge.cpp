/*
 * Builds N64 ROM images for tests, with a chosen CRC-32 over the boot code and a header checksum
 * that is right or wrong on request. MakeImageForCic fills a buffer with seeded pseudo-random
 * words, writes the header over them, has ForceCrc32 bend the end of the boot code to the value
 * from BootCrcOf, and only then computes the checksum, so that it is taken over final bytes.
 */
#include "support/ImageForge.h"

#include <array>
#include <random>
#include <stdexcept>

#include <zlib.h>

#include "support/TestSupport.h"

void ForceCrc32(std::span<std::uint8_t> range, std::uint32_t wanted) {
    if (range.size() < 4)
        throw std::invalid_argument("ForceCrc32: the range holds fewer than four bytes");
    const z_crc_t* table = get_crc_table();
    // The top byte of every table entry differs, so each step of the register can be undone:
    // run the wanted final register back four steps, then the four bytes are what takes the
    // register after the prefix there.
    std::array<std::uint8_t, 256> indexOfTop{};
    for (unsigned i = 0; i < 256; ++i)
        indexOfTop[table[i] >> 24] = static_cast<std::uint8_t>(i);
    const std::size_t prefix = range.size() - 4;
    // zlib returns the register inverted, so inverting again gives the raw register after the
    // prefix. For a four-byte range the prefix is empty and start is 0xFFFFFFFF.
    const std::uint32_t start =
        static_cast<std::uint32_t>(crc32(0L, range.data(), static_cast<uInt>(prefix))) ^
        0xFFFFFFFFu;
    std::uint32_t reg = wanted ^ 0xFFFFFFFFu;
    for (int step = 0; step < 4; ++step) {
        const std::uint8_t index = indexOfTop[reg >> 24];
        // Undoes one step as if the input byte had been zero: the table entry is xored out, the
        // rest shifts back up and index becomes the low byte. Since input is xored into the
        // register, the difference from start is then the four bytes, lowest first.
        reg = ((reg ^ table[index]) << 8) | index;
    }
    const std::uint32_t bytes = reg ^ start;
    for (int k = 0; k < 4; ++k)
        range[prefix + k] = static_cast<std::uint8_t>(bytes >> (8 * k));
    if (crc32(0L, range.data(), static_cast<uInt>(range.size())) != wanted)
        throw std::logic_error("ForceCrc32: the CRC-32 did not reach its value");
}

std::uint32_t BootCrcOf(tCic cic) {
    switch (cic) {
    case tCic::Cic6101:
        return 0x6170A4A1;
    case tCic::Cic6102:
        return 0x90BB6CB5;
    case tCic::Cic6103:
        return 0x0B050EE0;
    case tCic::Cic6105:
        return 0x98BC2C86;
    case tCic::Cic6106:
        return 0xACC8580A;
    case tCic::Unknown:
        break;
    }
    return 0x12345678;
}

std::vector<std::uint8_t> MakeImageForCic(const tForgedImage& options) {
    // At least ChecksumEnd long even when a shorter image is wanted, because the checksum is
    // computed before the resize at the end cuts it.
    std::vector<std::uint8_t> image(std::max(options.Size, ChecksumEnd), 0);
    std::mt19937 random(options.Seed);
    for (std::size_t i = 0; i + 4 <= image.size(); i += 4)
        PutWord(image, i, static_cast<std::uint32_t>(random()));
    PutWord(image, 0, 0x80371240);
    PutWord(image, 4, 0x0000000F);
    PutWord(image, 8, options.EntryPoint);
    PutWord(image, 0x0C, 0);
    for (std::size_t i = 0x18; i < 0x40; ++i)
        image[i] = 0;
    const std::string name = "FORGED " + std::string(CicName(options.Cic));
    std::copy(name.begin(), name.end(), image.begin() + 0x20);
    for (std::size_t i = 0; i < 4 && i < options.GameCode.size(); ++i)
        image[0x3B + i] = static_cast<std::uint8_t>(options.GameCode[i]);
    image[0x3F] = options.Revision;
    ForceCrc32(std::span(image).subspan(BootCodeOffset, BootCodeEnd - BootCodeOffset),
               BootCrcOf(options.Cic));
    // Stays zero when nothing is computed; asking for a wrong checksum then makes the second word
    // 0x00010000.
    tChecksum sum{};
    if (const auto computed = ComputeChecksum(image, options.Cic))
        sum = *computed;
    if (!options.RightChecksum)
        sum.Word2 ^= 0x00010000;
    PutWord(image, 0x10, sum.Word1);
    PutWord(image, 0x14, sum.Word2);
    image.resize(options.Size);
    return image;
}
