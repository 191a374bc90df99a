#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "support/SymbolReading.h"
#include "support/TestSupport.h"
#include "symbols/LineFields.h"
#include "symbols/SymbolFormats.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

std::string FormatsDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/formats";
}

tPairs Sorted(tPairs p) {
    std::sort(p.begin(), p.end());
    return p;
}

// The lines of `text` with each LF replaced by `end`.
std::string WithLineEnds(const std::string& text, const std::string& end) {
    std::string out;
    for (char c : text)
        if (c == '\n')
            out += end;
        else
            out += c;
    return out;
}

tSymbolsRead Read(const std::string& text, tSymbolFormat format) {
    return ReadSymbolsText(text, format);
}

std::vector<std::string> Invalid(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        out.push_back(std::string(InvalidSymbolPrefix) + l);
    return out;
}

// The table that the .cod reader makes of sample.cod: the functions nm lists.
tPairs SampleCodRows() {
    TSortedRowList table;
    TRecordingMessenger messenger;
    ReadSymbolFile(SampleDir() + "/sample.cod", table, messenger);
    EXPECT_TRUE(messenger.Messages.empty());
    EXPECT_EQ(table.Count(), 8u);
    return RowPairs(table);
}

// The fields of a line are its runs of bytes other than spaces and tabs, the first N of them,
// whatever its length: lines of up to 64 bytes are split from one mask, longer ones field by
// field, each reading into the padding after the line's end.
TEST(SymbolFormats, FieldsOfLinesOfEveryLengthAroundTheMask) {
    std::uint32_t seed = 3;
    for (std::size_t length = 0; length <= 80; ++length)
        for (int trial = 0; trial < 40; ++trial) {
            std::string line;
            for (std::size_t i = 0; i < length; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t r = (seed >> 16) % 8;
                line += r < 2 ? ' ' : r == 2 ? '\t' : static_cast<char>('a' + r);
            }
            // Padding as TLineReader gives it, of bytes that are not white space, and spaces.
            for (const char pad : {'x', ' '}) {
                const std::string padded = line + std::string(16, pad);
                const std::string_view view(padded.data(), line.size());
                std::vector<std::string_view> want;
                for (std::size_t i = 0; i < line.size();) {
                    if (line[i] == ' ' || line[i] == '\t') {
                        ++i;
                        continue;
                    }
                    std::size_t end = i;
                    while (end < line.size() && line[end] != ' ' && line[end] != '\t')
                        ++end;
                    want.push_back(view.substr(i, end - i));
                    i = end;
                }
                std::array<std::string_view, 4> fields;
                const std::size_t n = symbol_lines::SplitFields(view, fields);
                SCOPED_TRACE("\"" + line + "\"");
                ASSERT_EQ(n, std::min<std::size_t>(want.size(), fields.size()));
                for (std::size_t f = 0; f < n; ++f) {
                    EXPECT_EQ(fields[f], want[f]) << f;
                    EXPECT_EQ(fields[f].data(), want[f].data()) << f;
                }
            }
        }
}

TEST(SymbolFormats, EachFormatOfTheSampleGivesTheFunctionsOfSampleCod) {
    const tPairs expected = Sorted(SampleCodRows());
    const std::pair<const char*, tSymbolFormat> files[] = {
        {"sample.sym", tSymbolFormat::Pj64}, {"symbol_addrs.txt", tSymbolFormat::Splat},
        {"sample.nm", tSymbolFormat::Nm},    {"sample.map", tSymbolFormat::Map},
        {"sample.cod", tSymbolFormat::Cod},
    };
    for (const auto& [file, format] : files) {
        SCOPED_TRACE(file);
        const std::string text = ReadFileBytes(SampleDir() + "/" + file);
        EXPECT_EQ(DetectSymbolFormat(text), format);
        const tSymbolsRead read = ReadSymbolsFile(SampleDir() + "/" + file);
        EXPECT_EQ(read.Format, format);
        EXPECT_TRUE(read.Messages.empty());
        EXPECT_EQ(Sorted(read.Rows), expected);
        // The sample is linked without load addresses: no segments.
        EXPECT_TRUE(read.Segments.empty());
    }
}

