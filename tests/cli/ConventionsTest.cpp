// The command line's conventions: the usual short options, standard input and pipes as symbol
// files, several symbol files, addresses without a symbol file, and unknown options named.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "reference/Packers.h"
#include "support/TestSupport.h"

namespace {

std::string Sample(const std::string& name) {
    return SampleDir() + "/" + name;
}

// The rows of Mix, the sample's function called three times.
const std::string MixRows = "Mix\t0x00001020\nMix\t0x00001098\nMix\t0x000010C8\n";

// The sample's image with a Yaz0 block of made-up code after it, `padding` bytes further on, so
// that every command has rows, and rows of its own.
std::string SampleWithABlock(const TTempDir& dir, const std::string& name, std::size_t padding) {
    std::string bytes = ReadFileBytes(Sample("sample.z64"));
    bytes.resize(bytes.size() + padding, '\0');
    const std::vector<std::uint8_t> block =
        PackYaz0(MipsLikeCode(4096, static_cast<std::uint32_t>(padding)));
    bytes.append(block.begin(), block.end());
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
    return dir.Write(name, bytes);
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each line of `text` after `prefix`.
std::string Prefixed(const std::string& prefix, const std::string& text,
                     const std::string& end = "\n") {
    std::string out;
    for (const std::string& line : Lines(text, end))
        out += prefix + line + end;
    return out;
}

// The commands that take several images, each with the formats it writes.
struct tImageCommand {
    const char* Name;
    std::vector<std::string> Before, After; // around the images
    std::vector<std::string> Formats;
};

std::vector<tImageCommand> ImageCommands() {
    const std::string cod = Sample("sample.cod");
    return {
        {"search", {"search"}, {cod}, {"text", "wide", "csv", "json", "jsonl"}},
        {"search -s --refs --decompress",
         {"search", "-s", cod, "--refs", "--decompress"},
         {},
         {"text", "wide", "csv", "json", "jsonl"}},
        {"targets with a symbol file", {"targets"}, {cod}, {"text", "csv", "json", "jsonl"}},
        {"targets, images alone", {"targets"}, {}, {"text", "csv", "json", "jsonl"}},
        {"targets --refs", {"targets", "--refs"}, {cod}, {"text", "csv", "json", "jsonl"}},
        {"blocks", {"blocks"}, {}, {"text", "csv", "json", "jsonl"}},
    };
}

} // namespace

// Command lines that the rule of one convention makes give the same rows as the plain form.
TEST(Conventions, EachFormOfACommandGivesTheSameRows) {
    const std::string image = Sample("sample.z64");
    const tRunResult plain = Cli({"search", image, Sample("sample.cod"), "--format", "csv"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
    };
    const Case cases[] = {
        {"-f", {"search", image, Sample("sample.cod"), "-f", "csv"}},
        {"the last --format wins",
         {"search", image, Sample("sample.cod"), "-f", "json", "-f", "csv"}},
        {"-s", {"search", "-s", Sample("sample.cod"), image, "-f", "csv"}},
        {"--symbols after the image",
         {"search", image, "--symbols", Sample("sample.cod"), "-f", "csv"}},
        {"-j 1", {"search", image, Sample("sample.cod"), "-f", "csv", "-j", "1"}},
        {"--threads 3", {"search", image, Sample("sample.cod"), "-f", "csv", "--threads", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, plain.Out);
    }
    const tRunResult version = Cli({"-V"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out.rfind("callsite64-cli ", 0), 0u) << version.Out;
}

// "-" is standard input, and a pipe or <(...) is read as a file is.
TEST(Conventions, StandardInputAndPipesAreSymbolFiles) {
    const std::string cli = CALLSITE64_CLI;
    const std::string image = Sample("sample.z64");
    for (const std::string& line :
         {"cat '" + Sample("sample.nm") + "' | '" + cli + "' search '" + image + "' - --symbol Mix",
          "'" + cli + "' search '" + image + "' <(cat '" + Sample("sample.map") + "') --symbol Mix",
          "cat '" + Sample("sample.cod") + "' | '" + cli + "' search -s - '" + image +
              "' --symbol Mix"}) {
        SCOPED_TRACE(line);
        const tRunResult r = RunProgram({"bash", "-c", line});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, MixRows);
    }
    // A pipe of invalid lines says so, as a file would.
    const tRunResult bad = RunProgram(
        {"bash", "-c", "printf 'garbage\\r\\n' | '" + cli + "' search '" + image + "' -"});
    EXPECT_EQ(bad.ExitCode, 0) << bad.Err;
    EXPECT_NE(bad.Err.find("Invalid Symbol : garbage"), std::string::npos) << bad.Err;
}

// Several symbol files: their rows merged in order; addresses without any.
TEST(Conventions, SeveralSymbolFilesAndAddresses) {
    const std::string image = Sample("sample.z64");
    TTempDir dir;
    const std::string mix = dir.Write("mix.cod", "0x8000046C,Mix\r\n");
    const std::string step = dir.Write("step.cod", "0x80000488,Step\r\n0x8000046C,MixAgain\r\n");
    const tRunResult both = Cli({"search", "-s", mix, "-s", step, image});
    ASSERT_EQ(both.ExitCode, 0) << both.Err;
    const tRunResult mixOnly = Cli({"search", image, mix});
    const tRunResult stepOnly = Cli({"search", image, step});
    // Rows by name: Mix's, then MixAgain's and Step's.
    EXPECT_EQ(both.Out, mixOnly.Out + stepOnly.Out);
    const tRunResult address = Cli({"search", image, "--address", "0x8000046C"});
    EXPECT_EQ(address.ExitCode, 0) << address.Err;
    EXPECT_EQ(address.Out, "func_8000046C\t0x00001020\nfunc_8000046C\t0x00001098\n"
                           "func_8000046C\t0x000010C8\n");
    // --symbol finds an address whatever its case and width.
    for (const char* text : {"0x8000046c", "0X8000046C", "0x8000046C"}) {
        SCOPED_TRACE(text);
        const tRunResult r = Cli({"search", image, Sample("sample.cod"), "--symbol", text});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, MixRows);
    }
}

// Wrong command lines: usage errors (exit 2) that say what is wrong.
TEST(Conventions, UsageErrorsSayWhatIsWrong) {
    const std::string image = Sample("sample.z64");
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
    };
    const Case cases[] = {
        {{"search", image, Sample("sample.cod"), "--fromat", "csv"},
         "unknown option --fromat (did you mean --format?)"},
        {{"search", image, Sample("sample.cod"), "--zzzzzz"}, "unknown option --zzzzzz\n"},
        {{"search", image}, "a symbol file is needed"},
        {{"search", image, "--address", "0x8000046G"}, "not an address"},
        {{"search", image, Sample("sample.cod"), "-j", "0"}, "--threads: Value 0 not in range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    }
}

// Messages name the file and the line; --strict makes an invalid line fail the command; a file
// that gives no row is warned of.
TEST(Conventions, DiagnosticsHaveAPlace) {
    const std::string image = Sample("sample.z64");
    TTempDir dir;
    const std::string bad =
        dir.Write("bad.txt", "// splat\nMix = 0x8000046C; // type:func\nBad = zz;\n");
    const tRunResult r = Cli({"search", image, bad});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, MixRows);
    EXPECT_EQ(r.Err, "callsite64-cli: " + bad + ":3: Invalid Symbol : Bad = zz;\n");
    const tRunResult strict = Cli({"search", image, bad, "--strict"});
    EXPECT_EQ(strict.ExitCode, 1);
    EXPECT_EQ(strict.Out, "");
    EXPECT_NE(strict.Err.find(bad + ": 1 line is not a symbol (--strict)"), std::string::npos)
        << strict.Err;
    const tRunResult empty = Cli({"search", image, dir.Write("empty.cod", "")});
    EXPECT_EQ(empty.ExitCode, 0);
    EXPECT_EQ(empty.Err,
              "callsite64-cli: warning: " + dir.File("empty.cod") + " has no function rows\n");
}

// targets writes the targets that no symbol file names as a symbol file of their own, which the
// readers read back to those targets.
TEST(Conventions, UnnamedTargetsAsASymbolFile) {
    const std::string image = Sample("sample.z64");
    const tRunResult plain = Cli({"targets", image, "-f", "csv"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    const std::size_t targets = Lines(plain.Out, "\r\n").size() - 1;
    TTempDir dir;
    for (const char* format : {"splat", "cod", "pj64"}) {
        SCOPED_TRACE(format);
        const tRunResult table = Cli({"targets", image, "-f", format});
        ASSERT_EQ(table.ExitCode, 0) << table.Err;
        EXPECT_NE(table.Out.find("func_8000046C"), std::string::npos) << table.Out;
        // Read back: every target is named now, each by its func_ row.
        const std::string file = dir.Write(std::string("t.") + format, table.Out);
        const tRunResult named = Cli({"targets", image, file, "-f", "csv"});
        EXPECT_EQ(named.Err, "");
        std::size_t funcs = 0;
        for (const std::string& line : Lines(named.Out, "\r\n"))
            funcs += line.find(",func_") != std::string::npos;
        EXPECT_EQ(funcs, targets);
        EXPECT_EQ(Cli({"targets", image, file, "-f", format}).Out, "");
    }
}

// Several images in one command, for every command that takes them: each image's rows as the
// command gives them for that image alone, each row carrying its image (text and wide after
// "path:", CSV in an "image" column, JSON an object per image with its "path"; jsonl rows carry
// it always). An image that fails is reported and the others are still searched; exit 1.
TEST(Conventions, SeveralImagesInEveryCommand) {
    TTempDir dir;
    const std::string a = SampleWithABlock(dir, "a.z64", 16);
    const std::string b = SampleWithABlock(dir, "b.z64", 64);
    // An image that fails to load: too short for its header, but an image by its first word.
    const std::string bad = dir.Write("bad.z64", std::string("\x80\x37\x12\x40"));
    for (const tImageCommand& c : ImageCommands()) {
        for (const std::string& format : c.Formats) {
            SCOPED_TRACE(std::string(c.Name) + " -f " + format);
            const std::vector<std::string> tail = Join(c.After, {"-f", format});
            const tRunResult one = Cli(Join(Join(c.Before, {a}), tail));
            const tRunResult other = Cli(Join(Join(c.Before, {b}), tail));
            ASSERT_EQ(one.ExitCode, 0) << one.Err;
            ASSERT_EQ(other.ExitCode, 0) << other.Err;
            const tRunResult both = Cli(Join(Join(c.Before, {a, bad, b}), tail));
            EXPECT_EQ(both.ExitCode, 1);
            EXPECT_EQ(both.Err,
                      "callsite64-cli: Cannot read \"" + bad + "\": Read beyond end of file\n");
            if (format == "text" || format == "wide") {
                EXPECT_EQ(both.Out, Prefixed(a + ":", one.Out) + Prefixed(b + ":", other.Out));
            } else if (format == "csv") {
                const std::string heading = one.Out.substr(0, one.Out.find("\r\n") + 2);
                EXPECT_EQ(both.Out,
                          "image," + heading +
                              Prefixed(a + ",", one.Out.substr(heading.size()), "\r\n") +
                              Prefixed(b + ",", other.Out.substr(heading.size()), "\r\n"));
            } else if (format == "json") {
                nlohmann::ordered_json doc = nlohmann::ordered_json::parse(both.Out);
                ASSERT_EQ(doc.size(), 2u);
                EXPECT_EQ(doc[0]["image"]["path"], a);
                EXPECT_EQ(doc[1]["image"]["path"], b);
                doc[0]["image"].erase("path");
                doc[1]["image"].erase("path");
                EXPECT_EQ(doc[0], nlohmann::ordered_json::parse(one.Out));
                EXPECT_EQ(doc[1], nlohmann::ordered_json::parse(other.Out));
            } else {
                EXPECT_EQ(both.Out, one.Out + other.Out);
            }
        }
    }
}

// Many images: the small ones searched side by side on the threads, a large one on all of them
// in its turn; the output is the same on any number of threads, in the order the images were
// given. The symbol file is read once, so standard input serves for all of them.
TEST(Conventions, ImagesSideBySideKeepTheirOrder) {
    TTempDir dir;
    std::vector<std::string> images;
    for (std::size_t i = 0; i < 24; ++i) {
        if (i == 9)
            images.push_back(dir.Write("empty.z64", std::string()));
        images.push_back(SampleWithABlock(dir, "i" + std::to_string(i) + ".z64", 4 * (i % 5)));
        if (i == 16) {
            // Past the size of the images searched side by side.
            std::string large = ReadFileBytes(images.back());
            large.resize(std::size_t{17} << 20, '\0');
            images.push_back(dir.Write("large.z64", large));
        }
    }
    const std::string cod = Sample("sample.cod");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"search", "-s", cod, "-f", "csv"},
          {"search", "-s", cod, "--decompress", "-f", "json"},
          {"targets", "--address", "0x8000046C", "-f", "jsonl"},
          {"blocks", "-f", "text"}}) {
        SCOPED_TRACE(command[0] + " " + command.back());
        const tRunResult one = Cli(Join(Join(command, images), {"-j", "1"}));
        EXPECT_EQ(one.ExitCode, 1);
        EXPECT_EQ(Lines(one.Err).size(), 1u) << one.Err;
        for (const char* threads : {"3", "8"})
            EXPECT_TRUE(one.Out == Cli(Join(Join(command, images), {"-j", threads})).Out)
                << threads << " threads";
        // Each image's rows in its place.
        std::size_t at = 0;
        for (const std::string& image : images) {
            if (image.find("empty") != std::string::npos)
                continue;
            const std::size_t found = one.Out.find(image, at);
            ASSERT_NE(found, std::string::npos) << image;
            at = found;
        }
    }
    // The symbol file from standard input, read once for every image.
    std::string list;
    for (std::size_t i = 0; i < 6; ++i)
        list += " '" + images[i] + "'";
    const tRunResult piped = RunProgram(
        {"bash", "-c", "cat '" + cod + "' | '" + CALLSITE64_CLI + "' search" + list + " - -j 4"});
    EXPECT_EQ(piped.ExitCode, 0) << piped.Err;
    EXPECT_EQ(piped.Out,
              Cli(Join(Join({"search", "-s", cod},
                            std::vector<std::string>(images.begin(), images.begin() + 6)),
                       {"-j", "1"}))
                  .Out);
}

// Machine output is typed: numbers as numbers, null for what is missing, the header's name
// without its padding, the byte order also as the scene names it; the same image object in
// every command's JSON.
TEST(Conventions, JsonIsTyped) {
    TTempDir dir;
    const std::vector<std::uint8_t> image = MakeImage("MY GAME", 'P', 128);
    const char* const names[] = {"z64", "v64", nullptr, "n64"};
    for (std::uint8_t f = 1; f <= 4; ++f) {
        SCOPED_TRACE(static_cast<int>(f));
        const std::string rom = dir.Write("game.z64", InFormat(image, f));
        const nlohmann::json info = nlohmann::json::parse(Cli({"info", rom, "-f", "json"}).Out);
        EXPECT_EQ(info["name"], "MY GAME");
        EXPECT_EQ(info["country"], "P");
        EXPECT_EQ(info["size"], 128);
        EXPECT_EQ(info["byte_order"], names[f - 1] ? nlohmann::json(names[f - 1]) : nullptr);
    }
    const std::string raw = dir.Write("code.bin", std::string(4096, '\x11'));
    EXPECT_EQ(nlohmann::json::parse(Cli({"info", raw, "-f", "json"}).Out),
              nlohmann::json::parse(R"({"filename": "code.bin", "name": null, "country": null,
                  "size": 4096, "format": "N64", "byte_order": "z64"})"));
    // The image object of the listings is info's.
    const std::string rom = SampleWithABlock(dir, "a.z64", 0);
    const nlohmann::json info = nlohmann::json::parse(Cli({"info", rom, "-f", "json"}).Out);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"search", rom, Sample("sample.cod")},
          {"targets", rom},
          {"blocks", rom}}) {
        SCOPED_TRACE(args[0]);
        const nlohmann::json doc = nlohmann::json::parse(Cli(Join(args, {"-f", "json"})).Out);
        EXPECT_EQ(doc["image"], info);
    }
    // An unnamed target's function is null, a named one's its name; each target's value beside
    // its text.
    const nlohmann::json targets =
        nlohmann::json::parse(Cli({"targets", rom, "--address", "0x8000046C", "-f", "json"}).Out);
    std::size_t named = 0;
    for (const nlohmann::json& t : targets["targets"]) {
        EXPECT_EQ(t["target_value"], std::stoul(t["target"].get<std::string>(), nullptr, 16));
        if (t["target"] == "0x8000046C") {
            EXPECT_EQ(t["function"], "func_8000046C");
            ++named;
        } else {
            EXPECT_TRUE(t["function"].is_null()) << t;
        }
    }
    EXPECT_EQ(named, 1u);
}

