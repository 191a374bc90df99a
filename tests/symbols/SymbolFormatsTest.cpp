#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "io/Errors.h"
#include "support/TestSupport.h"
#include "symbols/SymbolFormats.h"
#include "symbols/SymbolLines.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

std::string FormatsDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/formats";
}

tPairs Pairs(const std::vector<tRow>& rows) {
    tPairs out;
    for (const tRow& r : rows)
        out.emplace_back(r.Caption, r.Detail);
    return out;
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

struct tRead {
    tFormattedSymbols Symbols;
    std::vector<std::string> Messages;
};

tRead Read(std::string_view text, tSymbolFormat format) {
    TRecordingMessenger messenger;
    tFormattedSymbols symbols = ReadFormattedSymbols(text, format, messenger);
    return {std::move(symbols), messenger.Messages};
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

TEST(SymbolFormats, EachFormatOfTheSampleGivesTheFunctionsOfSampleCod) {
    const tPairs expected = Sorted(SampleCodRows());
    const std::pair<const char*, tSymbolFormat> files[] = {
        {"sample.sym", tSymbolFormat::Pj64}, {"symbol_addrs.txt", tSymbolFormat::Splat},
        {"sample.nm", tSymbolFormat::Nm},    {"sample.map", tSymbolFormat::Map},
        {"sample.cod", tSymbolFormat::Cod},
    };
    for (const auto& [file, format] : files) {
        SCOPED_TRACE(file);
        const std::string text = ReadSymbolText(SampleDir() + "/" + file);
        EXPECT_EQ(DetectSymbolFormat(text), format);
        TRecordingMessenger messenger;
        const tFormattedSymbols read =
            ReadFormattedSymbolFile(SampleDir() + "/" + file, std::nullopt, messenger);
        EXPECT_EQ(read.Format, format);
        EXPECT_TRUE(messenger.Messages.empty());
        EXPECT_EQ(Sorted(Pairs(read.Rows)), expected);
        // The sample is linked without load addresses: no segments.
        EXPECT_TRUE(read.Segments.empty());
    }
}

TEST(SymbolFormats, MapSegmentsOfTheSampleLinkedIntoRomSegments) {
    const std::string text = ReadSymbolText(SampleDir() + "/sample-segments.map");
    EXPECT_EQ(DetectSymbolFormat(text), tSymbolFormat::Map);
    const tRead read = Read(text, tSymbolFormat::Map);
    EXPECT_TRUE(read.Messages.empty());
    // The empty data segment and the bss segment are left out.
    const std::vector<tMapSegment> segments = {{".boot", 0x40, 0x80000100, 0x3C},
                                               {".main_segment_code", 0x1000, 0x80000400, 0x120}};
    EXPECT_EQ(read.Symbols.Segments, segments);
    const tPairs rows = {{"0x80000100", "GameMain"},   {"0x80000400", "ReadCounter"},
                         {"0x80000410", "WriteState"}, {"0x8000042C", "Mix"},
                         {"0x80000448", "Step"},       {"0x80000490", "TailStep"},
                         {"0x80000498", "Unused"},     {"0x800004A4", "Loop"}};
    EXPECT_EQ(Pairs(read.Symbols.Rows), rows);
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
            const tRead read = Read(text, c.Format);
            EXPECT_EQ(Pairs(read.Symbols.Rows), c.Rows);
            EXPECT_EQ(read.Messages, Invalid(c.InvalidLines));
        }
    }
}

TEST(SymbolFormats, MapSegmentsOfWrappedAndPlainOutputSections) {
    const tRead read = Read(ReadFileBytes(FormatsDir() + "/edge.map"), tSymbolFormat::Map);
    const std::vector<tMapSegment> segments = {
        {"..boot", 0x1000, 0x80000400, 0x50},
        {".main_segment_with_a_long_name", 0x1050, 0x80000450, 0x120}};
    EXPECT_EQ(read.Symbols.Segments, segments);
}

