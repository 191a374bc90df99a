// The symbol file formats through callsite64-cli: search reads each of them, convert writes them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "support/TestSupport.h"
#include "symbols/SymbolFile.h"

namespace {

namespace fs = std::filesystem;

// Runs the search and convert commands of callsite64-cli on symbol files in five formats and
// checks exit code, standard output and standard error. Sample files come from the sample
// directory, while made-up inputs and outputs go into a temporary directory that each test creates
// for itself. What convert prints as cod is compared with SavedCod, which reads and writes the
// same table in-process through the symbol library, so the command line must agree with the
// library byte for byte. The later tests cover forced formats, output files, two converts at once,
// round trips, rows a target cannot hold and invalid lines.
std::string Sample(const std::string& file) {
    return SampleDir() + "/" + file;
}

// What the Save COD writer makes of a .cod file's table.
std::string SavedCod(const std::string& cod) {
    // The reader's messages go into a messenger that is not looked at here, so a caller that cares
    // about refused lines has to check them itself.
    TSortedRowList table;
    TRecordingMessenger messenger;
    ReadSymbolFile(cod, table, messenger);
    TTempDir dir;
    WriteSymbolFile(dir.File("saved.cod"), table);
    return ReadFileBytes(dir.File("saved.cod"));
}

// directory_iterator gives entries in no fixed order, so the names are sorted to be comparable
// with a literal list or with an earlier call.
std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each of the sample's symbol files, its format's name and a file name that points elsewhere.
struct tSampleFile {
    const char* File;
    const char* Format;
    const char* Misleading;
};
// The misleading names differ from each other, so all five copies can lie in one directory without
// one overwriting another.
const tSampleFile SampleFiles[] = {
    {"sample.cod", "cod", "sample.sym"},         {"sample.sym", "pj64", "x.cod"},
    {"symbol_addrs.txt", "splat", "sample.map"}, {"sample.nm", "nm", "symbol_addrs.txt"},
    {"sample.map", "map", "sample.nm"},
};

TEST(FormatsCli, EachSampleFormatGivesTheCallSitesOfSampleCod) {
    // sample.cod's rows: the objdump call sites (checked in full by the CLI's own tests), with
    // kind, address and caller.
    const tRunResult cod =
        Cli({"search", Sample("sample.z64"), Sample("sample.cod"), "--format", "wide"});
    // A fatal check, because every comparison below uses this output as its reference.
    ASSERT_EQ(cod.ExitCode, 0) << cod.Err;
    // Fixing the number of lines keeps the comparisons from passing on output that is equal but
    // empty or cut short.
    ASSERT_EQ(Lines(cod.Out).size(), 14u);
    const std::string savedCod = SavedCod(Sample("sample.cod"));
    ASSERT_EQ(Lines(savedCod, "\r\n").size(), 8u);

    TTempDir dir;
    for (const tSampleFile& f : SampleFiles) {
        SCOPED_TRACE(f.File);
        const std::string misleading = dir.Write(f.Misleading, ReadFileBytes(Sample(f.File)));
        // Each entry holds the arguments that follow the ROM: the file under its own name, the
        // file under the misleading name, and that same file with its format forced. The first two
        // must be recognised without help, and the second shows that the name does not decide. The
        // file is always way[0], and a size above 1 means the format is forced.
        const std::vector<std::vector<std::string>> ways = {
            {Sample(f.File)},
            {misleading},
            {misleading, "--symbols-format", f.Format},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(way.size() == 1 ? way[0] : std::string("forced ") + f.Format);
            std::vector<std::string> args = {"search", Sample("sample.z64")};
            args.insert(args.end(), way.begin(), way.end());
            args.insert(args.end(), {"--format", "wide"});
            const tRunResult r = Cli(args);
            EXPECT_EQ(r.ExitCode, 0);
            EXPECT_EQ(r.Err, "");
            EXPECT_EQ(r.Out, cod.Out);

            // convert names the input format with --from where search uses --symbols-format, so
            // the option is rebuilt here rather than copied from way.
            std::vector<std::string> convert = {"convert", way[0]};
            if (way.size() > 1)
                convert.insert(convert.end(), {"--from", f.Format});
            const tRunResult asCod = Cli(convert);
            EXPECT_EQ(asCod.ExitCode, 0);
            EXPECT_EQ(asCod.Err, "");
            EXPECT_EQ(asCod.Out, savedCod);
        }
    }
}

TEST(FormatsCli, AForcedFormatIsReadAsThatFormat) {
    struct tCase {
        const char* File;
        const char* Forced;
        // The text after the "callsite64-cli: file:1: " prefix, which holds the file's first line
        // as it was refused.
        std::string FirstMessage;
    };
    const tCase cases[] = {
        {"sample.sym", "cod", "Invalid Symbol : 80000400,code,GameMain"},
        {"sample.cod", "pj64", "Invalid Symbol : 0x80000400,GameMain"},
        {"sample.cod", "splat", "Invalid Symbol : 0x80000400,GameMain"},
        {"sample.nm", "pj64", "Invalid Symbol : ffffffff80000400 T GameMain"},
        {"symbol_addrs.txt", "nm",
         "Invalid Symbol : GameMain = 0x80000400; // type:func size:0x3C"},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(std::string(c.File) + " as " + c.Forced);
        const tRunResult r =
            Cli({"search", Sample("sample.z64"), Sample(c.File), "--symbols-format", c.Forced});
        // Refused lines are reported but are no failure: the exit code stays 0 even when no row is
        // left.
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Out, "");
        // at(0) throws when standard error is empty, so a missing message fails the test instead
        // of reading past the end of the vector.
        EXPECT_EQ(Lines(r.Err).at(0),
                  "callsite64-cli: " + Sample(c.File) + ":1: " + c.FirstMessage);
        // Every line of the file was refused, none read as its own format; then the warning
        // that the file gave no row.
        EXPECT_EQ(Lines(r.Err).size(), Lines(ReadFileBytes(Sample(c.File))).size() + 1);
        EXPECT_EQ(Lines(r.Err).back(), "callsite64-cli: warning: " + Sample(c.File) +
                                           " has no function rows: none of its lines is a symbol");
    }
}