TEST(SymbolFormats, MapSegmentsOfTheSampleLinkedIntoRomSegments) {
    const std::string text = ReadFileBytes(SampleDir() + "/sample-segments.map");
    EXPECT_EQ(DetectSymbolFormat(text), tSymbolFormat::Map);
    const tSymbolsRead read = Read(text, tSymbolFormat::Map);
    EXPECT_TRUE(read.Messages.empty());
    // The empty data segment and the bss segment are left out.
    const std::vector<tMapSegment> segments = {{".boot", 0x40, 0x80000100, 0x3C},
                                               {".main_segment_code", 0x1000, 0x80000400, 0x120}};
    EXPECT_EQ(read.Segments, segments);
    const tPairs rows = {{"0x80000100", "GameMain"},   {"0x80000400", "ReadCounter"},
                         {"0x80000410", "WriteState"}, {"0x8000042C", "Mix"},
                         {"0x80000448", "Step"},       {"0x80000490", "TailStep"},
                         {"0x80000498", "Unused"},     {"0x800004A4", "Loop"}};
    EXPECT_EQ(read.Rows, InTableOrder(rows));
}

struct tEdgeCase {
    const char* File;
    tSymbolFormat Format;
    tPairs Rows;
    std::vector<std::string> InvalidLines;
};

const tEdgeCase EdgeCases[] = {
    {"edge.sym",
     tSymbolFormat::Pj64,
     {{"0x80009C10", "ReadMainFS"},
      {"0x80000400", "Boot"},
      {"0x80000410", ".L_local"},
      {"0x800004A0", "Name$With?Chars"},
      {"0x80000600", "WideAddress"}},
     {"80000700,code,", "80000800,code", "80000900,func,NotAType", "zz000000,code,BadAddress",
      "garbage"}},
    {"edge_symbol_addrs.txt",
     tSymbolFormat::Splat,
     {{"0x8005E990", "osCreateThread"},
      {"0x8005EA00", "osStartThread"},
      {"0x80000400", "Decimal"},
      {"0x80000410", "NoComment"},
      {"0x80000420", "EmptyComment"},
      {"0x80000430", "NoType"},
      {"0x80000440", ".L_local"},
      {"0x80000450", "name$dollar?q"},
      {"0x80000490", "Wide"},
      {"0x800004A0", "Spaced"}},
     {"missing_semicolon = 0x800004B0 // type:func", "bad name = 0x800004C0;",
      "bad_value = 0x80zz;", "trailing = 0x800004D0; junk"}},
    {"edge.nm",
     tSymbolFormat::Nm,
     {{"0x80000400", "GameMain"},
      {"0x80000440", "local_static"},
      {"0x80000450", "$dollar.name?"},
      {"0x80000460", "WithSize"},
      {"0x80000490", "operator new(unsigned int)"}},
     {"8000047 T SevenDigits", "80000480 T", "garbage line here"}},
    {"edge.map",
     tSymbolFormat::Map,
     {{"0x80000400", "Boot"},
      {"0x80000420", "Boot$Second"},
      {"0x80000450", "main"},
      {"0x80000470", ".L_asm_label"},
      {"0x800004A0", "a_function_with_a_long_name"},
      {"0x800004D0", "osCreateThread"},
      {"0x80000670", "Plain"}},
     {"                0x0000000080000530                0x8000zz00",
      "                0x8000zz00                Broken",
      "                0x0000000080000540                two words",
      "                0x0000000080000550"}},
};

TEST(SymbolFormats, EdgeCasesUnderEveryLineEnd) {
    for (const tEdgeCase& c : EdgeCases) {
        const std::string lf = ReadFileBytes(FormatsDir() + "/" + c.File);
        for (const char* end : {"\n", "\r\n", "\r"}) {
            SCOPED_TRACE(std::string(c.File) + (end[0] == '\n' ? " LF" : end[1] ? " CRLF" : " CR"));
            const std::string text = WithLineEnds(lf, end);
            EXPECT_EQ(DetectSymbolFormat(text), c.Format);
            const tSymbolsRead read = Read(text, c.Format);
            EXPECT_EQ(read.Rows, InTableOrder(c.Rows));
            EXPECT_EQ(read.Messages, Invalid(c.InvalidLines));
        }
    }
}

TEST(SymbolFormats, MapSegmentsOfWrappedAndPlainOutputSections) {
    const tSymbolsRead read = Read(ReadFileBytes(FormatsDir() + "/edge.map"), tSymbolFormat::Map);
    const std::vector<tMapSegment> segments = {
        {"..boot", 0x1000, 0x80000400, 0x50},
        {".main_segment_with_a_long_name", 0x1050, 0x80000450, 0x120}};
    EXPECT_EQ(read.Segments, segments);
}

