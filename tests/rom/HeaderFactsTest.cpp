/*
 * Checks the facts read from a ROM header and the text lines made from them. Most tests forge an
 * image with MakeImageForCic or take the xref.z64 fixture, alter it in memory, and pass it through
 * FactsOfFile, which writes it to disk and reads it back. XrefLines holds the lines expected of
 * the untouched fixture and serves the tests on byte order, mismatch and truncation. The last two
 * tests check the supports the others lean on: the CRC forcing, and the fixture's agreement with
 * its ELF, symbol and map files.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "rom/HeaderFacts.h"
#include "support/ImageForge.h"
#include "support/ObjdumpJumps.h"
#include "support/TestSupport.h"

namespace {

// Unknown stands beside the real chips so that loops also cover boot code that is not recognised.
// A loop that needs a checksum has to skip it, since an unknown CIC yields none.
const tCic AllCics[] = {tCic::Cic6101, tCic::Cic6102, tCic::Cic6103,
                        tCic::Cic6105, tCic::Cic6106, tCic::Unknown};

// The conversion keeps the bit pattern, so a char of 0xE9 arrives as 0xE9 even where char is
// signed.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Reads the fixture afresh on each call, so a test may change its copy without disturbing another
// test.
std::vector<std::uint8_t> XrefImage() {
    return Bytes(ReadFileBytes(XrefDir() + "/xref.z64"));
}

// Both locals are gone when this returns, so the facts must not refer back to the file. The file
// is declared after the directory and is therefore destroyed before it.
tHeaderFacts FactsOfFile(const std::vector<std::uint8_t>& bytes) {
    TTempDir dir;
    TInputFile file(dir.Write("image.rom", bytes));
    return ReadHeaderFacts(file);
}

// Reads big-endian: bytes 80 00 04 00 give 0x80000400. The cast keeps a first byte of 0x80 or more
// out of the sign bit of an int. The caller must ensure that offset + 3 lies inside the image.
std::uint32_t WordOf(const std::vector<std::uint8_t>& image, std::size_t offset) {
    return static_cast<std::uint32_t>(image[offset]) << 24 | image[offset + 1] << 16 |
           image[offset + 2] << 8 | image[offset + 3];
}

// The order matters, because the truncation test picks these lines by index and swaps in a "none"
// line where a fact is lacking.
const std::vector<std::string> XrefLines = {
    "Game code : NXRE",
    "Revision : 1",
    "CIC : 6102",
    "Entry point : 0x80000400",
    "Load address : 0x80000400",
    "Checksum : 0xFC8B0353 0x5492A61E (matches the header)",
};

TEST(HeaderFacts, EachCicIsToldByTheCrcOfItsBootCode) {
    for (const tCic cic : AllCics) {
        SCOPED_TRACE(CicName(cic));
        const auto image = MakeImageForCic({.Cic = cic});
        // Computed with zlib directly over 0x40 up to 0x1000 (0x40 + 0xFC0), so a badly forged
        // image fails here and is not mistaken for an error in CicOfBootCode.
        EXPECT_EQ(crc32(0L, image.data() + 0x40, 0xFC0), BootCrcOf(cic));
        EXPECT_EQ(CicOfBootCode(image), cic);
        const tHeaderFacts facts = FactsOfFile(image);
        ASSERT_TRUE(facts.Cic.Value);
        EXPECT_EQ(*facts.Cic.Value, cic);
    }
    EXPECT_EQ(CicName(tCic::Cic6105), "6105");
    EXPECT_EQ(CicName(tCic::Unknown), "unknown");
}

TEST(HeaderFacts, OnlyTheBootCodeBytesCountForTheCic) {
    auto image = MakeImageForCic({.Cic = tCic::Cic6103});
    // 0x3F and 0x1000 are the nearest bytes outside the boot code, one on each side. Both stay
    // flipped for the rest of the test.
    image[0x3F] ^= 1; // header
    image[0x1000] ^= 1;
    EXPECT_EQ(CicOfBootCode(image), tCic::Cic6103);
    image[0x40] ^= 1;
    EXPECT_EQ(CicOfBootCode(image), tCic::Unknown);
    // The same XOR again restores the byte, so the next check depends on the change at 0xFFF, the
    // last byte of the range, alone.
    image[0x40] ^= 1;
    image[0xFFF] ^= 0x80;
    EXPECT_EQ(CicOfBootCode(image), tCic::Unknown);
}

TEST(HeaderFacts, LoadAddressIsCorrectedFor6103And6106Only) {
    struct tCase {
        tCic Cic;
        std::uint32_t Entry, Load;
    };
    // For 6103 the load address is the entry point less 0x100000 (0x80100400 gives 0x80000400),
    // for 6106 less 0x200000. The Unknown row repeats the 6106 entry point to show that the chip,
    // not the address, decides the correction.
    const tCase cases[] = {
        {tCic::Cic6101, 0x80000400, 0x80000400}, {tCic::Cic6102, 0x80246000, 0x80246000},
        {tCic::Cic6103, 0x80100400, 0x80000400}, {tCic::Cic6105, 0x80000400, 0x80000400},
        {tCic::Cic6106, 0x80200400, 0x80000400}, {tCic::Unknown, 0x80200400, 0x80200400},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(CicName(c.Cic));
        EXPECT_EQ(LoadAddressOf(c.Entry, c.Cic), c.Load);
        const tHeaderFacts facts =
            FactsOfFile(MakeImageForCic({.Cic = c.Cic, .EntryPoint = c.Entry}));
        // The entry point is reported as the header stores it; the correction shows in the load
        // address alone.
        EXPECT_EQ(facts.EntryPoint.Value, c.Entry);
        EXPECT_EQ(facts.LoadAddress.Value, c.Load);
    }
}

TEST(HeaderFacts, ChecksumMatchesOrShowsTheHeadersWords) {
    for (const tCic cic : AllCics) {
        // Without a known CIC there is no checksum to compare; that case is checked after the
        // loop.
        if (cic == tCic::Unknown)
            continue;
        SCOPED_TRACE(CicName(cic));
        const auto right = FactsOfFile(MakeImageForCic({.Cic = cic}));
        ASSERT_TRUE(right.Checksum.Value) << right.Checksum.Reason;
        EXPECT_TRUE(right.Checksum.Value->Matches());

        const auto wrongImage = MakeImageForCic({.Cic = cic, .RightChecksum = false});
        const auto wrong = FactsOfFile(wrongImage);
        ASSERT_TRUE(wrong.Checksum.Value);
        EXPECT_FALSE(wrong.Checksum.Value->Matches());
        // Equal sums from both images show that the words stored in the header do not feed into
        // the computed checksum.
        EXPECT_EQ(wrong.Checksum.Value->Computed, right.Checksum.Value->Computed);
        // The expected words are taken from the image itself, so the test need not know which
        // wrong values the forge writes.
        EXPECT_EQ(wrong.Checksum.Value->Stored,
                  (tChecksum{WordOf(wrongImage, 0x10), WordOf(wrongImage, 0x14)}));
    }
    const auto unknown = FactsOfFile(MakeImageForCic({.Cic = tCic::Unknown}));
    EXPECT_FALSE(unknown.Checksum.Value);
    EXPECT_EQ(unknown.Checksum.Reason, "the CIC is unknown");
}

// Every CIC's boot block forced into the fixture by our CRC forcing gives the same bytes as the
// script's, and the checksum words that the script's own implementation computed.
TEST(HeaderFacts, ChecksumOfEachCicAgreesWithTheFixtureScript) {
    const auto script = ScriptChecksums();
    // One entry for each CIC in AllCics except Unknown.
    ASSERT_EQ(script.size(), 5u);
    for (const tScriptChecksum& expected : script) {
        SCOPED_TRACE(expected.Cic);
        auto image = XrefImage();
        ForceCrc32(std::span(image).subspan(0x40, 0xFC0), BootCrcOf([&] {
                       for (const tCic cic : AllCics)
                           if (CicName(cic) == expected.Cic)
                               return cic;
                       // A name from the script that matches no CIC ends up here, and the
                       // comparison of CIC names below then fails.
                       return tCic::Unknown;
                   }()));
        // The last word of the boot block, as 0xFFC + 4 = 0x1000.
        EXPECT_EQ(WordOf(image, 0xFFC), expected.LastBootWord);
        // The fixture's own header words fit its 6102 boot code, so the script's words must
        // replace them before Matches() can hold for the other chips.
        PutWord(image, 0x10, expected.Word1);
        PutWord(image, 0x14, expected.Word2);
        const tHeaderFacts facts = FactsOfFile(image);
        ASSERT_TRUE(facts.Cic.Value);
        EXPECT_EQ(CicName(*facts.Cic.Value), expected.Cic);
        ASSERT_TRUE(facts.Checksum.Value) << facts.Checksum.Reason;
        EXPECT_EQ(facts.Checksum.Value->Computed, (tChecksum{expected.Word1, expected.Word2}));
        EXPECT_TRUE(facts.Checksum.Value->Matches());
    }
}

TEST(HeaderFacts, FixtureFactsAndLines) {
    TInputFile file(XrefDir() + "/xref.z64");
    const tHeaderFacts facts = ReadHeaderFacts(file);
    EXPECT_EQ(facts.Format, FormatN64);
    EXPECT_EQ(facts.GameCode.Value, "NXRE");
    EXPECT_EQ(facts.Revision.Value, 1);
    EXPECT_EQ(facts.Cic.Value, tCic::Cic6102);
    EXPECT_EQ(HeaderFactLines(facts), XrefLines);
    const auto texts = HeaderFactTexts(facts);
    ASSERT_EQ(texts.size(), 6u);
    // Each pair is the label and the value that a printed line joins with " : ".
    EXPECT_EQ(texts[3], (std::pair<std::string, std::string>{"Entry point", "0x80000400"}));
}

TEST(HeaderFacts, EveryByteOrderGivesTheSameFacts) {
    const auto image = XrefImage();
    // The loop relies on consecutive format values. It starts after FormatN64 because the fixture
    // is already in that order.
    for (tFormat format = FormatV64; format <= FormatSwapedV64; ++format) {
        SCOPED_TRACE(FormatNames[format - 1]);
        const tHeaderFacts facts = FactsOfFile(InFormat(image, format));
        EXPECT_EQ(facts.Format, format);
        EXPECT_EQ(HeaderFactLines(facts), XrefLines);
    }
}

TEST(HeaderFacts, MismatchLineShowsTheHeadersWords) {
    auto image = XrefImage();
    // Only the second word differs, yet the line must show both header words, padded to eight
    // digits.
    PutWord(image, 0x14, 0x0000ABCD);
    EXPECT_EQ(HeaderFactLines(FactsOfFile(image))[5],
              "Checksum : 0xFC8B0353 0x5492A61E (the header has 0xFC8B0353 0x0000ABCD)");
}

// Each size just below and at what each fact needs, cut from the fixture.
TEST(HeaderFacts, ShortImagesSayWhatTheyLack) {
    const auto image = XrefImage();
    const std::string noHeader = "none (the image is shorter than its 0x40-byte header)";
    const std::string noBoot = "CIC : none (the image is shorter than 0x1000 bytes)";
    const std::string noSum = "Checksum : none (the image is shorter than 0x101000 bytes)";
    struct tCase {
        std::size_t Size;
        std::vector<std::string> Lines;
    };
    const std::string noOrder = "none (the file has no byte order)";
    // Sizes come in pairs around each limit: 0x40 for the header, 0x1000 for the boot code, and
    // 0x101000 for the checksum, which is 0x1000 plus 1 MiB. At 0xFFF the header facts are present
    // but the CIC is not; at 0x1000 only the checksum is still lacking.
    const tCase cases[] = {
        // Too short to hold the first word that tells the byte order.
        {0,
         {"Game code : " + noOrder, "Revision : " + noOrder, "CIC : " + noOrder,
          "Entry point : " + noOrder, "Load address : " + noOrder, "Checksum : " + noOrder}},
        {0x3F,
         {"Game code : " + noHeader, "Revision : " + noHeader, noBoot, "Entry point : " + noHeader,
          "Load address : " + noHeader, noSum}},
        {0x40, {XrefLines[0], XrefLines[1], noBoot, XrefLines[3], XrefLines[4], noSum}},
        {0xFFF, {XrefLines[0], XrefLines[1], noBoot, XrefLines[3], XrefLines[4], noSum}},
        {0x1000, {XrefLines[0], XrefLines[1], XrefLines[2], XrefLines[3], XrefLines[4], noSum}},
        {0x100FFF, {XrefLines[0], XrefLines[1], XrefLines[2], XrefLines[3], XrefLines[4], noSum}},
        {0x101000, XrefLines},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Size);
        // The fixture must hold at least 0x101000 bytes, or the end iterator would pass the end of
        // the image.
        const std::vector<std::uint8_t> cut(image.begin(), image.begin() + c.Size);
        EXPECT_EQ(HeaderFactLines(FactsOfFile(cut)), c.Lines);
        // Cut short in another byte order, the same.
        EXPECT_EQ(HeaderFactLines(FactsOfFile(InFormat(cut, FormatSwapedV64))), c.Lines);
        // The CIC is passed in, so only the size decides whether there is a result.
        EXPECT_EQ(ComputeChecksum(cut, tCic::Cic6102).has_value(), c.Size >= 0x101000);
    }
    // Bytes beyond the checksummed MiB change nothing.
    auto longer = image;
    // 0x200003 is not a multiple of four, so the file also ends in an incomplete word.
    longer.resize(0x200003, 0xAB);
    EXPECT_EQ(HeaderFactLines(FactsOfFile(longer)), XrefLines);
}

// The image keeps its full length, so the reason given must be the byte order and not the size.
// TAppState::LoadRom, by contrast, accepts such a file as N64 code.
TEST(HeaderFacts, FileWithoutByteOrderHasNoHeader) {
    auto image = XrefImage();
    image[0] = 0x00; // no 0x80 left in the first word
    const tHeaderFacts facts = FactsOfFile(image);
    EXPECT_EQ(facts.Format, FormatNone);
    EXPECT_FALSE(facts.Checksum.Value);
    EXPECT_FALSE(facts.LoadAddress.Value);
    // A RAM dump or raw code: its first bytes are no header, whatever they hold.
    for (const std::string& line : HeaderFactLines(facts))
        EXPECT_NE(line.find(" : none (the file has no byte order)"), std::string::npos) << line;
}

TEST(HeaderFacts, GameCodeBytesOutsidePrintableAsciiAreEscaped) {
    // The explicit length keeps the zero byte, which would otherwise end the string after "N". The
    // backslash is printable but is escaped too, so it cannot be confused with the start of an
    // escape.
    auto image = MakeImageForCic({.GameCode = std::string("N\0\\\xE9", 4), .Revision = 255});
    const auto lines = HeaderFactLines(FactsOfFile(image));
    EXPECT_EQ(lines[0], "Game code : N\\x00\\x5C\\xE9");
    EXPECT_EQ(lines[1], "Revision : 255");
    const tHeaderFacts facts = FactsOfFile(image);
    // Escaping belongs to the lines; the fact itself keeps the raw bytes.
    EXPECT_EQ(facts.GameCode.Value, std::string("N\0\\\xE9", 4));
}

TEST(HeaderFacts, UnreadableFileThrowsNamingIt) {
    TTempDir dir;
    const std::string missing = dir.File("missing.z64");
    try {
        // Opening and reading share the try block, so the test accepts the exception from either
        // step.
        TInputFile file(missing);
        ReadHeaderFacts(file);
        FAIL() << "no exception";
    } catch (const TFileError& e) {
        EXPECT_EQ(e.Path(), missing);
        EXPECT_NE(std::string(e.what()).find("missing.z64"), std::string::npos);
    }
    // On Linux a directory can be opened for reading and fail only when read, so both steps stand
    // inside the statement.
    EXPECT_THROW(
        {
            TInputFile file(dir.Path().string());
            ReadHeaderFacts(file);
        },
        TFileError);
}

TEST(ForceCrc32, ReachesAnyValueAtAnyLength) {
    // The buffer is not reset between rounds, so each forcing starts from what the last one left.
    std::vector<std::uint8_t> bytes(37, 0x5A);
    for (const std::uint32_t wanted : {0u, 0xFFFFFFFFu, 0x90BB6CB5u, 0x00000001u}) {
        // Four bytes are the least that can reach every CRC-32 value, since three have only 2^24
        // different contents.
        for (const std::size_t length : {4u, 5u, 37u}) {
            ForceCrc32(std::span(bytes).first(length), wanted);
            EXPECT_EQ(crc32(0L, bytes.data(), static_cast<uInt>(length)), wanted);
        }
    }
}

// The fixture's code stands at its ROM offsets: every J and JAL that objdump finds in the ELF is
// the same word at its load address in the image, and the targets are the functions of the
// symbol file.
TEST(XrefFixture, ImageHoldsTheElfsJumpsAtTheirLoadAddresses) {
    const auto image = XrefImage();
    const auto jumps = ObjdumpJumps(XrefDir() + "/xref.elf");
    std::set<std::string> functions;
    {
        std::istringstream cod(ReadFileBytes(XrefDir() + "/xref.cod"));
        std::string line;
        while (std::getline(cod, line)) {
            ASSERT_EQ(line.back(), '\r');
            // The name follows ten address characters and a comma. For "0x80000400,Main" plus the
            // carriage return the size is 16, so 16 - 12 = 4 characters are taken from index 11.
            functions.insert(line.substr(11, line.size() - 12));
        }
    }
    std::size_t tail = 0, intoMain = 0, withinOverlay = 0;
    for (const tObjdumpJump& j : jumps) {
        SCOPED_TRACE(j.Function + " -> " + j.TargetName);
        EXPECT_EQ(WordOf(image, j.Offset), j.Word);
        // The 26-bit field times four gives the low 28 bits, and the top four come from the
        // address after the jump. Word 0x0C000100 at 0x80000400 gives 0x400 | 0x80000000 =
        // 0x80000400.
        EXPECT_EQ(j.Target, ((j.Address + 4) & 0xF0000000u) | (j.Word & 0x03FFFFFFu) << 2);
        EXPECT_TRUE(functions.count(j.TargetName));
        EXPECT_TRUE(functions.count(j.Function));
        tail += j.Kind == "J";
        // Addresses from 0x80400000 up count as the overlay, so this counts jumps that leave it
        // for the code below.
        intoMain += j.Address >= 0x80400000 && j.Target < 0x80400000;
        withinOverlay += j.Address >= 0x80400000 && j.Target >= 0x80400000;
    }
    // Without these lower bounds an empty jump list would pass, as the loop would check nothing.
    EXPECT_GE(jumps.size(), 20u);
    EXPECT_GE(tail, 3u);
    EXPECT_GE(intoMain, 4u);
    EXPECT_GE(withinOverlay, 3u);
    const std::string map = ReadFileBytes(XrefDir() + "/xref.map");
    EXPECT_NE(map.find("load address 0x00001000"), std::string::npos);
    EXPECT_NE(map.find("load address 0x00008000"), std::string::npos);
}

} // namespace