TEST(FormatsCli, ConvertWritesEachTargetFormat) {
    // The pj64 and splat texts are written out by hand, so these two writers are checked against
    // fixed bytes and not against themselves. The rows are in address order, with upper-case
    // hexadecimal digits such as 8000046C.
    const std::string pj64 = "80000400,code,GameMain\n80000440,code,ReadCounter\n"
                             "80000450,code,WriteState\n8000046C,code,Mix\n80000488,code,Step\n"
                             "800004D0,code,TailStep\n800004D8,code,Unused\n800004E4,code,Loop\n";
    const std::string splat =
        "GameMain = 0x80000400; // type:func\nReadCounter = 0x80000440; // type:func\n"
        "WriteState = 0x80000450; // type:func\nMix = 0x8000046C; // type:func\n"
        "Step = 0x80000488; // type:func\nTailStep = 0x800004D0; // type:func\n"
        "Unused = 0x800004D8; // type:func\nLoop = 0x800004E4; // type:func\n";
    const std::pair<const char*, std::string> targets[] = {
        {"cod", SavedCod(Sample("sample.cod"))}, {"pj64", pj64}, {"splat", splat}};
    TTempDir dir;
    for (const auto& [to, expected] : targets) {
        SCOPED_TRACE(to);
        const tRunResult out = Cli({"convert", Sample("sample.cod"), "--to", to});
        EXPECT_EQ(out.ExitCode, 0);
        EXPECT_EQ(out.Out, expected);

        // --output replaces the file, keeping its mode, and writes nothing to standard output.
        const std::string file = dir.Write(std::string("out.") + to, "old contents\n");
        // With the common umask of 022 a new file would get 0640 only by an explicit change, its
        // default being 0644, so this mode shows whether the old one is kept.
        fs::permissions(file, fs::perms(0640));
        const tRunResult written =
            Cli({"convert", Sample("sample.cod"), "--to", to, "--output", file});
        EXPECT_EQ(written.ExitCode, 0) << written.Err;
        EXPECT_EQ(written.Out, "");
        EXPECT_EQ(ReadFileBytes(file), expected);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    }
    // Without --to the output is cod; targets[0] has to stay the cod entry for this check.
    EXPECT_EQ(Cli({"convert", Sample("sample.cod")}).Out, targets[0].second); // --to cod
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"out.cod", "out.pj64", "out.splat"}));
}

