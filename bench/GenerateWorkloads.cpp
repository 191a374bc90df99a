// Writes the benchmark workloads into a folder, from a fixed seed, so that every run measures the
// same bytes:
//   w1.z64   64 MiB big-endian image of random words, about 1% of them J or JAL calls to the
//            10,000 symbols of w1.cod; w1.v64 the same image in V64 order
//   w2.cod   one symbol of w1.cod (for W2: the W1 image with one symbol)
//   w3.z64   8 MiB image calling the 5,000 symbols of w3.cod
//   small.z64 a 1 MiB image like w1 (for the memory figure)
//   sym10k.cod, sym100k.cod  symbol files of 10,000 and 100,000 lines
//   sym100k.sym, sym100k_symbol_addrs.txt, sym100k.nm, sym100k.map  the functions of sym100k.cod
//            as Project64, splat, nm and GNU ld map files
//   w4.z64   64 MiB image like w1, calling the 10,000 symbols of w4.cod, which are spread over
//            the whole address space: their words share few bits, so the scan uses its bitmap
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rom/ByteOrder.h"
#include "search/CallWords.h"

namespace {

struct tSym {
    std::uint32_t Address;
    std::string Name;
};

// Symbols at aligned addresses in the console's 8 MiB of memory, or anywhere in the address space.
enum class tSpread { Memory, AddressSpace };

std::vector<tSym> MakeSymbols(std::mt19937_64& random, std::size_t count,
                              tSpread spread = tSpread::Memory) {
    std::vector<tSym> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t address =
            spread == tSpread::Memory
                ? 0x80000400u + 4u * static_cast<std::uint32_t>(random() % 0x1FFF00)
                : static_cast<std::uint32_t>(random()) & ~3u;
        out.push_back(
            {address, "func_" + std::to_string(i) + "_" + std::to_string(random() % 1000)});
    }
    return out;
}

void WriteCod(const std::string& path, const std::vector<tSym>& symbols) {
    std::ofstream out(path, std::ios::binary);
    char text[16];
    for (const tSym& s : symbols) {
        std::snprintf(text, sizeof text, "0x%08X", s.Address);
        out << text << ',' << s.Name << "\r\n";
    }
}

std::vector<std::uint8_t> MakeImage(std::mt19937_64& random, std::size_t size,
                                    const std::vector<tSym>& symbols, double callShare) {
    std::vector<std::uint8_t> image(size);
    std::bernoulli_distribution isCall(callShare);
    for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t word = static_cast<std::uint32_t>(random());
        if (isCall(random)) {
            const tSym& s = symbols[random() % symbols.size()];
            word = MakeCallWord((random() & 1) ? OpcodeJAL : OpcodeJ, s.Address);
        }
        image[at] = static_cast<std::uint8_t>(word >> 24);
        image[at + 1] = static_cast<std::uint8_t>(word >> 16);
        image[at + 2] = static_cast<std::uint8_t>(word >> 8);
        image[at + 3] = static_cast<std::uint8_t>(word);
    }
    const std::uint8_t first[] = {0x80, 0x37, 0x12, 0x40};
    std::copy(std::begin(first), std::end(first), image.begin());
    const char name[] = "BENCHMARK IMAGE     ";
    std::copy(name, name + 20, image.begin() + 0x20);
    image[0x3E] = 'E';
    return image;
}

// The symbols as the other formats hold them, each with a few rows that are not functions.
void WriteOtherFormats(const std::filesystem::path& dir, const std::vector<tSym>& symbols) {
    std::ofstream sym(dir / "sym100k.sym", std::ios::binary);
    std::ofstream splat(dir / "sym100k_symbol_addrs.txt", std::ios::binary);
    std::ofstream nm(dir / "sym100k.nm", std::ios::binary);
    std::ofstream map(dir / "sym100k.map", std::ios::binary);
    map << "\nMemory Configuration\n\nName             Origin             Length             "
           "Attributes\n*default*        0x00000000         0xffffffff\n\nLinker script and "
           "memory map\n\n.main_segment   0x80000400   0x800000 load address 0x00001000\n";
    char line[256];
    std::size_t i = 0;
    for (const tSym& s : symbols) {
        std::snprintf(line, sizeof line, "%08X,code,%s\n", s.Address, s.Name.c_str());
        sym << line;
        std::snprintf(line, sizeof line, "%s = 0x%08X; // type:func size:0x40\n", s.Name.c_str(),
                      s.Address);
        splat << line;
        std::snprintf(line, sizeof line, "ffffffff%08x T %s\n", s.Address, s.Name.c_str());
        nm << line;
        // Long section names wrap onto the next line, as ld prints them.
        const std::string section = ".text." + s.Name;
        if (section.size() > 14)
            std::snprintf(line, sizeof line,
                          " %s\n                0x%08x       0x40 build/src/code.o\n",
                          section.c_str(), s.Address);
        else
            std::snprintf(line, sizeof line, " %-14s 0x%08x       0x40 build/src/code.o\n",
                          section.c_str(), s.Address);
        map << line;
        std::snprintf(line, sizeof line, "                0x%08x                %s\n", s.Address,
                      s.Name.c_str());
        map << line;
        if (++i % 10 == 0) {
            sym << "80100000,u32,gData\n";
            splat << "gData = 0x80100000; // type:data\n";
            nm << "ffffffff80100000 D gData\n";
        }
    }
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : "build/bench";
    std::filesystem::create_directories(dir);
    std::mt19937_64 random(0xCA115173);

    const auto w1Symbols = MakeSymbols(random, 10000);
    WriteCod((dir / "w1.cod").string(), w1Symbols);
    WriteCod((dir / "w2.cod").string(), {w1Symbols[1234]});
    auto w1 = MakeImage(random, 64u << 20, w1Symbols, 0.01);
    WriteBytes((dir / "w1.z64").string(), w1);
    ByteSwap(w1.data(), w1.size(), FormatV64);
    WriteBytes((dir / "w1.v64").string(), w1);

    const auto w3Symbols = MakeSymbols(random, 5000);
    WriteCod((dir / "w3.cod").string(), w3Symbols);
    WriteBytes((dir / "w3.z64").string(), MakeImage(random, 8u << 20, w3Symbols, 0.01));
    WriteBytes((dir / "small.z64").string(), MakeImage(random, 1u << 20, w1Symbols, 0.01));

    WriteCod((dir / "sym10k.cod").string(), MakeSymbols(random, 10000));
    const auto sym100k = MakeSymbols(random, 100000);
    WriteCod((dir / "sym100k.cod").string(), sym100k);
    WriteOtherFormats(dir, sym100k);

    // Last, from a seed of its own, so that the workloads above stay as they were.
    std::mt19937_64 spread(0x5B4EAD);
    const auto w4Symbols = MakeSymbols(spread, 10000, tSpread::AddressSpace);
    WriteCod((dir / "w4.cod").string(), w4Symbols);
    WriteBytes((dir / "w4.z64").string(), MakeImage(spread, 64u << 20, w4Symbols, 0.01));
    std::printf("workloads written to %s\n", dir.string().c_str());
    return 0;
}