TEST(SymbolFormats, MixedLineEndsAndCtrlZ) {
    const tSymbolsRead pj64 = Read("80000400,code,A\r\n80000404,code,B\r80000408,code,C\n\x1A"
                                   "8000040C,code,D\n",
                                   tSymbolFormat::Pj64);
    EXPECT_EQ(pj64.Rows,
              InTableOrder({{"0x80000400", "A"}, {"0x80000404", "B"}, {"0x80000408", "C"}}));
    EXPECT_TRUE(pj64.Messages.empty());
    // LF CR is two line ends: a blank line between, skipped.
    const tSymbolsRead splat = Read("a = 1;\n\rb = 2;", tSymbolFormat::Splat);
    EXPECT_EQ(splat.Rows, InTableOrder({{"0x00000001", "a"}, {"0x00000002", "b"}}));
    EXPECT_TRUE(splat.Messages.empty());
}

// Read from memory, .cod keeps the rules of the file reader: the same rows and the same messages.
TEST(SymbolFormats, CodInMemoryReadsAsTheFileReader) {
    const std::string texts[] = {
        "0x80246000,InitGame\r\n0X80000400,Boot\r$80001000,Idle\n",
        "80246000,InitGame\r\n\r\n0x80246000\r\n0x1,a,b\n\x1A"
        "0x2,after",
        "",
        "\n\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TTempDir dir;
        TSortedRowList table;
        TRecordingMessenger messenger;
        ReadSymbolFile(dir.Write("t.cod", text), table, messenger);
        const tSymbolsRead read = Read(text, tSymbolFormat::Cod);
        EXPECT_EQ(Sorted(read.Rows), Sorted(RowPairs(table)));
        EXPECT_EQ(read.Messages, messenger.Messages);
    }
}

TEST(SymbolFormats, Detection) {
    const std::pair<std::string, tSymbolFormat> cases[] = {
        {"ffffffff80000400 T GameMain\n", tSymbolFormat::Nm},
        {"80000400 t local\n", tSymbolFormat::Nm},
        {"         U undefined\n80000400 T f\n", tSymbolFormat::Nm},
        {"\nsample.o:\n80000400 T f\n", tSymbolFormat::Nm},
        {"80000400 T\n", tSymbolFormat::Cod},
        {"DEADBEEF = 0x80000400; // type:func\n", tSymbolFormat::Splat},
        {"80000400,code,a:\n", tSymbolFormat::Pj64},
        {"8000040 T GameMain\n", tSymbolFormat::Cod},
        {"// comment\n\n   \nosCreateThread = 0x8005e990; // type:func\n", tSymbolFormat::Splat},
        {"a = 12;\n", tSymbolFormat::Splat},
        {"a = 12\n", tSymbolFormat::Cod},
        {"80009C10,code,ReadMainFS,Reads. A0=1\n", tSymbolFormat::Pj64},
        {"0x80009C10,u16,value\n", tSymbolFormat::Pj64},
        {"0x80009C10,function,ReadMainFS\n", tSymbolFormat::Cod},
        {"0x80009C10,ReadMainFS\n", tSymbolFormat::Cod},
        {"", tSymbolFormat::Cod},
        {"\x1A"
         "80000400,code,A\n",
         tSymbolFormat::Cod},
        {"0x1,a\nMemory Configuration\n", tSymbolFormat::Map},
        {"junk\r\nLinker script and memory map\r\n", tSymbolFormat::Map},
        {"Linker script and memory map, or not\n", tSymbolFormat::Cod},
        // A heading is a line of its own, blanks after it allowed, wherever it comes; not after
        // a Ctrl-Z, which ends the input, and not within a line.
        {"0x1,a\nMemory Configuration \t\r0x2,b\n", tSymbolFormat::Map},
        {"0x1,a\rLinker script and memory map", tSymbolFormat::Map},
        {"0x1,a\nMemory Configuration\x1A", tSymbolFormat::Map},
        {"0x1,a\n\x1AMemory Configuration\n", tSymbolFormat::Cod},
        {"0x1,a\nLinker\x1Ascript and memory map\n", tSymbolFormat::Cod},
        {"0x1,a\n Memory Configuration\n", tSymbolFormat::Cod},
        {"0x1,a\nthe Memory Configuration\nMemory Configurations\n", tSymbolFormat::Cod},
        {"80000400,code,A\nMemory Configuration\n", tSymbolFormat::Map},
    };
    for (const auto& [text, format] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DetectSymbolFormat(text), format);
    }
}

