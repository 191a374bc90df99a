// Writes the benchmark workloads into a folder, from a fixed seed, so that every run measures the
// same bytes:
//   w1.z64   64 MiB big-endian image of random words, about 1% of them J or JAL calls to the
//            10,000 symbols of w1.cod, its entry point 0x80000400; w1.v64 the same image in V64
//            order
//   w2.cod   one symbol of w1.cod (for W2: the W1 image with one symbol)
//   w3.z64   8 MiB image calling the 5,000 symbols of w3.cod
//   small.z64 a 1 MiB image like w1 (for the memory figure)
//   sym10k.cod, sym100k.cod  symbol files of 10,000 and 100,000 lines
//   sym100k.sym, sym100k_symbol_addrs.txt, sym100k.nm, sym100k.map  the functions of sym100k.cod
//            as Project64, splat, nm and GNU ld map files
//   w4.z64   64 MiB image like w1, calling the 10,000 symbols of w4.cod, which are spread over
//            the whole address space: their words share few bits, so the scan uses its bitmap
//   w1none.cod  10,000 symbols in memory above w1's, none of which any word of w1.z64 calls
//   w5.z64   64 MiB image in which every word after the header calls the 10,000 symbols of
//            w5.cod in turn (the code at 0x1000 loads at 0x80000400, where the symbols lie, so
//            that every call site has a caller); w5small.z64 its first 1 MiB
//   w5one.z64  the same, every word calling the one symbol of w5one.cod
//   w6.z64   64 MiB image like w1 calling the 10,000 symbols of w6.cod, 30 MiB of it Yaz0, Yay0
//            and MIO0 blocks of MIPS-like code, whose calls go to 300 of those symbols
//   w7.z64   4 MiB of J words, then 600,000 Yaz0 blocks of one JAL word each: a block's part of
//            the pass costs little, and the targets of many parts must cost what their search
//            does (w7.cod: the one symbol they call)
//   w1.map   the symbols of w1.cod as a GNU ld map of one output section, .main, from file offset
//            0x1000 at 0x80000400 to the end of the image
//   w1.elf   the same as a linked 32-bit big-endian MIPS ELF file: .main holds W1's bytes from
//            0x1000, loaded at 0x80000400 (its ROM offset 0x1000 the load header's physical
//            address), and the symbol table the 10,000 functions
//   ovl1000.z64, ovl1000.map  32 MiB image of a program with 1,000 overlays at one RAM address,
//            and its map: 100,000 functions, 99 in each overlay and 1,000 in the main segment (see
//            WriteOverlays); ovlflat.z64, ovlflat.cod  the same program linked flat
//   batch/image000.z64 .. image399.z64  400 images of 1 to 8 MiB calling w1's symbols (0.2% of
//            their words): eight images, one of each size, each under 50 names by hard links, so
//            that the folder takes the disk of the eight
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "reference/Packers.h"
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

// A GNU ld map's lines from its memory configuration to its memory map's heading.
void WriteMapHeading(std::ostream& map) {
    map << "\nMemory Configuration\n\nName             Origin             Length             "
           "Attributes\n*default*        0x00000000         0xffffffff\n\nLinker script and "
           "memory map\n";
}

// An output section's line: its RAM address, size and load address (its file offset).
void WriteMapSection(std::ostream& map, const char* name, std::uint32_t ram, std::uint32_t size,
                     std::uint32_t rom) {
    char line[128];
    std::snprintf(line, sizeof line, "\n%-15s 0x%08x   0x%x load address 0x%08x\n", name, ram, size,
                  rom);
    map << line;
}

// A function's input section, .text.NAME, of `size` bytes, and its symbol's line.
void WriteMapFunction(std::ostream& map, const tSym& s, std::uint32_t size = 0x40) {
    char line[256];
    // Long section names wrap onto the next line, as ld prints them.
    const std::string section = ".text." + s.Name;
    if (section.size() > 14)
        std::snprintf(line, sizeof line, " %s\n                0x%08x %#10x build/src/code.o\n",
                      section.c_str(), s.Address, size);
    else
        std::snprintf(line, sizeof line, " %-14s 0x%08x %#10x build/src/code.o\n", section.c_str(),
                      s.Address, size);
    map << line;
    std::snprintf(line, sizeof line, "                0x%08x                %s\n", s.Address,
                  s.Name.c_str());
    map << line;
}