TEST(SymbolFormats, MixedLineEndsAndCtrlZ) {
    const tRead pj64 = Read("80000400,code,A\r\n80000404,code,B\r80000408,code,C\n\x1A"
                            "8000040C,code,D\n",
                            tSymbolFormat::Pj64);
    EXPECT_EQ(Pairs(pj64.Symbols.Rows),
              (tPairs{{"0x80000400", "A"}, {"0x80000404", "B"}, {"0x80000408", "C"}}));
    EXPECT_TRUE(pj64.Messages.empty());
    // LF CR is two line ends: a blank line between, skipped.
    const tRead splat = Read("a = 1;\n\rb = 2;", tSymbolFormat::Splat);
    EXPECT_EQ(Pairs(splat.Symbols.Rows), (tPairs{{"0x00000001", "a"}, {"0x00000002", "b"}}));
    EXPECT_TRUE(splat.Messages.empty());
}

// In memory, .cod keeps the rules of the file reader: the same rows (in file order rather than
// table order) and the same messages.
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
        const tRead read = Read(text, tSymbolFormat::Cod);
        EXPECT_EQ(Sorted(Pairs(read.Symbols.Rows)), Sorted(RowPairs(table)));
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

// A map without its memory-map heading is read from the start.
TEST(SymbolFormats, MapWithoutTheHeadingIsReadWhole) {
    const tRead read = Read(" .text.f        0x80000400       0x10 f.o\n"
                            "                0x80000400                f\n",
                            tSymbolFormat::Map);
    EXPECT_EQ(Pairs(read.Symbols.Rows), (tPairs{{"0x80000400", "f"}}));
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
    const tRead pj64 = Read(FormatPj64Symbols(symbols), tSymbolFormat::Pj64);
    EXPECT_EQ(Pairs(pj64.Symbols.Rows), cod);
    EXPECT_TRUE(pj64.Messages.empty());
    const tRead splat = Read(FormatSplatSymbols(symbols), tSymbolFormat::Splat);
    EXPECT_EQ(Pairs(splat.Symbols.Rows), cod);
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
    EXPECT_THROW(ReadFormattedSymbolFile(dir.Path().string(), std::nullopt, messenger), TFileError);
    EXPECT_THROW(ReadSymbolText(dir.File("missing.sym")), TFileError);
    // A file larger than one read block, read whole.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "80000400,code,function_with_a_name_" + std::to_string(i) + "\n";
    const tFormattedSymbols read =
        ReadFormattedSymbolFile(dir.Write("big.sym", big), std::nullopt, messenger);
    EXPECT_EQ(read.Format, tSymbolFormat::Pj64);
    ASSERT_EQ(read.Rows.size(), 20000u);
    EXPECT_EQ(read.Rows.back().Detail, "function_with_a_name_19999");
    EXPECT_TRUE(messenger.Messages.empty());
}

} // namespace

namespace {

// Files are read in blocks: every line end, a CR LF above all, and every wrapped map name must
// read the same wherever a block ends. Shifting the text by each count of bytes up to the
// length of a record puts a block's end at every place in a record.
std::string Records(tSymbolFormat format, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char address[9];
        std::snprintf(address, sizeof address, "%08X",
                      0x80000400u + 16u * static_cast<unsigned>(i));
        const std::string name = "function_" + std::to_string(i);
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
    return text;
}

} // namespace

