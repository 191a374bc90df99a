// search, targets and blocks of callsite64-cli on images whose code is packed in Yaz0, Yay0 and
// MIO0 blocks: the sample's compiled code packed by our encoders inside a made-up image.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "reference/Packers.h"
#include "support/TestSupport.h"

namespace {

using tBytes = std::vector<std::uint8_t>;
using tPacker = tBytes (*)(std::span<const std::uint8_t>, tPackStats*);

// Name serves twice: as the trace label and as the text expected in the program's output, both in
// the container column of search and in the format column of blocks. It must therefore match what
// the program prints, character for character.
struct tPackFormat {
    const char* Name;
    tPacker Pack;
};
// SeveralBlocksEachTakeTheirPlaceInScanOrder picks the block it maps by position in this table:
// index 1, the Yay0 one. A change of order here changes which format that test maps.
const tPackFormat PackFormats[] = {{"Yaz0", PackYaz0}, {"Yay0", PackYay0}, {"MIO0", PackMIO0}};
// Trace labels for the byte orders 1 to 4 that InFormat takes, so they are indexed with order - 1.
// ByteOrderNames is indexed in the same way.
const char* const ByteOrders[] = {"N64", "V64", "Swaped N64", "Swaped V64"};
// As the scene names the file types; the halves swapped have no name.
const nlohmann::json ByteOrderNames[] = {"z64", "v64", nullptr, "n64"};

// Pads to eight upper-case digits and grows beyond them for larger values: 0x11E0 gives
// 0x000011E0. The longest result, 0x with sixteen digits and the terminator, takes 19 of the 24
// characters. The fixed width also lets offsets of up to eight digits be ordered as strings.
std::string Hex8(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string SampleImage() {
    return SampleDir() + "/sample.z64";
}
std::string SampleCod() {
    return SampleDir() + "/sample.cod";
}

// The sample's code: what its image holds from file offset 0x1000 on.
tBytes SampleCode() {
    // The image must hold at least 0x1000 bytes, or the first iterator below would lie past the
    // end of the string.
    const std::string image = ReadFileBytes(SampleImage());
    return tBytes(image.begin() + 0x1000, image.end());
}

// The J and JAL words of the sample's functions.
std::uint32_t Jal(std::uint32_t address) {
    // Opcode 3 sits in the top six bits, and the word index of the target in the other 26. For
    // Mix, 0x8000046C >> 2 is 0x2000011B, the mask leaves 0x11B, and the word is 0x0C00011B. The
    // top four bits of the address are lost, so the word alone does not tell them.
    return 0x0C000000 | ((address >> 2) & 0x03FFFFFF);
}
// The same encoding with opcode 2: Step at 0x80000488 gives 0x08000122.
std::uint32_t J(std::uint32_t address) {
    return 0x08000000 | ((address >> 2) & 0x03FFFFFF);
}
// Addresses of the sample's functions as its symbols have them. Expected call words and target
// counts are built from these, so they must change along with the sample if its code is laid out
// anew.
constexpr std::uint32_t Mix = 0x8000046C, Step = 0x80000488, Loop = 0x800004E4,
                        WriteState = 0x80000450, TailStep = 0x800004D0, Unused = 0x800004D8;

// The header's entry point: the default segment maps file offset 0x1000 on to it, far from the
// sample's functions, so that the plain calls have addresses but no callers.
constexpr std::uint32_t EntryPoint = 0x80100000;
// Offset 0x1010, the first plain call, gives 0x80100010. Offsets below 0x1000 lie outside the
// segment and must not be passed.
std::string PlainAddress(std::uint64_t offset) {
    return Hex8(EntryPoint + offset - 0x1000);
}

// One result row, as the CSV columns name it.
struct tRecord {
    // Everything is kept as text so that an empty string can stand for a column without a value.
    // ParseCsv and the row builders fill the fields by position, so their order here must stay
    // that of the CSV columns.
    std::string Function, Offset, Kind, Address, Caller, Container, InnerOffset;
    // Rows made by the tests leave Candidates out and get "1"; parsed rows overwrite it with what
    // the program wrote.
    std::string Segment, Candidates = "1";
    bool operator==(const tRecord&) const = default;
};

constexpr const char* CsvHeading =
    "function,offset,kind,address,caller,container,inner_offset,segment,candidates";

std::vector<tRecord> ParseCsv(const std::string& csv) {
    // Splits on bare commas and knows nothing of quoting, which is enough for names and numbers
    // without commas. The checks in here are EXPECTs because an ASSERT cannot be used in a
    // function that returns a value.
    std::vector<std::string> lines = Lines(csv, "\r\n");
    EXPECT_EQ(lines.at(0), CsvHeading);
    std::vector<tRecord> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (;;) {
            const auto comma = lines[i].find(',', at);
            // At the last field comma is npos, and substr cuts the huge count down to the rest of
            // the line. Empty fields survive: "a,,b" gives three fields, and a comma at the end of
            // a line gives a last empty one, as rows without a segment need.
            f.push_back(lines[i].substr(at, comma - at));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        EXPECT_EQ(f.size(), 9u) << lines[i];
        // A row with too few columns has already failed the check above; the resize keeps the
        // indexing below in range so that the test can go on and report the difference.
        f.resize(9);
        out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    }
    return out;
}

// The rows as each output format writes them.
std::string Render(const std::vector<tRecord>& rows, const std::string& format) {
    // Any format other than text and wide falls through to CSV rows, so JSON must go to ExpectJson
    // instead. The heading is written even when there are no rows.
    std::string out;
    if (format == "csv")
        out = std::string(CsvHeading) + "\r\n";
    for (const tRecord& r : rows) {
        // Text and wide join the two offsets of a row inside a block, as in 0x000011E0+0x00000010,
        // while CSV keeps them in columns of their own. An empty container marks a plain row.
        const std::string offset = r.Container.empty() ? r.Offset : r.Offset + "+" + r.InnerOffset;
        if (format == "text")
            out += r.Function + "\t" + offset + "\n";
        else if (format == "wide")
            out += r.Function + "\t" + offset + "\t" + r.Kind + "\t" + r.Address + "\t" + r.Caller +
                   "\t" + r.Segment + "\t" + r.Candidates + "\n";
        else
            out += r.Function + "," + r.Offset + "," + r.Kind + "," + r.Address + "," + r.Caller +
                   "," + r.Container + "," + r.InnerOffset + "," + r.Segment + "," + r.Candidates +
                   "\r\n";
    }
    return out;
}

void ExpectJson(const std::string& json, const std::vector<tRecord>& rows) {
    const auto doc = nlohmann::json::parse(json);
    // The size check guards the indexing in the loop. A failed ASSERT leaves this function only,
    // and the calling test carries on with its next format.
    ASSERT_EQ(doc["results"].size(), rows.size());
    const auto textOrNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    // Base 16 makes stoull accept the 0x prefix. An empty field must be null in JSON in its text
    // form and in its value form alike, not an empty string or a zero.
    const auto valueOrNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::stoull(s, nullptr, 16));
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& j = doc["results"][i];
        const tRecord& r = rows[i];
        EXPECT_EQ(j["function"], r.Function);
        EXPECT_EQ(j["offset"], r.Offset);
        EXPECT_EQ(j["offset_value"], std::stoull(r.Offset, nullptr, 16));
        EXPECT_EQ(j["kind"], r.Kind);
        EXPECT_EQ(j["address"], textOrNull(r.Address));
        EXPECT_EQ(j["address_value"], valueOrNull(r.Address));
        EXPECT_EQ(j["caller"], textOrNull(r.Caller));
        EXPECT_EQ(j["segment"], textOrNull(r.Segment));
        EXPECT_EQ(j["candidates"], std::stoi(r.Candidates));
        EXPECT_EQ(j["container"], textOrNull(r.Container));
        EXPECT_EQ(j["inner_offset"], textOrNull(r.InnerOffset));
        EXPECT_EQ(j["inner_offset_value"], valueOrNull(r.InnerOffset));
    }
}