// A number that does not fit 32 bits is an invalid line in every format, never cut to its low
// bits; an address may be sign-extended to 64 bits, as 64-bit tools write one with its top bit
// set. Such a line still tells its format.
TEST(SymbolFormats, NumbersBeyond32BitsAreInvalidLines) {
    struct tCase {
        tSymbolFormat Format;
        std::string Line;
        std::string Row; // the row's offset text, or "" for an invalid line
    };
    const tCase cases[] = {
        {tSymbolFormat::Splat, "big = 99999999999999999999; // type:func", ""},
        {tSymbolFormat::Splat, "big = 18446744073709551616; // type:func", ""},
        {tSymbolFormat::Splat, "big = 4294967296; // type:func", ""},
        {tSymbolFormat::Splat, "top = 4294967295; // type:func", "0xFFFFFFFF"},
        {tSymbolFormat::Splat, "wide = 18446744071562067968; // type:func", "0x80000000"},
        {tSymbolFormat::Splat, "big = 18446744069414584320; // type:func", ""},
        {tSymbolFormat::Splat, "big = 0x123456789ABCDEF01; // type:func", ""},
        {tSymbolFormat::Splat, "big = 0x100000000; // type:func", ""},
        {tSymbolFormat::Splat, "zeros = 0x00000000000000080000400; // type:func", "0x80000400"},
        {tSymbolFormat::Splat, "wide = 0xFFFFFFFF80000490; // type:func", "0x80000490"},
        {tSymbolFormat::Splat, "big = 0xFFFFFFFF00000490; // type:func", ""},
        {tSymbolFormat::Splat, "big = 0x1FFFFFFFF80000490; // type:func", ""},
        {tSymbolFormat::Splat, "f = 0x80000400; // type:func rom:0x100000000", ""},
        {tSymbolFormat::Splat, "f = 0x80000400; // type:func rom:0xFFFFFFFF80001000", ""},
        {tSymbolFormat::Splat, "f = 0x80000400; // type:func size:99999999999", ""},
        {tSymbolFormat::Splat, "f = 0x80000400; // type:func size:0x0000000000010 rom:0x1000",
         "0x80000400"},
        {tSymbolFormat::Splat, "d = 0x180000000; // type:data", ""},
        {tSymbolFormat::Pj64, "180000404,code,X", ""},
        {tSymbolFormat::Pj64, "0x180000404,code,X", ""},
        {tSymbolFormat::Pj64, "0080000404,code,X", "0x80000404"},
        {tSymbolFormat::Pj64, "ffffffff80000600,code,X", "0x80000600"},
        {tSymbolFormat::Pj64, "fffffffe80000600,code,X", ""},
        {tSymbolFormat::Pj64, "ffffffff00000600,code,X", ""},
        {tSymbolFormat::Pj64, "180000404,data,X", ""},
        {tSymbolFormat::Nm, "0000000180000400 T f", ""},
        {tSymbolFormat::Nm, "ffffffff00000400 T f", ""},
        {tSymbolFormat::Nm, "ffffffff80000400 T f", "0x80000400"},
        {tSymbolFormat::Nm, "0000000080000400 T f", "0x80000400"},
        {tSymbolFormat::Nm, "0000000080000400 0000000100000000 T f", ""},
        {tSymbolFormat::Nm, "0000000080000400 0000000000000010 T f", "0x80000400"},
        {tSymbolFormat::Map, "                0x0000000180000400                f", ""},
        {tSymbolFormat::Map, "                0x123456789ABCDEF01                f", ""},
        {tSymbolFormat::Map, "                0xffffffff80000400                f", "0x80000400"},
        {tSymbolFormat::Map, " .text          0x0000000180000400       0x10 f.o", ""},
        {tSymbolFormat::Map, " .text          0x0000000080000400 0x100000000 f.o", ""},
    };
    // A map's lines stand in its memory map, under a .text input section.
    const std::string mapStart = "Linker script and memory map\n\n.main           0x80000400"
                                 "       0x20\n .text          0x80000400       0x20 a.o\n";
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const std::string text = (c.Format == tSymbolFormat::Map ? mapStart : "") + c.Line + "\n";
        EXPECT_EQ(DetectSymbolFormat(text), c.Format);
        const tSymbolsRead read = Read(text, c.Format);
        if (c.Row.empty()) {
            EXPECT_TRUE(read.Rows.empty());
            EXPECT_EQ(read.Messages, Invalid({c.Line}));
        } else {
            ASSERT_EQ(read.Rows.size(), 1u);
            EXPECT_EQ(read.Rows[0].first, c.Row);
            EXPECT_TRUE(read.Messages.empty());
        }
    }
}