TEST(SymbolFormats, FilesReadInBlocksAsInMemoryWhereverABlockEnds) {
    TTempDir dir;
    for (tSymbolFormat format : {tSymbolFormat::Pj64, tSymbolFormat::Splat, tSymbolFormat::Nm,
                                 tSymbolFormat::Map, tSymbolFormat::Cod}) {
        const int count = format == tSymbolFormat::Map ? 500 : 3000;
        const std::string records = Records(format, count);
        const std::size_t record = records.find('\n') + 1;
        for (std::size_t shift = 0; shift <= (format == tSymbolFormat::Map ? 170 : record);
             ++shift) {
            SCOPED_TRACE(std::string(SymbolFormatName(format)) + " shifted " +
                         std::to_string(shift));
            // A comment first, as long as the shift: passed over in telling the format, and
            // reported whole as invalid (but in a map, before its heading).
            const std::string text =
                "//" + std::string(shift, '#') + "\r\n" +
                (format == tSymbolFormat::Map ? "Linker script and memory map\r\n" : "") + records;
            const std::string path = dir.Write("shifted.txt", text);
            const tRead memory = Read(text, format);
            ASSERT_EQ(memory.Symbols.Rows.size(), static_cast<std::size_t>(count));

            TRecordingMessenger messenger;
            const tFormattedSymbols file = ReadFormattedSymbolFile(path, format, messenger);
            ASSERT_EQ(Pairs(file.Rows), Pairs(memory.Symbols.Rows));
            ASSERT_EQ(messenger.Messages, memory.Messages);
            ASSERT_EQ(file.Segments, memory.Symbols.Segments);

            TSortedRowList table;
            TRecordingMessenger tableMessenger;
            const tFormattedSymbolFile read =
                ReadFormattedSymbolFile(path, std::nullopt, table, tableMessenger);
            ASSERT_EQ(read.Format, format);
            ASSERT_EQ(Sorted(RowPairs(table)), Sorted(Pairs(memory.Symbols.Rows)));
            ASSERT_EQ(tableMessenger.Messages, memory.Messages);
            ASSERT_EQ(read.Segments, memory.Symbols.Segments);
        }
    }
}

TEST(SymbolFormats, ALineLongerThanABlockAndAMapHeadingFarIn) {
    TTempDir dir;
    const std::string longName(300000, 'n');
    const std::string pj64 = "80000400,code," + longName + "\r\n80000404,code,b";
    TRecordingMessenger messenger;
    TSortedRowList table;
    ReadFormattedSymbolFile(dir.Write("long.sym", pj64), std::nullopt, table, messenger);
    EXPECT_EQ(RowPairs(table), (tPairs{{"0x80000400", longName}, {"0x80000404", "b"}}));
    EXPECT_TRUE(messenger.Messages.empty());

    // The discarded sections before the heading give no rows and no messages, however long.
    std::string map;
    for (int i = 0; i < 5000; ++i)
        map += " .text.gone_" + std::to_string(i) + "\n                0x0000000080000000" +
               "                gone\n                0x8000zz00                bad\n";
    map += "\nLinker script and memory map\n\n .text.f        0x80000400       0x10 f.o\n"
           "                0x80000400                f\n";
    const tFormattedSymbols read =
        ReadFormattedSymbolFile(dir.Write("late.map", map), std::nullopt, messenger);
    EXPECT_EQ(read.Format, tSymbolFormat::Map);
    EXPECT_EQ(Pairs(read.Rows), (tPairs{{"0x80000400", "f"}}));
    EXPECT_TRUE(messenger.Messages.empty());
}

namespace {

// What a line, with the padding the readers give every line, is read as: kind, address, name.
std::tuple<tLineKind, std::uint32_t, std::string> ParsePadded(tSymbolFormat format,
                                                              const std::string& line, bool quick) {
    const std::string padded = line + std::string(SymbolLinePadding, '\0');
    const std::string_view view(padded.data(), line.size());
    const tParsedLine p =
        quick ? ParseSymbolLine(format, view) : ParseSymbolLineInFull(format, view);
    return {p.Kind, p.Address, std::string(p.Name)};
}

void ExpectQuickAsFull(tSymbolFormat format, const std::string& line) {
    EXPECT_EQ(ParsePadded(format, line, true), ParsePadded(format, line, false))
        << SymbolFormatName(format) << ": " << line;
}

} // namespace

