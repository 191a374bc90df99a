// What the command line spends on images made to make the compressed-block code slow or large:
// the bytes it reads and the most memory it holds, measured on the program itself. Each image is
// made here, a few megabytes at most (the sparse one aside), with a bound many times what the
// work needs and far below what reading every header's declared size, or the rest of the file
// for each header, would take.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "support/TestSupport.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

// Peaks of memory are bounds only in a build without a sanitizer, whose shadow memory and
// quarantine of freed blocks the program's peak would count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool PeaksAreBounded = false;
#else
constexpr bool PeaksAreBounded = true;
#endif

// A peak, in kilobytes, below `bound` where peaks are bounded.
#define EXPECT_PEAK_BELOW(peak, bound)                                                             \
    do {                                                                                           \
        if (PeaksAreBounded) {                                                                     \
            EXPECT_LT(peak, bound);                                                                \
        }                                                                                          \
    } while (0)

void PutBe32(tBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// `size` bytes of zeros behind a big-endian image's first word.
tBytes Image(std::size_t size) {
    tBytes image(size, 0);
    PutBe32(image, 0, 0x80371240);
    return image;
}

void PutHeader(tBytes& b, std::size_t at, const char* magic, std::uint32_t size,
               std::uint32_t links = 0, std::uint32_t bytes = 0) {
    std::copy(magic, magic + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
    PutBe32(b, at + 4, size);
    PutBe32(b, at + 8, links);
    PutBe32(b, at + 12, bytes);
}

// A Yaz0 block of `runs` x 273 + 1 bytes of one value: a literal, then back-references of 273
// bytes at a distance of 1, three bytes each.
tBytes LongYaz0(std::size_t runs) {
    tBytes b(16, 0);
    PutHeader(b, 0, "Yaz0", static_cast<std::uint32_t>(runs * 273 + 1));
    std::size_t done = 0;
    bool first = true;
    while (first || done < runs) {
        b.push_back(first ? 0x80 : 0x00);
        if (first)
            b.push_back(0x08);
        for (int op = first ? 1 : 0; op < 8 && done < runs; ++op, ++done)
            b.insert(b.end(), {0x00, 0x00, 0xFF});
        first = false;
    }
    b.resize((b.size() + 3) & ~std::size_t{3});
    return b;
}

std::string Sparse(const TTempDir& dir, const std::string& name, const tBytes& head,
                   std::uint64_t size) {
    const std::string path = dir.Write(name, head);
    std::filesystem::resize_file(path, size);
    return path;
}

} // namespace

// Headers that fail at once cost a few reads each, whatever size they declare and however many
// there are: not the rest of the file for each, nor their declared sizes.
TEST(CompressedBounds, FailingHeadersCostAboutTheirOwnBytes) {
    TTempDir dir;
    struct tCase {
        const char* Name;
        tBytes Bytes;
    };
    std::vector<tCase> cases;
    {
        // A thousand Yaz0 headers of a kilobyte each, in 4 MiB of zeros.
        tBytes image = Image(4 << 20);
        for (std::size_t at = 4096; at < image.size(); at += 4096)
            PutHeader(image, at, "Yaz0", 1024);
        cases.push_back({"yaz0.z64", image});
    }
    for (const char* magic : {"MIO0", "Yay0"}) {
        // One 16-byte header repeated over 256 KiB.
        tBytes image = Image(256 << 10);
        for (std::size_t at = 64; at + 16 <= image.size(); at += 16)
            PutHeader(image, at, magic, 0x10000, 0x20, 0x30);
        cases.push_back({magic, image});
    }
    {
        // A few hundred headers declaring 64 MiB.
        tBytes image = Image(2 << 20);
        for (std::size_t at = 8192; at < image.size(); at += 8192)
            PutHeader(image, at, "Yaz0", 64 << 20);
        cases.push_back({"large.z64", image});
    }
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.Write(c.Name, c.Bytes);
        const tRunResult r = Cli({"blocks", path});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "");
        EXPECT_LT(r.ReadBytes, 4 * c.Bytes.size() + (8u << 20));
        EXPECT_PEAK_BELOW(r.PeakKilobytes, 64u << 10);
    }

    // One header declaring 64 MiB in front of 96 MiB of zeros: neither its declared size nor
    // its likely packed bytes are held.
    tBytes head = Image(128);
    PutHeader(head, 0x40, "Yaz0", 64 << 20);
    const std::string sparse = Sparse(dir, "sparse.z64", head, std::uint64_t{96} << 20);
    const tRunResult r = Cli({"blocks", sparse, "--threads", "4"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_PEAK_BELOW(r.PeakKilobytes, 64u << 10);
}

// Sixteen blocks of 32 MiB each in a file of 6 MB: the threads hold at most 64 MiB of unpacked
// bytes at once and give back the buffers of each block.
TEST(CompressedBounds, UnpackedBytesStayWithinTheirRoom) {
    TTempDir dir;
    tBytes image = Image(4096);
    const tBytes block = LongYaz0(122900); // 33,551,701 bytes of 0x08 unpacked
    for (int i = 0; i < 16; ++i)
        image.insert(image.end(), block.begin(), block.end());
    const std::string path = dir.Write("large-blocks.z64", image);
    const std::string cod = dir.Write("syms.cod", std::string("0x80000400,f\r\n"));
    const tRunResult blocks = Cli({"blocks", path});
    ASSERT_EQ(blocks.ExitCode, 0) << blocks.Err;
    EXPECT_EQ(Lines(blocks.Out).size(), 16u);
    const tRunResult r = Cli({"search", path, cod, "--decompress", "--threads", "16"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // 64 MiB of unpacked bytes, a megabyte a thread, and the program's own.
    EXPECT_PEAK_BELOW(r.PeakKilobytes, 200u << 10);
}

// 200,000 small blocks among a million J words: listing them, and counting their targets,
// cost about what searching them does, the JSON list of the blocks not built in memory.
TEST(CompressedBounds, ManySmallBlocksCostWhatTheirSearchDoes) {
    TTempDir dir;
    tBytes image = Image(4 << 20);
    for (std::size_t at = 64; at < image.size(); at += 4)
        PutBe32(image, at, 0x08000100); // j 0x80000400
    for (int i = 0; i < 200000; ++i) {
        tBytes b(24, 0);
        PutHeader(b, 0, "Yaz0", 4);
        b[16] = 0xFF;
        PutBe32(b, 17, 0x0C000100); // jal 0x80000400
        image.insert(image.end(), b.begin(), b.end());
    }
    const std::string path = dir.Write("small-blocks.z64", image);
    const std::string cod = dir.Write("syms.cod", std::string("0x80000400,f\r\n"));
    const tRunResult search = Cli({"search", path, cod, "--decompress"});
    ASSERT_EQ(search.ExitCode, 0) << search.Err;
    const auto start = std::chrono::steady_clock::now();
    const tRunResult targets = Cli({"targets", path, "--decompress"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(targets.ExitCode, 0) << targets.Err;
    // The plain words past 0x1000 in the default segment, at RAM address 0.
    EXPECT_EQ(targets.Out, "0x00000400\t0\t1047552\t\n0x80000400\t200000\t1008\t\n");
    EXPECT_LT(took.count(), 20.0);
    EXPECT_PEAK_BELOW(targets.PeakKilobytes, 2 * search.PeakKilobytes + (16u << 10));
    const tRunResult json = Cli({"blocks", path, "--format", "json"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    std::size_t listed = 0;
    for (const std::string& line : Lines(json.Out))
        listed += line.find("\"offset\":") != std::string::npos;
    EXPECT_EQ(listed, 200000u);
    EXPECT_TRUE(nlohmann::json::accept(json.Out));
    EXPECT_PEAK_BELOW(json.PeakKilobytes, 96u << 10);
}