// jsonl: each row of the JSON listing as one compact line, its image's path first; and the same
// column names across commands, "function" wherever a function is named.
TEST(Conventions, JsonlIsTheJsonRowsOneALine) {
    TTempDir dir;
    const std::string rom = SampleWithABlock(dir, "a.z64", 0);
    const std::string cod = Sample("sample.cod");
    struct Case {
        std::vector<std::string> Args;
        const char* List;
        const char* Heading; // CSV's
    };
    const Case cases[] = {
        {{"search", rom, cod},
         "results",
         "function,offset,kind,address,caller,container,inner_offset,segment,candidates"},
        {{"search", rom, cod, "--refs", "--decompress"},
         "results",
         "function,offset,kind,address,caller,container,inner_offset,segment,candidates,"
         "hi_offset"},
        {{"targets", rom, cod}, "targets", "target,jal,j,function,segment"},
        {{"targets", rom, cod, "--refs"}, "targets", "target,jal,j,ptr,hilo,function,segment"},
        {{"blocks", rom}, "blocks", "offset,format,packed_size,unpacked_size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args.back());
        const tRunResult jsonl = Cli(Join(c.Args, {"-f", "jsonl"}));
        ASSERT_EQ(jsonl.ExitCode, 0) << jsonl.Err;
        const nlohmann::ordered_json json =
            nlohmann::ordered_json::parse(Cli(Join(c.Args, {"-f", "json"})).Out);
        const std::vector<std::string> lines = Lines(jsonl.Out);
        ASSERT_EQ(lines.size(), json[c.List].size());
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            nlohmann::ordered_json expected = {{"image", rom}};
            expected.update(json[c.List][i]);
            EXPECT_EQ(lines[i], expected.dump()) << i;
        }
        if (c.List != std::string("blocks")) {
            EXPECT_TRUE(json[c.List][0].contains("function"));
        }
        EXPECT_EQ(Lines(Cli(Join(c.Args, {"-f", "csv"})).Out, "\r\n").at(0), c.Heading);
    }
}