// Only the first block is looked at: a heading past it does not make a map, but a map's own
// first lines, the headings that GNU ld writes before its memory configuration, do.
TEST(SymbolFormats, DetectionFromTheFirstBlock) {
    const std::string line = "0x80000400,f\n", heading = "Memory Configuration\n";
    std::string lines; // a heading after them ends just within the block
    while (lines.size() + line.size() + heading.size() <= DetectionBlockSize)
        lines += line;
    const std::string discarded = " .text.gone     0x00000000       0x10 gone.o\n";
    std::string sections;
    while (sections.size() < DetectionBlockSize)
        sections += discarded;
    const std::pair<std::string, tSymbolFormat> cases[] = {
        {lines + heading, tSymbolFormat::Map},
        {lines + line + heading, tSymbolFormat::Cod},
        {"\nDiscarded input sections\n\n" + sections + "Memory Configuration\n",
         tSymbolFormat::Map},
        {"Archive member included to satisfy reference by file (symbol)\n\n" + sections,
         tSymbolFormat::Map},
        {"Allocating common symbols \r\n", tSymbolFormat::Map},
        {sections + "Linker script and memory map\n", tSymbolFormat::Cod},
        {"Discarded input sections, and more\n", tSymbolFormat::Cod},
    };
    TTempDir dir;
    for (const auto& [text, format] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(DetectSymbolFormat(text), format);
        TInputFile file(dir.Write("detect.txt", text));
        EXPECT_EQ(DetectSymbolFormat(file), format);
    }
}

// A map without its memory-map heading is read from the start.
TEST(SymbolFormats, MapWithoutTheHeadingIsReadWhole) {
    const tSymbolsRead read = Read(" .text.f        0x80000400       0x10 f.o\n"
                                   "                0x80000400                f\n",
                                   tSymbolFormat::Map);
    EXPECT_EQ(read.Rows, (tPairs{{"0x80000400", "f"}}));
}

std::vector<tNamedAddress> NamedAddresses(const tPairs& rows) {
    std::vector<tNamedAddress> out;
    for (const auto& [caption, name] : rows)
        out.push_back(
            {static_cast<std::uint32_t>(std::stoul(caption.substr(2), nullptr, 16)), name});
    return out;
}

TEST(SymbolFormats, RoundTripsThroughTheWriters) {
    const tPairs cod = SampleCodRows();
    const std::vector<tNamedAddress> symbols = NamedAddresses(cod);
    const tSymbolsRead pj64 = Read(FormatPj64Symbols(symbols), tSymbolFormat::Pj64);
    EXPECT_EQ(pj64.Rows, cod);
    EXPECT_TRUE(pj64.Messages.empty());
    const tSymbolsRead splat = Read(FormatSplatSymbols(symbols), tSymbolFormat::Splat);
    EXPECT_EQ(splat.Rows, cod);
    EXPECT_TRUE(splat.Messages.empty());

    const std::vector<tNamedAddress> odd = {{0x00000001, "a b"}, {0xFFFFFFFF, "$x.y?z"}};
    EXPECT_EQ(FormatPj64Symbols(odd), "00000001,code,a b\nFFFFFFFF,code,$x.y?z\n");
    EXPECT_EQ(DetectSymbolFormat(FormatPj64Symbols(odd)), tSymbolFormat::Pj64);
    EXPECT_EQ(FormatSplatSymbols({{{0x8005E990, "osCreateThread"}}}),
              "osCreateThread = 0x8005E990; // type:func\n");
    EXPECT_EQ(FormatPj64Symbols({}), "");
}