// The symbols as the other formats hold them, each with a few rows that are not functions.
void WriteOtherFormats(const std::filesystem::path& dir, const std::vector<tSym>& symbols) {
    std::ofstream sym(dir / "sym100k.sym", std::ios::binary);
    std::ofstream splat(dir / "sym100k_symbol_addrs.txt", std::ios::binary);
    std::ofstream nm(dir / "sym100k.nm", std::ios::binary);
    std::ofstream map(dir / "sym100k.map", std::ios::binary);
    WriteMapHeading(map);
    WriteMapSection(map, ".main_segment", 0x80000400, 0x800000, 0x1000);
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
        WriteMapFunction(map, s);
        if (++i % 10 == 0) {
            sym << "80100000,u32,gData\n";
            splat << "gData = 0x80100000; // type:data\n";
            nm << "ffffffff80100000 D gData\n";
        }
    }
}

// An image whose every word after the header calls `symbols` in turn, J or JAL at random; the
// header's entry point is `load`, so that the code at 0x1000 is taken to load there.
std::vector<std::uint8_t> AllCallsImage(std::mt19937_64& random, std::size_t size,
                                        const std::vector<tSym>& symbols, std::uint32_t load) {
    std::vector<std::uint8_t> image(size);
    const auto put = [&](std::size_t at, std::uint32_t word) {
        image[at] = static_cast<std::uint8_t>(word >> 24);
        image[at + 1] = static_cast<std::uint8_t>(word >> 16);
        image[at + 2] = static_cast<std::uint8_t>(word >> 8);
        image[at + 3] = static_cast<std::uint8_t>(word);
    };
    for (std::size_t at = 0x40, k = 0; at < size; at += 4, ++k)
        put(at, MakeCallWord((random() & 1) ? OpcodeJAL : OpcodeJ,
                             symbols[k % symbols.size()].Address));
    put(0, 0x80371240);
    put(8, load);
    const char name[] = "EVERY WORD A CALL   ";
    std::copy(name, name + 20, image.begin() + 0x20);
    image[0x3E] = 'E';
    return image;
}

// Symbols of the console's memory above 0x80800000 whose J and JAL words are not in `image`.
std::vector<tSym> UncalledSymbols(std::mt19937_64& random, std::size_t count,
                                  const std::vector<std::uint8_t>& image) {
    std::vector<bool> called(std::size_t{1} << 27);
    for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
        const std::uint32_t w = std::uint32_t{image[at]} << 24 |
                                std::uint32_t{image[at + 1]} << 16 |
                                std::uint32_t{image[at + 2]} << 8 | image[at + 3];
        if ((w >> 26) == OpcodeJ || (w >> 26) == OpcodeJAL)
            called[(w >> 26 & 1) << 26 | (w & 0x03FFFFFF)] = true;
    }
    std::vector<tSym> out;
    while (out.size() < count) {
        const std::uint32_t address =
            0x80800000u + 4u * static_cast<std::uint32_t>(random() % 0x1FFF00);
        const std::uint32_t target = address >> 2 & 0x03FFFFFF;
        if (called[target] || called[std::size_t{1} << 26 | target])
            continue;
        out.push_back({address, "idle_" + std::to_string(out.size())});
    }
    return out;
}

