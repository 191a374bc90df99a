#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rom/HeaderFacts.h"

// Sets the last four bytes of `range` so that its CRC-32 (zlib's) is `wanted`.
void ForceCrc32(std::span<std::uint8_t> range, std::uint32_t wanted);

// The CRC-32 of the boot code made for `cic`; for Unknown, a value no CIC has.
std::uint32_t BootCrcOf(tCic cic);

struct tForgedImage {
    tCic Cic = tCic::Cic6102;
    std::uint32_t EntryPoint = 0x80000400;
    std::size_t Size = ChecksumEnd;
    bool RightChecksum = true; // false: the header's second word is off by one bit
    std::string GameCode = "NTSE";
    std::uint8_t Revision = 0;
    std::uint32_t Seed = 1; // of the pseudo-random boot block and code
};

// A big-endian image: header, a boot block of pseudo-random bytes whose CRC-32 is that of the
// CIC's boot code, pseudo-random words from 0x1000 on, and the header's checksum words as the
// core computes them (zero for an unknown CIC). An image shorter than 0x101000 bytes is one of
// full length cut short, its header keeping the full one's checksum.
std::vector<std::uint8_t> MakeImageForCic(const tForgedImage& options);