TEST(SymbolFormats, RowsTheTargetCannotHoldFailNamingTheRow) {
    const std::pair<tSymbolFormat, std::string> failures[] = {
        {tSymbolFormat::Pj64, "a,b"},   {tSymbolFormat::Pj64, ""},
        {tSymbolFormat::Pj64, "a\rb"},  {tSymbolFormat::Pj64, "a\nb"},
        {tSymbolFormat::Pj64, "a\x1A"}, {tSymbolFormat::Splat, "a b"},
        {tSymbolFormat::Splat, "a\tb"}, {tSymbolFormat::Splat, "a=b"},
        {tSymbolFormat::Splat, "//a"},  {tSymbolFormat::Splat, ""},
        {tSymbolFormat::Splat, "a\n"},  {tSymbolFormat::Cod, "a\r\n"},
        {tSymbolFormat::Cod, "\x1A"},
    };
    for (const auto& [format, name] : failures) {
        SCOPED_TRACE(std::string(SymbolFormatName(format)) + " " + name);
        const std::vector<tNamedAddress> rows = {{0x80000400, "Fine"}, {0x8000ABCD, name}};
        EXPECT_THROW(CheckWritable(format, rows), TCommandError);
        if (format == tSymbolFormat::Cod)
            continue;
        try {
            format == tSymbolFormat::Pj64 ? FormatPj64Symbols(rows) : FormatSplatSymbols(rows);
            ADD_FAILURE() << "written";
        } catch (const TCommandError& e) {
            EXPECT_NE(std::string(e.what()).find("row 2, 0x8000ABCD"), std::string::npos)
                << e.what();
        }
    }
    try {
        FormatPj64Symbols({{{0x80000400, "a,b"}}});
    } catch (const TCommandError& e) {
        EXPECT_STREQ(e.what(), "Cannot write row 1, 0x80000400 \"a,b\", as a Project64 symbol "
                               "file: its name holds a comma");
    }
    // What each can hold.
    EXPECT_NO_THROW(CheckWritable(tSymbolFormat::Cod, {{{1, "a,b c=d"}, {2, ""}}}));
    EXPECT_NO_THROW(CheckWritable(tSymbolFormat::Splat, {{{1, "a,b;$.?"}}}));
    EXPECT_THROW(CheckWritable(tSymbolFormat::Nm, {}), TCommandError);
    EXPECT_THROW(CheckWritable(tSymbolFormat::Map, {}), TCommandError);
}

TEST(SymbolFormats, NamesAndTitles) {
    for (tSymbolFormat f : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                            tSymbolFormat::Nm, tSymbolFormat::Map})
        EXPECT_EQ(SymbolFormatFromName(SymbolFormatName(f)), f);
    EXPECT_EQ(SymbolFormatFromName("sym"), std::nullopt);
    EXPECT_EQ(SymbolFormatTitle(tSymbolFormat::Pj64), "Project64");
    EXPECT_EQ(SymbolFormatTitle(tSymbolFormat::Map), "GNU ld map");
}

TEST(SymbolFormats, FilesThatCannotBeRead) {
    TTempDir dir;
    TRecordingMessenger messenger;
    TSortedRowList table;
    EXPECT_THROW(ReadSymbolsFile(dir.Path().string()), TFileError);
    EXPECT_THROW(
        ReadFormattedSymbolFile(dir.File("missing.sym"), tSymbolFormat::Pj64, table, messenger),
        TFileError);
    // A file larger than one read block, read whole.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "80000400,code,function_with_a_name_" + std::to_string(i) + "\n";
    const tSymbolsRead read = ReadSymbolsFile(dir.Write("big.sym", big));
    EXPECT_EQ(read.Format, tSymbolFormat::Pj64);
    ASSERT_EQ(read.Rows.size(), 20000u);
    EXPECT_EQ(read.Rows.back().second, "function_with_a_name_19999");
    EXPECT_TRUE(read.Messages.empty());
}

} // namespace