// Two converts at once onto a file with another hard link, which is rewritten in place: each
// round leaves all of one's output, never a mix of both, and both succeed.
TEST(FormatsCli, ConvertsAtOnceOntoAHardLinkedFileNeverMix) {
    // Both inputs have 300000 rows and come to the same length, about 8.9 MB, so that the two
    // writes have time to overlap. Equal length also means that a mix could have the right size,
    // which is why the contents are compared.
    TTempDir dir;
    std::string a, b;
    for (int i = 0; i < 300000; ++i) {
        char address[16];
        // Ten characters and the terminator fit the 16 bytes. Addresses rise by 4 from 0x80000000
        // to 0x80124F7C, so the rows are already in table order and the saved file can equal its
        // input byte for byte.
        std::snprintf(address, sizeof address, "0x%08X",
                      0x80000000u + 4u * static_cast<unsigned>(i));
        a.append(address).append(",a_function_").append(std::to_string(i)).append("\r\n");
        b.append(address).append(",b_function_").append(std::to_string(i)).append("\r\n");
    }
    const std::string inA = dir.Write("a.cod", a), inB = dir.Write("b.cod", b);
    const std::string target = dir.Write("c.cod", "0x1,old\r\n");
    fs::create_hard_link(target, dir.File("link.cod"));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        tRunResult one, two;
        // One convert writes through c.cod and the other through link.cod, two names of one file.
        // The thread fills one by reference, so it must be joined before one is read or goes out
        // of scope.
        std::thread first([&] { one = Cli({"convert", inA, "--output", target}); });
        two = Cli({"convert", inB, "--output", dir.File("link.cod")});
        first.join();
        EXPECT_EQ(one.ExitCode, 0) << one.Err;
        EXPECT_EQ(two.ExitCode, 0) << two.Err;
        const std::string saved = ReadFileBytes(target);
        // A plain truth check keeps megabytes of text out of the failure message, which an
        // equality check on the strings would print.
        EXPECT_TRUE(saved == a || saved == b)
            << "a mix of both outputs, " << saved.size() << " bytes";
        EXPECT_EQ(FilesIn(dir.Path()),
                  (std::vector<std::string>{"a.cod", "b.cod", "c.cod", "link.cod"}));
    }
}

TEST(FormatsCli, RoundTripsGiveTheRowsBack) {
    TTempDir dir;
    // Names that each target can hold, at the ends of the address range and at one address twice.
    const std::string odd = dir.Write("odd.cod", "0x00000000,Zero\r\n0xFFFFFFFF,Top\r\n"
                                                 "0x80001000,Gr\xFC\xDF"
                                                 "e\r\n0x80001000,Twin$.?\r\n");
    // These names go through pj64 alone: splat refuses a space, an equals sign and a leading //,
    // as the test of refused rows shows.
    const std::string oddSpaced = dir.Write("spaced.cod", "0x80000400,a b\r\n0x80000404,c=d\r\n"
                                                          "0x80000408,//e\r\n");
    struct tCase {
        const char* Name;
        std::string Cod;
        // The formats to pass through in turn, before the last convert back to cod.
        std::vector<std::string> Through;
    };
    const tCase cases[] = {
        {"sample-pj64", Sample("sample.cod"), {"pj64"}},
        {"sample-splat", Sample("sample.cod"), {"splat"}},
        {"sample-pj64-splat", Sample("sample.cod"), {"pj64", "splat"}},
        {"odd-pj64", odd, {"pj64"}},
        {"odd-splat", odd, {"splat"}},
        {"spaced-pj64", oddSpaced, {"pj64"}},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string from = c.Cod;
        for (std::size_t i = 0; i < c.Through.size(); ++i) {
            // Each step's output is the next step's input. For sample-pj64-splat the files are
            // sample-pj64-splat0 and sample-pj64-splat1, names without an extension, and no --from
            // is given.
            const std::string next = dir.File(c.Name + std::to_string(i));
            const tRunResult r = Cli({"convert", from, "--to", c.Through[i], "--output", next});
            // Stops the whole test, since the next step would otherwise read a file that was not
            // written.
            ASSERT_EQ(r.ExitCode, 0) << r.Err;
            from = next;
        }
        const tRunResult back = Cli({"convert", from});
        EXPECT_EQ(back.ExitCode, 0);
        EXPECT_EQ(back.Err, "");
        EXPECT_EQ(back.Out, SavedCod(c.Cod));
    }
}