// A linked MIPS program as a build leaves it: an ELF file of one section, .main, holding `code`
// at `ram` (its ROM offset `rom`, the load header's physical address), and a symbol table of the
// functions, each of size 0 (unknown), as the .cod's rows are.
void WriteElf(const std::string& path, const std::uint8_t* code, std::uint32_t size,
              std::uint32_t ram, std::uint32_t rom, const std::vector<tSym>& symbols) {
    std::string out;
    const auto put16 = [&](std::uint32_t v) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(v >> 16);
        put16(v & 0xFFFF);
    };
    const std::string names("\0.main\0.symtab\0.strtab\0.shstrtab\0", 33);
    std::string strings(1, '\0');
    for (const tSym& s : symbols)
        strings += s.Name + '\0';
    const std::uint32_t codeAt = 0x1000, stringsAt = codeAt + size;
    const std::uint32_t symbolsAt =
        (stringsAt + static_cast<std::uint32_t>(strings.size()) + 3) & ~3u;
    const auto symbolBytes = static_cast<std::uint32_t>(16 * (symbols.size() + 1));
    const std::uint32_t namesAt = symbolsAt + symbolBytes;
    const std::uint32_t headersAt = (namesAt + static_cast<std::uint32_t>(names.size()) + 3) & ~3u;
    // The ELF header: 32-bit, big-endian, an executable for MIPS; one program header, five
    // section headers, the names in the last.
    out = std::string("\x7f"
                      "ELF\x01\x02\x01",
                      7) +
          std::string(9, '\0');
    put16(2);
    put16(8);
    put32(1);
    put32(ram);
    put32(52);
    put32(headersAt);
    put32(0x1000);
    for (const std::uint32_t v : {52u, 32u, 1u, 40u, 5u, 4u})
        put16(v);
    // PT_LOAD of .main.
    for (const std::uint32_t v : {1u, codeAt, ram, rom, size, size, 7u, 16u})
        put32(v);
    out.resize(codeAt, '\0');
    out.append(reinterpret_cast<const char*>(code), size);
    out += strings;
    out.resize(symbolsAt, '\0');
    out.append(16, '\0');
    std::uint32_t name = 1;
    for (const tSym& s : symbols) {
        put32(name);
        put32(s.Address);
        put32(0);
        out += static_cast<char>(0x12); // global function
        out += '\0';
        put16(1); // .main
        name += static_cast<std::uint32_t>(s.Name.size()) + 1;
    }
    out += names;
    out.resize(headersAt, '\0');
    out.append(40, '\0');
    const std::uint32_t sections[4][10] = {
        {1, 1, 6, ram, codeAt, size, 0, 0, 16, 0},         // .main, PROGBITS, AX
        {7, 2, 0, 0, symbolsAt, symbolBytes, 3, 1, 4, 16}, // .symtab, linked to 3
        {15, 3, 0, 0, stringsAt, static_cast<std::uint32_t>(strings.size()), 0, 0, 1, 0},
        {23, 3, 0, 0, namesAt, static_cast<std::uint32_t>(names.size()), 0, 0, 1, 0}};
    for (const auto& section : sections)
        for (const std::uint32_t v : section)
            put32(v);
    std::ofstream(path, std::ios::binary) << out;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A program of 1,000 overlays linked at one RAM address, as games load one module at a time, and
// the same program linked flat. The main segment, from file offset 0x1000 at 0x80000400, holds
// 1,000 functions of 0x400 bytes, each calling one main function; one main function in ten also
// calls into the overlay area (100 calls). Each overlay, at a file offset of its own from 0x101000
// (0x6400 bytes apart) and at 0x80400000, holds 99 functions of 0x100 bytes, function k of every
// overlay at the same address, each with two calls to functions of its own overlay (198,000
// calls). The rest of the 32 MiB image, to 0x2000000, is data, as in a game. Every other word is
// random but no J or JAL, so the calls are exactly those. In the flat
// program each overlay's code lies where the image's default segment puts it (0x80000400 plus
// its distance from 0x1000), its calls and the main segment's go there, and its symbol file has
// the same names without homes.
namespace overlays {
constexpr std::uint32_t Count = 1000, Functions = 99, FunctionBytes = 0x100, Stride = 0x6400;
constexpr std::uint32_t Ram = 0x80400000, FirstRom = 0x101000;
constexpr std::uint32_t MainRom = 0x1000, MainRam = 0x80000400, MainFunctions = 1000,
                        MainFunctionBytes = 0x400, MainBytes = MainFunctions * MainFunctionBytes;
constexpr std::size_t ImageBytes = 32u << 20;

std::uint32_t Rom(std::uint32_t overlay) {
    return FirstRom + overlay * Stride;
}
// Where function k of an overlay lies: in the overlay area, or where the flat program has it.
std::uint32_t Address(std::uint32_t overlay, std::uint32_t k, bool flat) {
    return (flat ? MainRam + (Rom(overlay) - MainRom) : Ram) + k * FunctionBytes;
}
std::string Name(std::uint32_t overlay, std::uint32_t k) {
    return "ovl" + std::to_string(overlay) + "_func_" + std::to_string(k);
}
} // namespace overlays