namespace {

// Files are read in blocks: every line end, a CR LF above all, and every wrapped map name must
// read the same wherever a block ends. Shifting the text by each count of bytes up to the
// length of a record puts a block's end at every place in a record.
struct tRecords {
    std::string Text;
    tPairs Rows; // in file order
    std::vector<tMapSegment> Segments;
};

tRecords Records(tSymbolFormat format, int count) {
    tRecords out;
    std::string& text = out.Text;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t value = 0x80000400u + 16u * static_cast<unsigned>(i);
        char address[9];
        std::snprintf(address, sizeof address, "%08X", value);
        const std::string name = "function_" + std::to_string(i);
        out.Rows.emplace_back(std::string("0x") + address, name);
        if (format == tSymbolFormat::Map)
            out.Segments.push_back({".segment_" + std::to_string(i), 0x1000, value, 0x10});
        switch (format) {
        case tSymbolFormat::Pj64:
            text += std::string(address) + ",code," + name + "\r\n";
            break;
        case tSymbolFormat::Splat:
            text += name + " = 0x" + address + "; // type:func size:0x10\r\n";
            break;
        case tSymbolFormat::Nm:
            text += std::string("ffffffff") + address + " T " + name + "\r\n";
            break;
        case tSymbolFormat::Map:
            text += ".segment_" + std::to_string(i) + "\r\n                0x" + address +
                    "       0x10 load address 0x00001000\r\n .text." + name +
                    "\r\n                0x" + address + "       0x10 f.o\r\n                0x" +
                    address + "                " + name + "\r\n";
            break;
        case tSymbolFormat::Cod:
        case tSymbolFormat::Elf:
            text += std::string("0x") + address + "," + name + "\r\n";
            break;
        }
    }
    return out;
}

} // namespace

TEST(SymbolFormats, FilesReadInBlocksAsInMemoryWhereverABlockEnds) {
    TTempDir dir;
    for (tSymbolFormat format : {tSymbolFormat::Pj64, tSymbolFormat::Splat, tSymbolFormat::Nm,
                                 tSymbolFormat::Map, tSymbolFormat::Cod}) {
        const int count = format == tSymbolFormat::Map ? 500 : 3000;
        const tRecords records = Records(format, count);
        const std::size_t record = records.Text.find('\n') + 1;
        const tPairs rows = InTableOrder(records.Rows);
        for (std::size_t shift = 0; shift <= (format == tSymbolFormat::Map ? 170 : record);
             ++shift) {
            SCOPED_TRACE(std::string(SymbolFormatName(format)) + " shifted " +
                         std::to_string(shift));
            // A comment first, as long as the shift: passed over in telling the format, and
            // reported whole as invalid (but in a map, before its heading).
            const std::string comment = "//" + std::string(shift, '#');
            const std::string text =
                comment + "\r\n" +
                (format == tSymbolFormat::Map ? "Linker script and memory map\r\n" : "") +
                records.Text;
            std::vector<std::string> messages;
            if (format != tSymbolFormat::Splat && format != tSymbolFormat::Map)
                messages.push_back(std::string(InvalidSymbolPrefix) + comment);
            const tSymbolsRead memory = Read(text, format);
            ASSERT_EQ(memory.Rows, rows);
            ASSERT_EQ(memory.Messages, messages);
            ASSERT_EQ(memory.Segments, records.Segments);

            const tSymbolsRead read = ReadSymbolsFile(dir.Write("shifted.txt", text));
            ASSERT_EQ(read.Format, format);
            ASSERT_EQ(read.Rows, rows);
            ASSERT_EQ(read.Messages, messages);
            ASSERT_EQ(read.Segments, records.Segments);
        }
    }
}

TEST(SymbolFormats, ALineLongerThanABlockAndAMapHeadingFarIn) {
    TTempDir dir;
    const std::string longName(300000, 'n');
    const std::string pj64 = "80000400,code," + longName + "\r\n80000404,code,b";
    const tSymbolsRead read = ReadSymbolsFile(dir.Write("long.sym", pj64));
    EXPECT_EQ(read.Rows, (tPairs{{"0x80000400", longName}, {"0x80000404", "b"}}));
    EXPECT_TRUE(read.Messages.empty());

    // The discarded sections before the heading give no rows and no messages, however long. Its
    // first line, the heading of the discarded sections, tells the format.
    std::string map = "\nDiscarded input sections\n\n";
    for (int i = 0; i < 5000; ++i)
        map += " .text.gone_" + std::to_string(i) + "\n                0x0000000080000000" +
               "                gone\n                0x8000zz00                bad\n";
    map += "\nLinker script and memory map\n\n .text.f        0x80000400       0x10 f.o\n"
           "                0x80000400                f\n";
    const tSymbolsRead late = ReadSymbolsFile(dir.Write("late.map", map));
    EXPECT_EQ(late.Format, tSymbolFormat::Map);
    EXPECT_EQ(late.Rows, (tPairs{{"0x80000400", "f"}}));
    EXPECT_TRUE(late.Messages.empty());
}
