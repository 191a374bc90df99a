#pragma once

// Encoders for the compressed containers, ours, so that the unpacker is checked by round trips.
// Greedy: at each position the longest back-reference within the 4,096-byte window (hash chains,
// so that tens of MiB pack in seconds), else a literal. No gtest here: the benchmark uses them too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// What an encoder wrote, for tests that must know a stream holds each kind of operation.
struct tPackStats {
    std::size_t Literals = 0;
    std::size_t ShortCopies = 0;       // Yaz0 and Yay0: length 3 to 17; MIO0: every copy
    std::size_t LongCopies = 0;        // Yaz0 and Yay0: length 18 to 273, its extra byte
    std::size_t OverlappingCopies = 0; // distance smaller than length
};

std::vector<std::uint8_t> PackYaz0(std::span<const std::uint8_t> data, tPackStats* stats = nullptr);
std::vector<std::uint8_t> PackYay0(std::span<const std::uint8_t> data, tPackStats* stats = nullptr);
std::vector<std::uint8_t> PackMIO0(std::span<const std::uint8_t> data, tPackStats* stats = nullptr);

// `bytes` bytes of big-endian words that look like compiled VR4300 code (stack frames, loads and
// stores off sp, lui/addiu pairs, calls among a few hundred functions, nops, branches), from a
// fixed generator: it packs about as well as a game's code does, far from random and from runs.
std::vector<std::uint8_t> MipsLikeCode(std::size_t bytes, std::uint32_t seed);