void WriteOverlays(const std::filesystem::path& dir, std::mt19937_64& random) {
    using namespace overlays;
    std::vector<std::uint8_t> image(ImageBytes), flat(ImageBytes);
    const auto put = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t word) {
        bytes[at] = static_cast<std::uint8_t>(word >> 24);
        bytes[at + 1] = static_cast<std::uint8_t>(word >> 16);
        bytes[at + 2] = static_cast<std::uint8_t>(word >> 8);
        bytes[at + 3] = static_cast<std::uint8_t>(word);
    };
    for (std::size_t at = 0; at < ImageBytes; at += 4) {
        std::uint32_t word = static_cast<std::uint32_t>(random());
        if (OpcodeOf(word) == OpcodeJ || OpcodeOf(word) == OpcodeJAL)
            word ^= 0x80000000u;
        put(image, at, word);
        put(flat, at, word);
    }
    // A call at `at` to `address` in the overlaid program and to `flatAddress` in the flat one.
    const auto call = [&](std::size_t at, std::uint32_t address, std::uint32_t flatAddress) {
        const std::uint32_t opcode = (random() & 1) ? OpcodeJAL : OpcodeJ;
        put(image, at, MakeCallWord(opcode, address));
        put(flat, at, MakeCallWord(opcode, flatAddress));
    };
    for (std::uint32_t f = 0; f < MainFunctions; ++f) {
        const std::size_t start = MainRom + f * MainFunctionBytes;
        const std::size_t words = MainFunctionBytes / 4;
        const std::uint32_t callee = MainRam + MainFunctionBytes * (random() % MainFunctions);
        call(start + 4 * (random() % (words / 2)), callee, callee);
        if (f % 10 == 0) {
            const std::uint32_t k = random() % Functions;
            call(start + 4 * (words / 2 + random() % (words / 2)), Address(0, k, false),
                 Address(random() % Count, k, true));
        }
    }
    for (std::uint32_t o = 0; o < Count; ++o)
        for (std::uint32_t f = 0; f < Functions; ++f) {
            // One call in each half of the function.
            const std::size_t start = Rom(o) + f * FunctionBytes;
            const std::size_t half = FunctionBytes / 8;
            for (std::size_t h = 0; h < 2; ++h) {
                const std::uint32_t k = random() % Functions;
                call(start + 4 * (h * half + random() % half), Address(o, k, false),
                     Address(o, k, true));
            }
        }
    for (std::vector<std::uint8_t>* bytes : {&image, &flat}) {
        put(*bytes, 0, 0x80371240);
        put(*bytes, 8, MainRam);
        const char name[] = "OVERLAID PROGRAM    ";
        std::copy(name, name + 20, bytes->begin() + 0x20);
        (*bytes)[0x3E] = 'E';
    }
    WriteBytes((dir / "ovl1000.z64").string(), image);
    WriteBytes((dir / "ovlflat.z64").string(), flat);

    std::vector<tSym> flatSymbols;
    std::ofstream map(dir / "ovl1000.map", std::ios::binary);
    WriteMapHeading(map);
    WriteMapSection(map, ".main", MainRam, MainBytes, MainRom);
    for (std::uint32_t f = 0; f < MainFunctions; ++f) {
        const tSym s{MainRam + f * MainFunctionBytes, "main_func_" + std::to_string(f)};
        WriteMapFunction(map, s, MainFunctionBytes);
        flatSymbols.push_back(s);
    }
    for (std::uint32_t o = 0; o < Count; ++o) {
        WriteMapSection(map, (".ovl" + std::to_string(o)).c_str(), Ram, Functions * FunctionBytes,
                        Rom(o));
        for (std::uint32_t f = 0; f < Functions; ++f) {
            WriteMapFunction(map, {Address(o, f, false), Name(o, f)}, FunctionBytes);
            flatSymbols.push_back({Address(o, f, true), Name(o, f)});
        }
    }
    WriteCod((dir / "ovlflat.cod").string(), flatSymbols);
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
    // A real entry point, as a game's header has: its default segment (0x1000 at 0x80000400)
    // gives every call site an address and a caller.
    const std::uint8_t entry[] = {0x80, 0x00, 0x04, 0x00};
    std::copy(std::begin(entry), std::end(entry), w1.begin() + 8);
    WriteBytes((dir / "w1.z64").string(), w1);
    WriteElf((dir / "w1.elf").string(), w1.data() + 0x1000, (64u << 20) - 0x1000, 0x80000400,
             0x1000, w1Symbols);
    // Made by the benchmark from w1.z64, when it is missing.
    std::filesystem::remove(dir / "w1raw.bin");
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

    // The figures of the command-line program, each from a seed of its own.
    ByteSwap(w1.data(), w1.size(), FormatV64); // back to big-endian
    std::mt19937_64 idle(0x1D1E);
    WriteCod((dir / "w1none.cod").string(), UncalledSymbols(idle, 10000, w1));

    std::vector<tSym> w5Symbols;
    for (std::uint32_t i = 0; i < 10000; ++i)
        w5Symbols.push_back({0x80000400u + 0x1990u * i, "func_" + std::to_string(i)});
    WriteCod((dir / "w5.cod").string(), w5Symbols);
    std::mt19937_64 calls(0xA11CA115);
    const auto w5 = AllCallsImage(calls, 64u << 20, w5Symbols, 0x80000400);
    WriteBytes((dir / "w5.z64").string(), w5);
    WriteBytes((dir / "w5small.z64").string(), {w5.begin(), w5.begin() + (1u << 20)});
    const std::vector<tSym> w5One = {{0x80000400, "func_all"}};
    WriteCod((dir / "w5one.cod").string(), w5One);
    WriteBytes((dir / "w5one.z64").string(), AllCallsImage(calls, 64u << 20, w5One, 0x80000400));

    // The blocks' code calls 0x80000400 + 0x100 * k for k below 300: those are w6's first symbols.
    std::mt19937_64 packed(0x9AC6ED);
    auto w6Symbols = MakeSymbols(packed, 10000);
    for (std::uint32_t k = 0; k < 300; ++k)
        w6Symbols[k].Address = 0x80000400u + 0x100u * k;
    WriteCod((dir / "w6.cod").string(), w6Symbols);
    auto w6 = MakeImage(packed, 64u << 20, w6Symbols, 0.01);
    std::size_t at = 8u << 20, packedBytes = 0;
    for (std::uint32_t n = 0; packedBytes < (30u << 20); ++n) {
        const std::vector<std::uint8_t> code = MipsLikeCode(1u << 20, 600 + n);
        const std::vector<std::uint8_t> block = n % 3 == 0   ? PackYaz0(code)
                                                : n % 3 == 1 ? PackYay0(code)
                                                             : PackMIO0(code);
        std::copy(block.begin(), block.end(), w6.begin() + static_cast<std::ptrdiff_t>(at));
        packedBytes += block.size();
        at += (block.size() + 15) & ~std::size_t{15};
    }
    WriteBytes((dir / "w6.z64").string(), w6);
    std::printf("w6.z64: %zu bytes of blocks, to 0x%zX\n", packedBytes, at);

    // 600,000 small blocks after 4 MiB of calls: j 0x80000400 in the plain words, jal 0x80000400
    // in each block (a flag byte of literals and the word).
    {
        std::vector<std::uint8_t> w7(4u << 20, 0);
        const std::uint8_t boot[4] = {0x80, 0x37, 0x12, 0x40};
        std::copy(boot, boot + 4, w7.begin());
        for (std::size_t i = 64; i < w7.size(); i += 4) {
            const std::uint8_t j[4] = {0x08, 0x00, 0x01, 0x00};
            std::copy(j, j + 4, w7.begin() + static_cast<std::ptrdiff_t>(i));
        }
        const std::uint8_t block[24] = {'Y', 'a', 'z', '0', 0,    0,    0,    4,    0,    0, 0, 0,
                                        0,   0,   0,   0,   0xFF, 0x0C, 0x00, 0x01, 0x00, 0, 0, 0};
        for (int n = 0; n < 600000; ++n)
            w7.insert(w7.end(), block, block + sizeof block);
        WriteBytes((dir / "w7.z64").string(), w7);
        WriteCod((dir / "w7.cod").string(), {{0x80000400u, "func_all"}});
    }

    // W1's symbols as a map of one segment, from 0x1000 at 0x80000400 to the end of the image.
    {
        std::ofstream map(dir / "w1.map", std::ios::binary);
        WriteMapHeading(map);
        WriteMapSection(map, ".main", 0x80000400, (64u << 20) - 0x1000, 0x1000);
        for (const tSym& s : w1Symbols)
            WriteMapFunction(map, s);
    }
    std::mt19937_64 overlaid(0x0E71A1D);
    WriteOverlays(dir, overlaid);

    std::mt19937_64 batch(0xBA7C4);
    const std::filesystem::path batchDir = dir / "batch";
    std::filesystem::remove_all(batchDir);
    std::filesystem::create_directories(batchDir);
    for (std::size_t mib = 1; mib <= 8; ++mib)
        WriteBytes((batchDir / ("size" + std::to_string(mib) + ".z64")).string(),
                   MakeImage(batch, mib << 20, w1Symbols, 0.002));
    for (std::size_t i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "image%03zu.z64", i);
        const std::filesystem::path image =
            batchDir / ("size" + std::to_string(i % 8 + 1) + ".z64");
        std::error_code linked;
        std::filesystem::create_hard_link(image, batchDir / name, linked);
        if (linked)
            std::filesystem::copy_file(image, batchDir / name);
    }
    std::printf("workloads written to %s\n", dir.string().c_str());
    return 0;
}