// The common lines are read by a quick way, which must read every line as the full way does:
// lines of nearly the common shapes, then the common ones with bytes changed, put in or taken
// out at random.
TEST(SymbolFormats, TheQuickWayReadsEveryLineAsTheFullOne) {
    const std::pair<tSymbolFormat, std::vector<std::string>> tricky[] = {
        {tSymbolFormat::Pj64,
         {"807C401C,code,func_0_560", "807C401C,code,f", "807C401C,code,", "807C401C,code,,d",
          "807C401C,code,name,description,more", "807c401c,code,lower", "0x807C401C,code,pre",
          "807C401,code,seven", "807C401C0,code,nine", "807C4G1C,code,notHex", "807C401C,Code,case",
          "807C401C,data,gData", "807C401C,codex,f", "807C401C code f", " 807C401C,code,lead",
          "807C401C,code, spaced name ", "807C401C,code,\t"}},
        {tSymbolFormat::Splat,
         {"func_0_560 = 0x807C401C; // type:func size:0x40",
          "f = 0x807C401C;",
          "f = 0x807C401C; // type:func",
          "f = 0x807C401C; // type:funcs",
          "f = 0x807C401C; // type:func\tsize:4",
          "f = 0x807C401C; // type:data",
          "f = 0x807C401C; // size:4 type:func",
          "f = 0x807C401C; //type:func",
          "f = 0x807C401C;  // type:func",
          "f = 0x807C401C; junk",
          "f = 0x807C401C; ",
          "f = 0x807c401c; // type:func",
          "f = 0X807C401C; // type:func",
          "f = 0x807C401; // type:func",
          "f = 0x807C401C0; // type:func",
          "f = 0x807C4G1C; // type:func",
          "f =0x807C401C;",
          "f= 0x807C401C;",
          "f  = 0x807C401C;",
          "f\t= 0x807C401C;",
          "\tf = 0x807C401C;",
          " f = 0x807C401C;",
          "a=b = 0x807C401C;",
          "//f = 0x807C401C;",
          "/f = 0x807C401C;",
          "f = 0x807C401C;;",
          "f = 0x807C401C // type:func",
          "= 0x807C401C;",
          "f = 2155888640;",
          "f = 0x807C401C; // type:func // type:data"}},
        {tSymbolFormat::Nm,
         {"ffffffff807c401c T func_0_560",
          "807c401c T func",
          "807c401c t local",
          "ffffffff807c401c D gData",
          "ffffffff807c401c T",
          "ffffffff807c401c T ",
          "ffffffff807c401c T  two",
          "ffffffff807c401c  T f",
          "ffffffff807c401c\tT f",
          "ffffffff807c401c T operator new(unsigned int)  ",
          "ffffffff807c401c T f\t",
          "fffffffg807c401c T f",
          "ffffffff807c401 T f",
          "807c401 T f",
          "807c401c0 T f",
          " 807c401c T f",
          "807c401c 00000040 T withSize",
          "807c401c 00000040 t",
          "ffffffff807c401c T \xC1name",
          "807c401c U f",
          "807c401c T \t"}},
    };
    for (const auto& [format, lines] : tricky)
        for (const std::string& line : lines)
            ExpectQuickAsFull(format, line);
    // The common line of each format, changed at random.
    const std::pair<tSymbolFormat, std::string> common[] = {
        {tSymbolFormat::Pj64, "807C401C,code,func_0_560"},
        {tSymbolFormat::Splat, "func_0_560 = 0x807C401C; // type:func size:0x40"},
        {tSymbolFormat::Nm, "ffffffff807c401c T func_0_560"},
        {tSymbolFormat::Nm, "807c401c t func_0_560"},
    };
    const std::string bytes = " \t=;/,xXtTgG0aA:;\xC1";
    std::mt19937 random(5);
    for (const auto& [format, line] : common) {
        for (int i = 0; i < 20000; ++i) {
            std::string changed = line;
            for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) {
                const std::size_t at = random() % (changed.size() + 1);
                const char c = bytes[random() % bytes.size()];
                switch (random() % 4) {
                case 0:
                    changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    if (at < changed.size())
                        changed.erase(at, 1);
                    break;
                case 2:
                    changed.resize(at);
                    break;
                default:
                    if (at < changed.size())
                        changed[at] = c;
                }
            }
            ExpectQuickAsFull(format, changed);
            if (HasFailure())
                return;
        }
    }
}