TEST(FormatsCli, RowsTheTargetCannotHoldAreAFailureThatWritesNothing) {
    TTempDir dir;
    struct tCase {
        const char* Name;
        std::string Cod;
        const char* To;
        // A part of the expected message, searched for in standard error; some cases give just the
        // row and its address.
        std::string Message;
    };
    // The refused row comes second in the table, after one that can be written, so the empty
    // output below proves that nothing of the first row slips out. In table-order the file has
    // them the other way round, and sorting by address puts 0x80000400 first. The not-an-address
    // rows are accepted on reading and fail when they are written.
    const tCase cases[] = {
        {"comma-pj64", "0x80000400,Fine\r\n0x8000ABCD,a,b\r\n", "pj64",
         "Cannot write row 2, 0x8000ABCD \"a,b\", as a Project64 symbol file: its name holds a "
         "comma"},
        {"empty-pj64", "0x80000400,Fine\r\n0x8000ABCD,\r\n", "pj64", "row 2, 0x8000ABCD \"\""},
        {"space-splat", "0x80000400,Fine\r\n0x8000ABCD,a b\r\n", "splat", "row 2, 0x8000ABCD"},
        {"equals-splat", "0x80000400,Fine\r\n0x8000ABCD,a=b\r\n", "splat", "row 2, 0x8000ABCD"},
        {"comment-splat", "0x80000400,Fine\r\n0x8000ABCD,//a\r\n", "splat", "row 2, 0x8000ABCD"},
        {"not-an-address-pj64", "0x80000400,Fine\r\n0xZZ,Bad\r\n", "pj64",
         "Cannot write row 2, 0xZZ \"Bad\", as a Project64 symbol file: '$ZZ' is not a valid "
         "hexadecimal address"},
        {"not-an-address-splat", "0x80000400,Fine\r\n0x8000G000,Bad\r\n", "splat",
         "Cannot write row 2, 0x8000G000 \"Bad\", as a splat symbol file"},
        // The row that fails is named by its place in the table, not in the file.
        {"table-order", "0x8000ABCD,a,b\r\n0x80000400,Fine\r\n", "pj64", "row 2, 0x8000ABCD"},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string cod = dir.Write(std::string(c.Name) + ".cod", c.Cod);
        const tRunResult out = Cli({"convert", cod, "--to", c.To});
        EXPECT_EQ(out.ExitCode, 1);
        EXPECT_EQ(out.Out, "");
        EXPECT_NE(out.Err.find(c.Message), std::string::npos) << out.Err;

        const std::string target = dir.Write(std::string(c.Name) + ".out", "keep me\n");
        // Taken after the target exists, so the later listing must match it exactly.
        const auto before = FilesIn(dir.Path());
        const tRunResult file = Cli({"convert", cod, "--to", c.To, "--output", target});
        EXPECT_EQ(file.ExitCode, 1);
        EXPECT_EQ(file.Out, "");
        // The message is the same with and without --output.
        EXPECT_EQ(file.Err, out.Err);
        EXPECT_EQ(ReadFileBytes(target), "keep me\n");
        EXPECT_EQ(FilesIn(dir.Path()), before); // no file left beside it
    }
}

TEST(FormatsCli, InvalidLinesOfEachFormatGoToStandardError) {
    TTempDir dir;
    struct tCase {
        const char* Name;
        std::string Text;
        // The lines to be reported, without line ends and in file order, since the expected text
        // is built in this order. The data rows are missing from these lists because they are
        // skipped without a message.
        std::vector<std::string> Invalid;
    };
    const tCase cases[] = {
        {"x.cod",
         "0x80000400,Main\r\nnot a line\r\n80000404,NoPrefix\r\n",
         {"not a line", "80000404,NoPrefix"}},
        {"x.sym",
         "80000400,code,Main\nnot a line\n8000ZZ00,code,Bad\n80000500,data,D\n",
         {"not a line", "8000ZZ00,code,Bad"}},
        {"x.txt",
         "// splat\nMain = 0x80000400; // type:func\nBad = zz;\nlonely\nD = 0x80000500; // "
         "type:data\n",
         {"Bad = zz;", "lonely"}},
        {"x.nm",
         "80000400 T Main\nfoo bar\n8000zz00 T Bad\n80000500 D dat\n",
         {"foo bar", "8000zz00 T Bad"}},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = dir.Write(c.Name, c.Text);
        // Each message with the file and the line's number.
        std::string expected;
        const std::vector<std::string> lines = Lines(c.Text);
        for (const std::string& line : c.Invalid) {
            // Counts from 1 and includes comment lines: in x.txt the line "Bad = zz;" is number 3.
            // The comparison with an added \r is for x.cod, whose lines end in \r\n. A text that
            // is not found gives one more than the number of lines, and the comparison then fails.
            std::size_t number = 1;
            while (number <= lines.size() && lines[number - 1] != line &&
                   lines[number - 1] != line + "\r")
                ++number;
            expected += "callsite64-cli: " + file + ":" + std::to_string(number) +
                        ": Invalid Symbol : " + line + "\n";
        }
        const tRunResult convert = Cli({"convert", file});
        EXPECT_EQ(convert.ExitCode, 0);
        EXPECT_EQ(convert.Err, expected);
        // The valid function row survives its invalid neighbours, and the data row is left out.
        EXPECT_EQ(convert.Out, "0x80000400,Main\r\n");
        const tRunResult search = Cli({"search", Sample("sample.z64"), file});
        EXPECT_EQ(search.ExitCode, 0);
        EXPECT_EQ(search.Err, expected);
        EXPECT_EQ(search.Out, "");
    }
}

} // namespace