// The rows of the plain sample, in file order.
std::vector<tRecord> PlainSampleRows() {
    const tRunResult r = Cli({"search", SampleImage(), SampleCod(), "--format", "csv"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<tRecord> rows = ParseCsv(r.Out);
    // Comparing the offsets as strings gives file order because they all have the same number of
    // digits. The search itself returns rows by name, an order the list of call sites does not
    // have.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const tRecord& a, const tRecord& b) { return a.Offset < b.Offset; });
    // The disassembler's call sites: the oracle of everything below.
    std::vector<std::pair<std::string, std::string>> found;
    for (const tRecord& row : rows)
        found.emplace_back(row.Function, row.Offset);
    // Both sides are in file order here, so a missing, extra or misnamed call shows up as a
    // difference.
    EXPECT_EQ(found, SampleCallSitesFromObjdump(SampleFunctionsFromNm()));
    // Pins the count, so that the comparison cannot pass with two empty lists.
    EXPECT_EQ(rows.size(), 14u);
    return rows;
}

// The rows in the results' order: by name, rows of one name in scan order (as given).
std::vector<tRecord> ByName(std::vector<tRecord> rows) {
    // The sort has to be stable: Mix is called before, inside and after the block, and those rows
    // must keep the scan order in which Cat joined them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const tRecord& a, const tRecord& b) { return a.Function < b.Function; });
    return rows;
}

// A made-up image: a header, plain pseudo-random words with plain calls, the packed block at an
// aligned offset, padding to a word, then more plain words with plain calls.
struct tPlainCall {
    // Relative to the start of its stretch when handed to AddPlain, which turns it into a file
    // offset before storing it.
    std::uint64_t Offset;
    std::uint32_t Word;
    const char* Function;
};
// Built in file order by the constructor and not changed afterwards. The bytes are kept
// big-endian, and Write puts them into another byte order only on the way to disk, so expected
// rows computed from Bytes hold for all four orders.
class TPackedImage {
public:
    // A multiple of 16, with 0x1E0 bytes of plain words between the start of the code at 0x1000
    // and the block.
    static constexpr std::uint64_t BlockOffset = 0x11E0;

    explicit TPackedImage(const tBytes& block, bool withTail = true) {
        // The header part has to be exactly 0x1000 bytes long: AddPlain appends at the current
        // end, and only then does the block land on BlockOffset.
        bytes_ = MakeImage("PACKED SAMPLE", 'E', 0x1000);
        PutWord(bytes_, 8, EntryPoint);
        // The last of these calls is at 0x1000 + 0x1DC = 0x11DC, the word right in front of the
        // block. A scan that stops a word early loses it.
        AddPlain(BlockOffset - 0x1000, 1,
                 {{0x10, Jal(Mix), "Mix"}, {0x44, J(Step), "Step"}, {0x1DC, Jal(Loop), "Loop"}});
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        // Taken before the padding, so that StoredRows looks at the packed bytes alone.
        blockEnd_ = bytes_.size();
        // Rounds up to a multiple of four with zeros: 0x1205 becomes 0x1208. Without it the words
        // of the tail would sit at unaligned offsets.
        bytes_.resize((bytes_.size() + 3) & ~std::size_t{3});
        // The tail has a call in its first word, right behind the padded block, and one in its
        // last, at 0xFC of 0x100 bytes, so that a scan must resume and end exactly on the right
        // word.
        if (withTail)
            AddPlain(0x100, 2,
                     {{0x0, Jal(WriteState), "WriteState"},
                      {0x8C, J(TailStep), "TailStep"},
                      {0xFC, Jal(Mix), "Mix"}});
    }
    const tBytes& Bytes() const { return bytes_; }
    std::uint64_t BlockEnd() const { return blockEnd_; }
    // The plain calls before the block, or after it.
    std::vector<tRecord> Calls(bool after) const {
        // Offsets, addresses and segment are those of the plain file. The caller stays empty
        // because the default segment puts these words far from the sample's functions, and the
        // segment is named by the file offset at which it starts.
        std::vector<tRecord> out;
        for (const tPlainCall& c : calls_)
            if ((c.Offset > BlockOffset) == after)
                out.push_back({c.Function, Hex8(c.Offset), (c.Word >> 26) == 3 ? "JAL" : "J",
                               PlainAddress(c.Offset), "", "", "", "0x00001000"});
        return out;
    }
    std::string Write(const TTempDir& dir, std::uint8_t order, const std::string& name) const {
        return dir.Write(name, InFormat(bytes_, order));
    }

private:
    // The seed fixes the words, so an image comes out the same on each run, and two images with
    // different blocks share the same plain words. TargetsCountTheUnpackedWords relies on that.
    void AddPlain(std::size_t size, std::uint32_t seed, std::vector<tPlainCall> calls) {
        const std::size_t start = bytes_.size();
        std::mt19937 random(seed);
        bytes_.resize(start + size);
        // The mask clears bits 26 and 27, the low two bits of the opcode. What is left is a
        // multiple of four, so neither 2 (J) nor 3 (JAL) can occur.
        for (std::size_t at = start; at < bytes_.size(); at += 4)
            PutWord(bytes_, at, random() & 0xF3FFFFFF); // no J or JAL words by chance
        // Runs after the fill, which would otherwise overwrite the calls. Appending here keeps
        // calls_ in file order as long as each list is given in that order.
        for (tPlainCall& c : calls) {
            c.Offset += start;
            PutWord(bytes_, c.Offset, c.Word);
            calls_.push_back(c);
        }
    }
    tBytes bytes_;
    std::uint64_t blockEnd_ = 0;
    std::vector<tPlainCall> calls_;
};

// The sample's rows as found inside the block at `blockOffset`; those in the first `mapped` bytes
// of the block's unpacked bytes, mapped at the sample's load address, with the sample's addresses
// and callers.
constexpr std::uint64_t Whole = ~std::uint64_t{0};
std::vector<tRecord> RowsInBlock(const std::vector<tRecord>& sample, const char* container,
                                 std::uint64_t blockOffset, std::uint64_t mapped) {
    std::vector<tRecord> out;
    for (tRecord r : sample) {
        // The sample's code starts at 0x1000 in its own file and at 0 in the unpacked bytes, so a
        // row at 0x0000106C gets the inner offset 0x0000006C. Its offset column becomes that of
        // the block for every row.
        const std::uint64_t inner = std::stoull(r.Offset, nullptr, 16) - 0x1000;
        r.InnerOffset = Hex8(inner);
        r.Offset = Hex8(blockOffset);
        r.Container = container;
        r.Segment = Hex8(blockOffset); // a segment given at a block is named by its offset
        // With mapped = 0x80 a call at inner offset 0x7C keeps its address and caller, and one at
        // 0x80 loses them. Zero clears every row, and Whole clears none.
        if (inner >= mapped)
            r.Address = r.Caller = r.Segment = "";
        out.push_back(r);
    }
    return out;
}

// The order of the parts is kept, so callers must pass them in scan order for ByName to give the
// right result.
std::vector<tRecord> Cat(std::vector<std::vector<tRecord>> parts) {
    std::vector<tRecord> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Maps the first unpacked byte to the address at which the sample's own code is loaded. Addresses
// and callers inside the block then equal those of the plain sample. A size can be appended as
// ":0x80".
std::string SegmentAtBlock() {
    return Hex8(TPackedImage::BlockOffset) + "=0x80000400";
}

TEST(Compressed, TheSampleInsideABlockGivesItsCallSitesInEveryFormatAndByteOrder) {
    const std::vector<tRecord> sample = PlainSampleRows();
    TTempDir dir;
    for (const tPackFormat& f : PackFormats) {
        SCOPED_TRACE(f.Name);
        const TPackedImage image(f.Pack(SampleCode(), nullptr));
        // No segment; one at the block, to the end of its unpacked bytes; one of the first
        // 0x80 bytes; one larger than the unpacked bytes.
        const std::pair<std::string, std::uint64_t> segments[] = {
            {"", 0}, {"", Whole}, {":0x80", 0x80}, {":0x10000", Whole}};
        // A mapped of 0 stands for leaving the option out altogether, since its size text is empty
        // just as that of the segment to the end.
        for (const auto& [size, mapped] : segments) {
            SCOPED_TRACE(mapped ? "--segment at the block" + size : "no segment");
            // Computed once for all byte orders and formats, because neither may change which
            // calls are found or their order.
            const std::vector<tRecord> expected = ByName(Cat(
                {image.Calls(false), RowsInBlock(sample, f.Name, TPackedImage::BlockOffset, mapped),
                 image.Calls(true)}));
            for (std::uint8_t order = 1; order <= 4; ++order) {
                SCOPED_TRACE(ByteOrders[order - 1]);
                const std::string rom = image.Write(dir, order, "packed.z64");
                for (const std::string format : {"text", "wide", "csv", "json"}) {
                    SCOPED_TRACE(format);
                    std::vector<std::string> args = {"search",   rom,    SampleCod(),
                                                     "--format", format, "--decompress"};
                    if (mapped)
                        args.insert(args.end(), {"--segment", SegmentAtBlock() + size});
                    const tRunResult r = Cli(args);
                    ASSERT_EQ(r.ExitCode, 0) << r.Err;
                    // A segment larger than the unpacked bytes must be taken without a message,
                    // too.
                    EXPECT_EQ(r.Err, "");
                    if (format == "json")
                        ExpectJson(r.Out, expected);
                    else
                        EXPECT_EQ(r.Out, Render(expected, format));
                }
            }
        }
    }
}

TEST(Compressed, SeveralBlocksEachTakeTheirPlaceInScanOrder) {
    const std::vector<tRecord> sample = PlainSampleRows();
    const tBytes code = SampleCode();
    // Three blocks, one of each format, back to back at aligned offsets, and an empty one.
    tBytes block;
    std::vector<std::uint64_t> offsets;
    for (const tPackFormat& f : PackFormats) {
        // Recorded before the block is appended: the size so far is the distance of this block
        // from the first.
        offsets.push_back(TPackedImage::BlockOffset + block.size());
        const tBytes packed = f.Pack(code, nullptr);
        block.insert(block.end(), packed.begin(), packed.end());
        // Zeros up to the next multiple of 16. They belong to no block, so the packed sizes
        // expected below leave them out.
        block.resize((block.size() + 15) & ~std::size_t{15});
    }
    offsets.push_back(TPackedImage::BlockOffset + block.size());
    // Only a 16-byte header that declares no bytes. It must be listed by blocks, yet add no rows
    // to the search.
    const tBytes empty = PackYaz0({}, nullptr);
    block.insert(block.end(), empty.begin(), empty.end());

    TTempDir dir;
    const TPackedImage image(block);
    const std::string rom = image.Write(dir, 1, "three.z64");
    const tRunResult r = Cli({"search", rom, SampleCod(), "--format", "csv", "--decompress",
                              "--segment", Hex8(offsets[1]) + "=0x80000400"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<std::vector<tRecord>> parts = {image.Calls(false)};
    // Only the second block has a segment. The rows of the other two must stay without address and
    // caller, even though their unpacked bytes are the same.
    for (std::size_t b = 0; b < 3; ++b)
        parts.push_back(RowsInBlock(sample, PackFormats[b].Name, offsets[b], b == 1 ? Whole : 0));
    parts.push_back(image.Calls(true));
    EXPECT_EQ(ParseCsv(r.Out), ByName(Cat(parts)));

    const tRunResult blocks = Cli({"blocks", rom, "--format", "csv"});
    std::string expected = "offset,format,packed_size,unpacked_size\r\n";
    for (std::size_t b = 0; b < 3; ++b)
        expected += Hex8(offsets[b]) + "," + PackFormats[b].Name + "," +
                    std::to_string(PackFormats[b].Pack(code, nullptr).size()) + "," +
                    std::to_string(code.size()) + "\r\n";
    expected += Hex8(offsets[3]) + ",Yaz0,16,0\r\n";
    EXPECT_EQ(blocks.ExitCode, 0);
    EXPECT_EQ(blocks.Out, expected);
}

TEST(Compressed, BlocksListsTheBlocksInEachFormat) {
    TTempDir dir;
    const tBytes code = SampleCode();
    for (const tPackFormat& f : PackFormats) {
        SCOPED_TRACE(f.Name);
        const tBytes packed = f.Pack(code, nullptr);
        const TPackedImage image(packed);
        const std::string size = std::to_string(packed.size()),
                          unpacked = std::to_string(code.size());
        for (std::uint8_t order = 1; order <= 4; ++order) {
            SCOPED_TRACE(ByteOrders[order - 1]);
            const std::string rom = image.Write(dir, order, "packed.v64");
            EXPECT_EQ(Cli({"blocks", rom}).Out,
                      "0x000011E0\t" + std::string(f.Name) + "\t" + size + "\t" + unpacked + "\n");
            EXPECT_EQ(Cli({"blocks", rom, "--format", "csv"}).Out,
                      "offset,format,packed_size,unpacked_size\r\n0x000011E0," +
                          std::string(f.Name) + "," + size + "," + unpacked + "\r\n");
            // Compared as parsed values, so spacing and key order do not matter. The 4576 below is
            // 0x11E0 in decimal.
            const auto json = nlohmann::json::parse(Cli({"blocks", rom, "--format", "json"}).Out);
            EXPECT_EQ(json["blocks"],
                      nlohmann::json::parse(R"([{"offset": "0x000011E0", "offset_value": 4576,
                "format": ")" + std::string(f.Name) +
                                            R"(", "packed_size": )" + size +
                                            R"(, "unpacked_size": )" + unpacked + "}]"));
            EXPECT_EQ(json["image"]["byte_order"], ByteOrderNames[order - 1]);
        }
    }
    // Images without blocks: the plain sample, a file without a byte order.
    for (const std::string& rom : {SampleImage(), dir.Write("raw.bin", std::string(4096, 'Y'))}) {
        // Without blocks the output is still well formed: the CSV heading alone, nothing at all
        // for text and jsonl, and for JSON an empty array rather than a missing key.
        for (const std::string format : {"text", "csv", "jsonl"}) {
            const tRunResult r = Cli({"blocks", rom, "--format", format});
            EXPECT_EQ(r.ExitCode, 0);
            EXPECT_EQ(r.Out, format == "csv" ? "offset,format,packed_size,unpacked_size\r\n" : "");
        }
        const tRunResult json = Cli({"blocks", rom, "--format", "json"});
        EXPECT_EQ(nlohmann::json::parse(json.Out)["blocks"], nlohmann::json::array());
    }
}

// What a search that reads the stored words finds in the packed image: the plain calls, and the
// sample's words wherever the packed bytes happen to hold one at an aligned offset.
std::vector<tRecord> StoredRows(const TPackedImage& image) {
    const std::pair<std::uint32_t, const char*> functions[] = {{0x80000400, "GameMain"},
                                                               {0x80000440, "ReadCounter"},
                                                               {WriteState, "WriteState"},
                                                               {Mix, "Mix"},
                                                               {Step, "Step"},
                                                               {TailStep, "TailStep"},
                                                               {Unused, "Unused"},
                                                               {Loop, "Loop"}};
    std::vector<tRecord> rows = image.Calls(false);
    const tBytes& b = image.Bytes();
    // Goes by aligned words from the start of the block, as a scan of the stored image does, and
    // leaves out a last word that the block only partly fills.
    for (std::uint64_t at = TPackedImage::BlockOffset; at + 4 <= image.BlockEnd(); at += 4) {
        // The first byte is widened to unsigned before its shift, since a byte of 0x80 or more
        // shifted by 24 would not fit a signed int.
        const std::uint32_t word =
            std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        for (const auto& [address, name] : functions) {
            if (word == J(address) || word == Jal(address))
                rows.push_back({name, Hex8(at), word == J(address) ? "J" : "JAL", PlainAddress(at),
                                "", "", "", "0x00001000"});
        }
    }
    // Appended last so that the rows are in file order before the stable sort by name.
    const std::vector<tRecord> after = image.Calls(true);
    rows.insert(rows.end(), after.begin(), after.end());
    return ByName(rows);
}

TEST(Compressed, WithoutDecompressThePackedBytesAreScannedAsStored) {
    TTempDir dir;
    for (const tPackFormat& f : PackFormats) {
        SCOPED_TRACE(f.Name);
        const TPackedImage image(f.Pack(SampleCode(), nullptr));
        // One expectation serves the four byte orders, as the program has to see the same words
        // whichever way the file stores them.
        const std::vector<tRecord> expected = StoredRows(image);
        for (std::uint8_t order = 1; order <= 4; ++order) {
            SCOPED_TRACE(ByteOrders[order - 1]);
            const std::string rom = image.Write(dir, order, "packed.n64");
            const tRunResult r = Cli({"search", rom, SampleCod(), "--format", "csv"});
            ASSERT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(ParseCsv(r.Out), expected);
            EXPECT_EQ(Cli({"search", rom, SampleCod(), "--format", "wide"}).Out,
                      Render(expected, "wide"));
        }
    }
}

// A packed stream's header with its eight bytes of its own.
tBytes Header(const char* magic, std::uint32_t size, std::uint32_t a, std::uint32_t b) {
    // Sixteen bytes, all numbers big-endian. For MIO0 the last two are stream offsets: 20 and 22
    // below put four bytes of flags at 16, one two-byte link at 20 and the literal at 22.
    tBytes out(magic, magic + 4);
    for (const std::uint32_t v : {size, a, b})
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(std::uint8_t(v >> s));
    return out;
}
// This helper and the two after it take their bytes by value and return the changed copy, so one
// packed block can serve several damaged cases.
tBytes With(tBytes bytes, const tBytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}
tBytes WithWord(tBytes bytes, std::size_t at, std::uint32_t word) {
    PutWord(bytes, at, word);
    return bytes;
}
tBytes Cut(tBytes bytes, std::size_t n) {
    // n must not exceed the size, or the unsigned subtraction wraps round.
    bytes.resize(bytes.size() - n);
    return bytes;
}

TEST(Compressed, DamagedBlocksAreNotTakenAndTheirBytesAreScannedAsTheyStand) {
    const tBytes code = SampleCode();
    const std::uint32_t size = std::uint32_t(code.size());
    const tBytes yaz0 = PackYaz0(code), yay0 = PackYay0(code), mio0 = PackMIO0(code);
    struct tCase {
        const char* Name;
        tBytes Block;
        bool AtTheEnd; // the last bytes of the image, so that nothing after them can be read
        // Zero bytes put in front of the block. A shift of 2 moves its header to 0x11E2, which is
        // not a multiple of four.
        std::size_t Shift = 0;
    };
    // In the distance cases the flag 0x80 makes the first item a literal and the next a copy.
    // Yaz0's 0x10 0x01 means 1 + 2 bytes from distance 1 + 1, MIO0's 0x00 0x01 means 0 + 3 from 1
    // + 1. Only one byte has been written by then, so the copy would start before the output. The
    // call words used as stream offsets, such as 0x0C000136, point over a hundred million bytes
    // on.
    const tCase cases[] = {
        {"yaz0-size-beyond-the-data", WithWord(yaz0, 4, size + 4), true},
        {"yay0-size-beyond-the-data", WithWord(yay0, 4, size + 4), true},
        {"mio0-size-beyond-the-data", WithWord(mio0, 4, size + 4), true},
        {"yaz0-truncated", Cut(yaz0, 4), true},
        {"yay0-truncated", Cut(yay0, 4), true},
        {"mio0-truncated", Cut(mio0, 4), true},
        // A literal 'a', then a copy of 3 from distance 2.
        {"yaz0-distance-before-the-start", With(Header("Yaz0", 4, 0, 0), {0x80, 'a', 0x10, 0x01}),
         false},
        {"mio0-distance-before-the-start",
         With(Header("MIO0", 4, 20, 22), {0x80, 0, 0, 0, 0x00, 0x01, 'a'}), false},
        // Reserved fields and stream offsets that hold call words: found as stored.
        {"yaz0-reserved-field", WithWord(yaz0, 12, Jal(Unused)), false},
        {"yay0-link-table-beyond-the-image", WithWord(yay0, 8, Jal(Unused)), false},
        {"mio0-byte-stream-beyond-the-image", WithWord(mio0, 12, J(Unused)), false},
        {"yaz0-not-aligned", yaz0, false, 2},
    };
    TTempDir dir;
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        tBytes block(c.Shift, 0);
        block.insert(block.end(), c.Block.begin(), c.Block.end());
        const TPackedImage image(block, !c.AtTheEnd);
        const std::string rom = image.Write(dir, 1, std::string(c.Name) + ".z64");
        EXPECT_EQ(Cli({"blocks", rom}).Out, "");
        for (const std::string format : {"csv", "wide"}) {
            const tRunResult plain = Cli({"search", rom, SampleCod(), "--format", format});
            const tRunResult unpacking =
                Cli({"search", rom, SampleCod(), "--format", format, "--decompress"});
            EXPECT_EQ(unpacking.ExitCode, 0);
            EXPECT_EQ(unpacking.Err, "");
            // Byte for byte the same as without the option: a rejected block must leave no trace,
            // neither lost rows nor extra ones.
            EXPECT_EQ(unpacking.Out, plain.Out);
            // Equality alone would also hold if both runs missed the same rows, so the result is
            // checked against the words themselves as well.
            if (format == "csv") {
                EXPECT_EQ(ParseCsv(unpacking.Out), StoredRows(image));
            }
        }
        const tRunResult targets = Cli({"targets", rom, "--decompress"});
        EXPECT_EQ(targets.ExitCode, 0);
        EXPECT_EQ(targets.Out, Cli({"targets", rom}).Out);
    }
}

TEST(Compressed, TargetsCountTheUnpackedWords) {
    const tBytes code = SampleCode();
    TTempDir dir;
    for (const tPackFormat& f : PackFormats) {
        SCOPED_TRACE(f.Name);
        const TPackedImage packed(f.Pack(code, nullptr));
        // The same image with the code stored plain in the block's place.
        const TPackedImage plain(code);
        // Both images have the same plain words around the block, so any difference in the counts
        // comes from the unpacked words.
        const std::string plainRom = plain.Write(dir, 1, "plain.z64");
        for (std::uint8_t order = 1; order <= 4; ++order) {
            SCOPED_TRACE(ByteOrders[order - 1]);
            const std::string rom = packed.Write(dir, order, "packed.z64");
            for (const std::string format : {"text", "csv", "json"}) {
                SCOPED_TRACE(format);
                const tRunResult r =
                    Cli({"targets", rom, SampleCod(), "--decompress", "--format", format});
                ASSERT_EQ(r.ExitCode, 0) << r.Err;
                // The reference is a run without --decompress on code stored plain, which does not
                // depend on any unpacking.
                const std::string same =
                    Cli({"targets", plainRom, SampleCod(), "--format", format}).Out;
                // JSON's image object tells the images apart.
                if (format == "json") {
                    EXPECT_EQ(nlohmann::json::parse(r.Out)["targets"],
                              nlohmann::json::parse(same)["targets"]);
                } else {
                    EXPECT_EQ(r.Out, same);
                }
            }
            // Mapped where the plain code is mapped, the delay slots give the same top bits: in
            // the first 0x80 bytes those of 0x00000400, after them those of cached memory.
            const std::string low = Hex8(TPackedImage::BlockOffset) + "=0x00000400";
            // The block's segment ends with its unpacked bytes by itself. The plain image has no
            // such end, so its segment is given the code's size explicitly to cover the same
            // words.
            const std::pair<std::string, std::string> segments[] = {
                {SegmentAtBlock(), SegmentAtBlock() + ":" + std::to_string(code.size())},
                {low, low + ":" + std::to_string(code.size())},
                {low + ":0x80", low + ":0x80"}};
            for (const auto& [segment, plainSegment] : segments) {
                SCOPED_TRACE(segment);
                EXPECT_EQ(Cli({"targets", rom, "--decompress", "--segment", segment}).Out,
                          Cli({"targets", plainRom, "--segment", plainSegment}).Out);
            }
            // Shows that the size of 0x80 has an effect. Were it ignored in both images, the
            // comparisons above would still pass.
            EXPECT_NE(Cli({"targets", rom, "--decompress", "--segment", low}).Out,
                      Cli({"targets", rom, "--decompress", "--segment", low + ":0x80"}).Out);
        }
        // Every call word of the image: the disassembler's call sites and the plain calls.
        const std::map<std::string, std::uint32_t> addresses = {{"GameMain", 0x80000400},
                                                                {"ReadCounter", 0x80000440},
                                                                {"WriteState", WriteState},
                                                                {"Mix", Mix},
                                                                {"Step", Step},
                                                                {"TailStep", TailStep},
                                                                {"Unused", Unused},
                                                                {"Loop", Loop}};
        // Keyed by address, so the rows come out in ascending order of target. The pair of numbers
        // holds the JAL count first and the J count second, both zero when an entry is first
        // touched.
        std::map<std::uint32_t, std::pair<std::string, std::pair<int, int>>> counts;
        // The plain sample's rows stand for those inside the block, as the unpacked words are the
        // same. Mix, for one, gets two JALs from the plain calls, at 0x1010 and at the end of the
        // tail, on top of the sample's own.
        for (const tRecord& r : Cat({packed.Calls(false), PlainSampleRows(), packed.Calls(true)})) {
            auto& [name, jalAndJ] = counts[addresses.at(r.Function)];
            name = r.Function;
            // The conditional yields a reference to one of the two counters, so the increment
            // changes the map itself.
            ++(r.Kind == "JAL" ? jalAndJ.first : jalAndJ.second);
        }
        // No segment holds the sample's addresses: the segment column is empty.
        std::string expected = "target,jal,j,function,segment\r\n";
        for (const auto& [address, count] : counts)
            expected += Hex8(address) + "," + std::to_string(count.second.first) + "," +
                        std::to_string(count.second.second) + "," + count.first + ",\r\n";
        EXPECT_EQ(Cli({"targets", packed.Write(dir, 1, "packed.z64"), SampleCod(), "--decompress",
                       "--format", "csv"})
                      .Out,
                  expected);
    }
}

TEST(Compressed, APlainSearchOfPackedBytesReportsFalseRowsThatDecompressRemoves) {
    // Random bytes pack to about their own size, and a sixty-fourth of the packed words have a
    // JAL's opcode. Name the target of the first one that the unpacked data does not hold.
    std::mt19937 random(5);
    tBytes data(1024);
    for (std::uint8_t& b : data)
        b = std::uint8_t(random());
    const tBytes packed = PackYaz0(data);
    const auto wordAt = [](const tBytes& b, std::size_t at) {
        return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    };
    std::optional<std::uint32_t> ghost;
    // Starts behind the 16-byte header and stops at the first word that fits. Steps of four visit
    // just the words that a search of the stored image reads.
    for (std::size_t at = 16; at + 4 <= packed.size() && !ghost; at += 4) {
        const std::uint32_t w = wordAt(packed, at);
        bool inData = false;
        // Only aligned words of the data are compared, since a search of the unpacked bytes looks
        // at no others.
        for (std::size_t d = 0; d + 4 <= data.size(); d += 4)
            inData = inData || wordAt(data, d) == w;
        if ((w >> 26) == 3 && !inData)
            ghost = w;
    }
    // Without such a word there would be nothing to search for, and the rest of the test would
    // mean nothing.
    ASSERT_TRUE(ghost);
    TTempDir dir;
    const std::string rom = dir.Write("random.z64", TPackedImage(packed).Bytes());
    // Undoes the encoding of Jal: an index of 0x11B becomes 0x46C and then 0x8000046C. The top
    // bits are supplied here because the word does not hold them.
    const std::string cod =
        dir.Write("ghost.cod", Hex8(0x80000000 | (*ghost & 0x03FFFFFF) << 2) + ",Ghost\r\n");

    const tRunResult plain = Cli({"search", rom, cod, "--format", "csv"});
    const std::vector<tRecord> rows = ParseCsv(plain.Out);
    // Needed because the loop below passes on an empty list, and the search has to find the ghost
    // in the packed bytes first.
    ASSERT_FALSE(rows.empty());
    for (const tRecord& r : rows) {
        const std::uint64_t offset = std::stoull(r.Offset, nullptr, 16);
        EXPECT_GE(offset, TPackedImage::BlockOffset);
        EXPECT_LT(offset, TPackedImage::BlockOffset + packed.size());
    }
    // The same symbol gives no row once the block is unpacked, neither from its data nor from its
    // packed bytes.
    EXPECT_EQ(Cli({"search", rom, cod, "--decompress"}).Out, "");
}

} // namespace
