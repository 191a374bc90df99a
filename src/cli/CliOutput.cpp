#include "CliOutput.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "io/Hex.h"
#include "io/Text.h"
#include "search/Workers.h"

using namespace std::string_view_literals;

namespace {

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Whether a name is the same quoted as it is: no byte that the format would escape or quote.
bool PlainForText(std::string_view name) {
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == '\\')
            return false;
    }
    return true;
}
bool PlainForCsv(std::string_view name) {
    // A loop of its own: find_first_of looks each byte up in the set with a call.
    for (const char c : name)
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return false;
    return true;
}
// Between JSON's quotes as it is: printable ASCII without quotes or backslashes.
bool PlainForJson(std::string_view name) {
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\')
            return false;
    }
    return true;
}

// The JSON string of Latin-1 bytes, as nlohmann::json's dump() writes their UTF-8. A name of
// plain characters (most of them) is put between quotes here: a json value for each cost more
// than the rows.
std::string JsonString(std::string_view latin1) {
    if (PlainForJson(latin1)) {
        std::string out;
        out.reserve(latin1.size() + 2);
        return out.append(1, '"').append(latin1).append(1, '"');
    }
    return nlohmann::json(Latin1ToUtf8(latin1)).dump();
}

std::string CsvField(std::string_view text) {
    if (PlainForCsv(text))
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Appends "0x" and at least eight upper-case hexadecimal digits, as FormatOffset writes them.
void AppendOffset(std::string& out, std::uint64_t offset) {
    char text[18];
    out.append(text, WriteOffsetText(offset, text));
}

void AppendDecimal(std::string& out, std::uint64_t value) {
    if (value < 10) {
        out.push_back(static_cast<char>('0' + value));
        return;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A row built in place: the pieces are copied with their lengths known, as one append of many
// small ones costs more than the bytes.
class TRowBuilder {
public:
    explicit TRowBuilder(char* at) : at_(at) {}
    [[gnu::always_inline]] TRowBuilder& operator<<(std::string_view text) {
        Copy(at_, text.data(), text.size());
        at_ += text.size();
        return *this;
    }
    [[gnu::always_inline]] TRowBuilder& Offset(std::uint64_t value) {
        if (value >> 32 != 0) [[unlikely]]
            return WideOffset(value);
        const auto v = static_cast<std::uint32_t>(value);
        at_[0] = '0';
        at_[1] = 'x';
        WriteHex8(v, at_ + 2);
        at_ += 10;
        return *this;
    }
    [[gnu::always_inline]] TRowBuilder& Decimal(std::uint64_t value) {
        if (value < 10) {
            *at_++ = static_cast<char>('0' + value);
            return *this;
        }
        at_ = std::to_chars(at_, at_ + 20, value).ptr;
        return *this;
    }
    TRowBuilder& Hex(std::uint32_t value) {
        at_ += WriteHexDigits(value, at_);
        return *this;
    }
    char* End() const { return at_; }

private:
    // The `n` bytes at `from`, a row's short texts (its separators, names and kinds) without a
    // call: a call to copy each cost a CSV row about a third of its formatting. Up to 16 bytes are
    // copied as two words that may overlap, each read and written within the text.
    // The first and the last word of `n` bytes, at least one word's: the two overlap where n is
    // less than two words.
    template <typename tWord>
    [[gnu::always_inline]] static void CopyEnds(char* to, const char* from, std::size_t n) {
        tWord head, tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
        std::memcpy(to, &head, sizeof head);
        std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    }
    [[gnu::always_inline]] static void Copy(char* to, const char* from, std::size_t n) {
        if (n > 16) {
            std::memcpy(to, from, n);
        } else if (n >= 8) {
            CopyEnds<std::uint64_t>(to, from, n);
        } else if (n >= 4) {
            CopyEnds<std::uint32_t>(to, from, n);
        } else if (n != 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

    // Values past 32 bits, which few images have.
    [[gnu::noinline]] TRowBuilder& WideOffset(std::uint64_t value) {
        at_ += WriteOffsetText(value, at_);
        return *this;
    }

    char* at_;
};

// Room enough for one row's fixed text and numbers beside its names.
constexpr std::size_t RowRoom = 160;
constexpr std::size_t JsonRowRoom = 640;

// The bytes a piece of output aims at: large writes, and few of them in memory at once.
constexpr std::size_t OutputPieceBytes = std::size_t{256} << 10;

// Writes rows [0, count) in pieces of about OutputPieceBytes, which `rows(piece, begin, end)`
// appends rows [begin, end) to. The size of a row is measured on a few rows spread over them.
template <typename tRows>
void WriteRows(TOutput& out, std::size_t count, TWorkers& workers, const tRows& rows) {
    constexpr std::size_t Sample = 64;
    std::size_t perPiece = Sample, pieceBytes = 0;
    if (count > Sample) {
        TPiece piece;
        for (std::size_t i = 0; i < Sample; ++i)
            rows(piece, i * (count / Sample), i * (count / Sample) + 1);
        perPiece = std::clamp<std::size_t>(OutputPieceBytes * Sample /
                                               std::max<std::size_t>(piece.Size(), 1),
                                           Sample, std::size_t{1} << 16);
        pieceBytes = piece.Size() * perPiece / Sample;
    }
    // The pieces made by the time one's turn comes go in one write with it, up to four: fewer,
    // larger writes fill a file's cache sooner (8.6 MB in writes of 416 KiB: 12% less time than in
    // writes of 208 KiB; W1's CSV search 4% faster side by side). The targets' pieces go one a
    // write: several at once measured 1% to 4% slower for W1's targets, side by side. The pieces
    // are made on the threads that the search started, as the targets' are, or on a thread for
    // every eight pieces when that is more: the writing sets the pace, and starting more threads
    // (W1: seven, about 0.5 ms before the first piece is begun) made W1's text and CSV searches
    // slower, not faster (side by side 0.88x and 0.94x with those only).
    const std::size_t pieces = (count + perPiece - 1) / perPiece;
    const auto threads =
        std::max(workers.Started(),
                 static_cast<unsigned>(std::min<std::size_t>(workers.Count(), pieces / 8)));
    WritePieces(
        out, pieces, workers,
        [&](std::size_t index, TPiece& piece, unsigned) {
            rows(piece, index * perPiece, std::min(count, (index + 1) * perPiece));
        },
        pieceBytes + pieceBytes / 4, threads, 4);
}

bool IsJson(tResultFormat format) {
    return format == tResultFormat::Json || format == tResultFormat::Jsonl;
}

std::string Quoted(tResultFormat format, const std::string& name) {
    return IsJson(format)                 ? JsonString(name)
           : format == tResultFormat::Csv ? CsvField(name)
                                          : EscapeControlBytes(name);
}

} // namespace

void WriteInfo(TOutput& out, const tStatusValues& status) {
    const std::string* values[] = {&status.FileName, &status.Name, &status.Country, &status.Size,
                                   &status.Format};
    for (std::size_t i = 0; i < StatusLabels.size(); ++i)
        out << StatusLabels[i] << ' ' << EscapeControlBytes(*values[i]) << '\n';
}

void WriteFacts(TOutput& out, const tHeaderFacts& facts) {
    for (const std::string& line : HeaderFactLines(facts))
        out << line << '\n';
}

namespace {

// The file type that the scene names each byte order by; empty for the one it has no name for.
std::string_view SceneName(tFormat format) {
    switch (format) {
    case FormatN64:
        return "z64";
    case FormatV64:
        return "v64";
    case FormatSwapedV64:
        return "n64";
    default:
        return {};
    }
}

// The header's name without the spaces and zero bytes that pad it to its 20 bytes.
std::string_view Unpadded(std::string_view name) {
    const auto last = name.find_last_not_of(std::string_view(" \0", 2));
    return name.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

} // namespace

std::vector<std::pair<std::string_view, std::string>> ImageFields(const tStatusValues& status,
                                                                  tFormat byteOrder) {
    // The summary of a file without a header has "-" for the header's values: its name is
    // never "-" otherwise, being 20 bytes long.
    const bool header = status.Name != "-";
    std::string size = "null";
    if (const std::string_view text = status.Size;
        !text.empty() && text[0] >= '0' && text[0] <= '9')
        size = text.substr(0, text.find(' '));
    const std::string_view scene = SceneName(byteOrder);
    return {{"filename", JsonString(status.FileName)},
            {"name", header ? JsonString(Unpadded(status.Name)) : "null"},
            {"country", header ? JsonString(status.Country) : "null"},
            {"size", size},
            {"format", JsonString(status.Format)},
            {"byte_order", scene.empty() ? "null" : JsonString(scene)}};
}

void WriteInfoJson(TOutput& out, const tStatusValues& status, tFormat byteOrder,
                   const tHeaderFacts* facts) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, value] : ImageFields(status, byteOrder))
        doc[std::string(key)] = nlohmann::ordered_json::parse(value);
    if (facts) {
        const auto value = [](const auto& fact, auto make) -> nlohmann::ordered_json {
            return fact.Value ? nlohmann::ordered_json(make(*fact.Value))
                              : nlohmann::ordered_json(nullptr);
        };
        const auto hex = [](std::uint32_t v) {
            std::string text;
            AppendOffset(text, v);
            return text;
        };
        doc["game_code"] =
            value(facts->GameCode, [](const std::string& v) { return Latin1ToUtf8(v); });
        doc["revision"] = value(facts->Revision, [](std::uint8_t v) { return int{v}; });
        doc["cic"] = value(facts->Cic, [](tCic v) { return std::string(CicName(v)); });
        doc["entry_point"] = value(facts->EntryPoint, hex);
        doc["entry_point_value"] = value(facts->EntryPoint, [](std::uint32_t v) { return v; });
        doc["load_address"] = value(facts->LoadAddress, hex);
        doc["load_address_value"] = value(facts->LoadAddress, [](std::uint32_t v) { return v; });
        if (facts->Checksum.Value) {
            const tChecksumCheck& c = *facts->Checksum.Value;
            doc["checksum"] = {{"computed", {hex(c.Computed.Word1), hex(c.Computed.Word2)}},
                               {"computed_value", {c.Computed.Word1, c.Computed.Word2}},
                               {"header", {hex(c.Stored.Word1), hex(c.Stored.Word2)}},
                               {"header_value", {c.Stored.Word1, c.Stored.Word2}},
                               {"matches", c.Matches()}};
        } else {
            doc["checksum"] = nullptr;
        }
        // Why the facts that are missing are.
        nlohmann::ordered_json missing = nlohmann::ordered_json::object();
        const auto why = [&](const char* key, const std::string& reason) {
            if (!reason.empty())
                missing[key] = Latin1ToUtf8(reason);
        };
        why("game_code", facts->GameCode.Reason);
        why("revision", facts->Revision.Reason);
        why("cic", facts->Cic.Reason);
        why("entry_point", facts->EntryPoint.Reason);
        why("load_address", facts->LoadAddress.Reason);
        why("checksum", facts->Checksum.Reason);
        doc["missing"] = missing;
    }
    out << doc.dump(2) << '\n';
}

namespace {

// What each row of an image starts with: with several images its path and a colon (text, wide)
// or its column (CSV); in jsonl always the object's opening and its "image".
std::string ImagePrefix(tResultFormat format, const tImageRows& image) {
    if (format == tResultFormat::Jsonl)
        return "{\"image\":" + JsonString(image.Path) + ",";
    if (!image.Several || format == tResultFormat::Json)
        return {};
    return format == tResultFormat::Csv ? CsvField(image.Path) + ","
                                        : EscapeControlBytes(std::string(image.Path)) + ":";
}

// JSON's opening of an image's rows: its summary as the "image" object (null without one), then
// the list named `list` opened.
void WriteJsonHead(TOutput& out, const tImageRows& image, std::string_view list) {
    out << "{\n  \"image\": ";
    if (image.Status) {
        const char* separator = "{\n    \"";
        for (const auto& [key, value] : ImageFields(*image.Status, image.ByteOrder)) {
            out << separator << key << "\": " << value;
            separator = ",\n    \"";
        }
        if (image.Several)
            out << ",\n    \"path\": " << JsonString(image.Path);
        out << "\n  }";
    } else {
        out << "null";
    }
    out << ",\n  \"" << list << "\": [";
}

// JSON's closing of the list and the image's object.
void WriteJsonTail(TOutput& out, bool any) {
    out << (any ? "\n  ]\n}\n" : "]\n}\n");
}

} // namespace

// The rows of a search, any of which any thread can write: every name they need is quoted before
// the first is written.
class TResultRows {
public:
    TResultRows(tResultFormat format, const tResultSource& source)
        : format_(format), source_(source) {
        // Callers' names are quoted as a whole with their "+0xOFF", which needs no quoting:
        // the quoted name, the offset, then the closing quote. Text rows have none.
        // Without rows nothing is quoted (nor is room made for a name of each symbol), and only
        // the names of symbols with rows are.
        imagePrefix_ = ImagePrefix(format, source.Image);
        if (source.Matches.empty())
            return;
        names_.resize(source.Symbols.size());
        if (format != tResultFormat::Text) {
            callers_ = source.SymbolTable.DetailValues(
                [&](const std::string& name) { return RowName(name); });
            // The segments' names, by the index a site gives, for every format but text.
            const std::vector<tSegment>& wholes = source.CrossReference.Segments().Wholes();
            for (const tSegment& w : wholes)
                segmentNames_.push_back(Quoted(format, w.Name));
            for (std::size_t b = 0; b < source.Blocks.size(); ++b) {
                const std::optional<tSegment> segment = source.CrossReference.BlockSegment(b);
                segmentNames_.push_back(segment ? Quoted(format, segment->Name) : std::string());
            }
        }
        std::vector<bool> called(names_.size());
        for (const tCallMatch m : source.Matches)
            called[m.Symbol()] = true;
        // Without homes a match's candidates are the rows at its address: counted a symbol.
        const bool countCandidates = format != tResultFormat::Text && !source.Candidates.Counted();
        if (countCandidates)
            symbolCandidates_.resize(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (called[i]) {
                names_[i] = RowName(source.Symbols[i].Name);
                if (countCandidates)
                    symbolCandidates_[i] = source.CrossReference.RowsAt(source.Symbols[i].Address);
            }
        }
    }

    const tResultSource& Source() const { return source_; }
    tResultFormat Format() const { return format_; }

    // Rows [begin, end) of the results, in the results list's order.
    void Write(TPiece& piece, std::size_t begin, std::size_t end) const {
        // The rows go in name order, the matches lie in scan order: each is fetched well
        // ahead, as waiting for them cost more than writing the rows.
        constexpr std::size_t Ahead = 16;
        const tResultOrder& order = source_.Order;
        for (std::size_t k = begin; k < end; ++k) {
            if (k + Ahead < end) {
                __builtin_prefetch(&source_.Matches[order[k + Ahead]]);
                if (!source_.Places.empty())
                    __builtin_prefetch(&source_.Places[order[k + Ahead]]);
            }
            Row(piece, k);
        }
    }

    void Row(TPiece& piece, std::size_t k) const {
        const std::uint32_t index = source_.Order[k];
        const tCallMatch m = source_.Matches[index];
        const tRowName& name = names_[m.Symbol()];
        // Within a block's unpacked bytes, or in the plain bytes of the file.
        const tInnerPlace place = source_.Places.empty() ? tInnerPlace{} : source_.Places[index];
        const bool inBlock = place.Block != tWordRun::NoBlock;
        TCrossReference::tSite site;
        const tRowName* caller = nullptr;
        if (format_ != tResultFormat::Text) {
            site = inBlock ? source_.CrossReference.SiteInBlock(place.Block, place.Offset)
                           : source_.CrossReference.SiteOf(m.Offset());
            if (site.Caller)
                caller = &callers_[site.Caller->Row];
        }
        const std::size_t callerSize = caller ? caller->Size + 2 : 0;
        const std::string* segment =
            site.SegmentIndex < segmentNames_.size() ? &segmentNames_[site.SegmentIndex] : nullptr;
        const std::size_t segmentSize = segment ? segment->size() : 0;
        // Text rows have none.
        const std::uint32_t candidates = format_ == tResultFormat::Text ? 0
                                         : source_.Candidates.Counted()
                                             ? source_.Candidates.Of(index, m.Symbol())
                                             : symbolCandidates_[m.Symbol()];
        TRowBuilder row(piece.Room(imagePrefix_.size() + name.Size + 2 + callerSize + segmentSize +
                                   (IsJson(format_) ? JsonRowRoom : RowRoom)));
        // Rows of one image have no prefix: no copy is called for them.
        if (!imagePrefix_.empty())
            row << imagePrefix_;
        const auto appendName = [&] {
            if (name.Open)
                row << "\""sv;
            row << TextOf(name);
            if (name.Closed)
                row << "\""sv;
        };
        const auto appendCaller = [&] {
            if (caller->Open)
                row << "\""sv;
            row << TextOf(*caller) << "+0x"sv;
            row.Hex(site.Caller->Offset);
            if (caller->Closed)
                row << "\""sv;
        };
        const auto appendOffset = [&] {
            row.Offset(m.Offset());
            if (inBlock) {
                row << "+"sv;
                row.Offset(place.Offset);
            }
        };
        // With references: the lui of a HILO row, in the row's own offsets (a block's inner
        // ones within a block).
        const bool refs = source_.HiWords != nullptr;
        const std::uint32_t hiBytes =
            refs && index < source_.HiWords->size() ? 4u * (*source_.HiWords)[index] : 0;
        const bool hasHi = refs && m.Kind() == tCallKind::HiLo;
        const std::uint64_t hi = (inBlock ? place.Offset : m.Offset()) - hiBytes;
        // The fields of a JSON row, indented or (compact) for jsonl.
        const auto jsonFields = [&](auto compact) {
            constexpr bool C = decltype(compact)::value;
            const auto s = [](std::string_view indented, std::string_view tight) {
                return C ? tight : indented;
            };
            row << s("\n      \"function\": "sv, "\"function\":"sv);
            appendName();
            row << s(",\n      \"offset\": \""sv, ",\"offset\":\""sv);
            row.Offset(m.Offset())
                << s("\",\n      \"offset_value\": "sv, "\",\"offset_value\":"sv);
            row.Decimal(m.Offset())
                << s(",\n      \"kind\": \""sv, ",\"kind\":\""sv) << CallKindName(m.Kind());
            if (site.Address) {
                row << s("\",\n      \"address\": \""sv, "\",\"address\":\""sv);
                row.Offset(*site.Address)
                    << s("\",\n      \"address_value\": "sv, "\",\"address_value\":"sv);
                row.Decimal(*site.Address);
            } else {
                row << s("\",\n      \"address\": null,\n      \"address_value\": null"sv,
                         "\",\"address\":null,\"address_value\":null"sv);
            }
            row << s(",\n      \"caller\": "sv, ",\"caller\":"sv);
            if (caller)
                appendCaller();
            else
                row << "null"sv;
            if (inBlock) {
                row << s(",\n      \"container\": \""sv, ",\"container\":\""sv)
                    << ContainerName(source_.Blocks[place.Block].Format)
                    << s("\",\n      \"inner_offset\": \""sv, "\",\"inner_offset\":\""sv);
                row.Offset(place.Offset)
                    << s("\",\n      \"inner_offset_value\": "sv, "\",\"inner_offset_value\":"sv);
                row.Decimal(place.Offset);
            } else {
                row << s(",\n      \"container\": null,\n      \"inner_offset\": null,\n      "
                         "\"inner_offset_value\": null"sv,
                         ",\"container\":null,\"inner_offset\":null,\"inner_offset_value\":null"sv);
            }
            row << s(",\n      \"segment\": "sv, ",\"segment\":"sv);
            if (segment)
                row << *segment;
            else
                row << "null"sv;
            row << s(",\n      \"candidates\": "sv, ",\"candidates\":"sv);
            row.Decimal(candidates);
            if (hasHi) {
                row << s(",\n      \"hi_offset\": \""sv, ",\"hi_offset\":\""sv);
                row.Offset(hi) << s("\",\n      \"hi_offset_value\": "sv,
                                    "\",\"hi_offset_value\":"sv);
                row.Decimal(hi);
            } else if (refs) {
                row << s(",\n      \"hi_offset\": null,\n      \"hi_offset_value\": null"sv,
                         ",\"hi_offset\":null,\"hi_offset_value\":null"sv);
            }
        };
        switch (format_) {
        case tResultFormat::Text:
            appendName();
            row << "\t"sv;
            appendOffset();
            row << "\n"sv;
            break;
        case tResultFormat::Wide:
            appendName();
            row << "\t"sv;
            appendOffset();
            row << "\t"sv << CallKindName(m.Kind()) << "\t"sv;
            if (site.Address)
                row.Offset(*site.Address);
            row << "\t"sv;
            if (caller)
                appendCaller();
            row << "\t"sv;
            if (segment)
                row << *segment;
            row << "\t"sv;
            row.Decimal(candidates);
            if (refs) {
                row << "\t"sv;
                if (hasHi) {
                    if (inBlock)
                        row.Offset(m.Offset()) << "+"sv;
                    row.Offset(hi);
                }
            }
            row << "\n"sv;
            break;
        case tResultFormat::Csv:
            appendName();
            row << ","sv;
            row.Offset(m.Offset()) << ","sv << CallKindName(m.Kind()) << ","sv;
            if (site.Address)
                row.Offset(*site.Address);
            row << ","sv;
            if (caller)
                appendCaller();
            row << ","sv;
            if (inBlock) {
                row << ContainerName(source_.Blocks[place.Block].Format) << ","sv;
                row.Offset(place.Offset);
            } else {
                row << ","sv;
            }
            row << ","sv;
            if (segment)
                row << *segment;
            row << ","sv;
            row.Decimal(candidates);
            if (refs) {
                row << ","sv;
                if (hasHi)
                    row.Offset(hi);
            }
            row << "\r\n"sv;
            break;
        case tResultFormat::Json:
            row << (k == 0 ? "\n    {"sv : ",\n    {"sv);
            jsonFields(std::false_type());
            row << "\n    }"sv;
            break;
        case tResultFormat::Jsonl:
            jsonFields(std::true_type());
            row << "}\n"sv;
            break;
        }
        piece.Commit(row.End());
    }

private:
    // A name as the rows write it: a quote when `Open`, its text, then (after a caller's
    // "+0xOFF") a quote when `Closed`. The text is the name itself where the format takes it as
    // it is (between quotes in JSON), as nearly every name is, and else its quoted form. The
    // texts lie one after another in pool_, which the rows, each reaching a caller of its own,
    // find in the cache more often than texts spread over the table.
    struct tRowName {
        std::size_t At = 0; // in pool_
        std::uint32_t Size = 0;
        bool Open = false;
        bool Closed = false;
    };
    tRowName RowName(const std::string& name) {
        const bool json = IsJson(format_);
        tRowName row{pool_.size(), 0, json, json};
        if (json                            ? PlainForJson(name)
            : format_ == tResultFormat::Csv ? PlainForCsv(name)
                                            : PlainForText(name)) {
            pool_ += name;
        } else {
            std::string text = Quoted(format_, name);
            row.Open = false;
            row.Closed = (json || format_ == tResultFormat::Csv) && text.size() > name.size() &&
                         text.front() == '"';
            if (row.Closed)
                text.pop_back();
            pool_ += text;
        }
        row.Size = static_cast<std::uint32_t>(pool_.size() - row.At);
        return row;
    }
    std::string_view TextOf(const tRowName& name) const {
        return std::string_view(pool_).substr(name.At, name.Size);
    }
    const tResultFormat format_;
    const tResultSource source_;
    std::string pool_;
    std::vector<tRowName> names_;
    std::vector<tRowName> callers_;
    std::string imagePrefix_;               // the image's path with its separator, before each row
    std::vector<std::string> segmentNames_; // quoted
    std::vector<std::uint32_t> symbolCandidates_; // without homes
};

std::string ResultsCsvHeading(bool several, bool refs) {
    return std::string(several ? "image," : "") +
           "function,offset,kind,address,caller,container,inner_offset,segment,candidates" +
           (refs ? ",hi_offset\r\n" : "\r\n");
}

std::string TargetsCsvHeading(bool several, bool refs) {
    return std::string(several ? "image," : "") +
           (refs ? "target,jal,j,ptr,hilo,function,segment\r\n"
                 : "target,jal,j,function,segment\r\n");
}

std::string BlocksCsvHeading(bool several) {
    return std::string(several ? "image," : "") + "offset,format,packed_size,unpacked_size\r\n";
}

TResultWriter::TResultWriter(tResultFormat format, const tResultSource& source)
    : rows_(std::make_unique<TResultRows>(format, source)) {}

TResultWriter::~TResultWriter() = default;

void TResultWriter::Write(TOutput& out, TWorkers& workers) const {
    const tResultSource& source = rows_->Source();
    const tResultFormat format = rows_->Format();
    const std::size_t count = source.Order.size();
    if (format == tResultFormat::Json)
        WriteJsonHead(out, source.Image, "results");
    else if (format == tResultFormat::Csv && source.Image.First)
        out << ResultsCsvHeading(source.Image.Several, source.HiWords != nullptr);
    WriteRows(out, count, workers, [&](TPiece& piece, std::size_t begin, std::size_t end) {
        rows_->Write(piece, begin, end);
    });
    if (format == tResultFormat::Json)
        WriteJsonTail(out, count != 0);
}

void WriteResults(TOutput& out, tResultFormat format, const tResultSource& source,
                  TWorkers& workers) {
    TResultWriter(format, source).Write(out, workers);
}

TBlocksWriter::TBlocksWriter(TOutput& out, tResultFormat format, const tImageRows& image)
    : out_(out), format_(format), lead_(ImagePrefix(format, image)) {
    if (format == tResultFormat::Json)
        WriteJsonHead(out, image, "blocks");
    else if (format == tResultFormat::Csv && image.First)
        out << BlocksCsvHeading(image.Several);
}

void TBlocksWriter::Add(const tBlock& b) {
    std::string line = lead_;
    if (IsJson(format_)) {
        const bool compact = format_ == tResultFormat::Jsonl;
        line.append(compact       ? "\"offset\":\""
                    : count_ == 0 ? "\n    {\n      \"offset\": \""
                                  : ",\n    {\n      \"offset\": \"");
        AppendOffset(line, b.Offset);
        line.append(compact ? "\",\"offset_value\":" : "\",\n      \"offset_value\": ");
        AppendDecimal(line, b.Offset);
        line.append(compact ? ",\"format\":\"" : ",\n      \"format\": \"")
            .append(ContainerName(b.Format))
            .append(compact ? "\",\"packed_size\":" : "\",\n      \"packed_size\": ");
        AppendDecimal(line, b.PackedSize);
        line.append(compact ? ",\"unpacked_size\":" : ",\n      \"unpacked_size\": ");
        AppendDecimal(line, b.UnpackedSize);
        line.append(compact ? "}\n" : "\n    }");
    } else {
        const bool csv = format_ == tResultFormat::Csv;
        AppendOffset(line, b.Offset);
        line.append(1, csv ? ',' : '\t')
            .append(ContainerName(b.Format))
            .push_back(csv ? ',' : '\t');
        AppendDecimal(line, b.PackedSize);
        line.push_back(csv ? ',' : '\t');
        AppendDecimal(line, b.UnpackedSize);
        line.append(csv ? "\r\n" : "\n");
    }
    out_ << line;
    ++count_;
}

void TBlocksWriter::Finish() {
    if (format_ == tResultFormat::Json)
        WriteJsonTail(out_, count_ != 0);
}

void WriteBlocks(TOutput& out, tResultFormat format, const std::vector<tBlock>& blocks,
                 const tImageRows& image) {
    TBlocksWriter writer(out, format, image);
    for (const tBlock& b : blocks)
        writer.Add(b);
    writer.Finish();
}

namespace {

// One target's row, after other rows when `more` (JSON puts a comma between them), after
// `lead` (see ImagePrefix).
template <tResultFormat Format>
[[gnu::always_inline]] inline void AppendTargetRow(TPiece& piece, std::string_view lead,
                                                   const tCallTarget& t, const std::string* named,
                                                   bool more, const std::string* segment = nullptr,
                                                   const tSegmentTarget* refs = nullptr) {
    constexpr bool Json = Format == tResultFormat::Json, Jsonl = Format == tResultFormat::Jsonl,
                   AnyJson = Json || Jsonl, Csv = Format == tResultFormat::Csv;
    constexpr auto Plain = AnyJson ? PlainForJson : Csv ? PlainForCsv : PlainForText;
    constexpr std::string_view Sep = Csv ? ","sv : "\t"sv, LineEnd = Csv ? "\r\n"sv : "\n"sv;
    // Most targets have no name, and most names need no quoting.
    std::string quoted;
    std::string_view name = AnyJson ? "null"sv : ""sv;
    bool wrap = false; // a plain name between JSON's quotes
    if (named) [[unlikely]] {
        if (!Plain(*named))
            name = quoted = Quoted(Format, *named);
        else if (!AnyJson)
            name = *named;
        else
            wrap = true;
    }
    TRowBuilder line(piece.Room(lead.size() + name.size() + (wrap ? named->size() : 0) +
                                (segment ? segment->size() : 0) + RowRoom * (AnyJson ? 2 : 1)));
    // Most rows have no lead and no name: no copy is called for them.
    if (!lead.empty())
        line << lead;
    if constexpr (AnyJson) {
        const auto s = [](std::string_view indented, std::string_view tight) {
            return Jsonl ? tight : indented;
        };
        if constexpr (Json)
            line << (more ? ",\n    {"sv : "\n    {"sv);
        line << s("\n      \"target\": \""sv, "\"target\":\""sv);
        line.Offset(t.Target) << s("\",\n      \"target_value\": "sv, "\",\"target_value\":"sv);
        line.Decimal(t.Target) << s(",\n      \"jal\": "sv, ",\"jal\":"sv);
        line.Decimal(t.Jal) << s(",\n      \"j\": "sv, ",\"j\":"sv);
        line.Decimal(t.J);
        if (refs) {
            line << s(",\n      \"ptr\": "sv, ",\"ptr\":"sv);
            line.Decimal(refs->Ptr) << s(",\n      \"hilo\": "sv, ",\"hilo\":"sv);
            line.Decimal(refs->HiLo);
        }
        line << s(",\n      \"function\": "sv, ",\"function\":"sv);
        if (wrap)
            line << "\""sv << *named << "\""sv;
        else
            line << name;
        line << s(",\n      \"segment\": "sv, ",\"segment\":"sv)
             << (segment ? std::string_view(*segment) : "null"sv);
        line << s("\n    }"sv, "}\n"sv);
    } else {
        line.Offset(t.Target) << Sep;
        line.Decimal(t.Jal) << Sep;
        line.Decimal(t.J) << Sep;
        if (refs) {
            line.Decimal(refs->Ptr) << Sep;
            line.Decimal(refs->HiLo) << Sep;
        }
        if (!name.empty())
            line << name;
        if constexpr (Csv) {
            line << Sep;
            if (segment)
                line << *segment;
        }
        line << LineEnd;
    }
    piece.Commit(line.End());
}

// A row writer of one format, made at compile time, each row after `Lead`.
template <tResultFormat Format> struct tTargetRows {
    std::string_view Lead;
    // Text rows name no segment.
    static constexpr bool Segments = Format != tResultFormat::Text;
    [[gnu::always_inline]] void operator()(TPiece& piece, const tCallTarget& t,
                                           const std::string* named, bool more,
                                           const std::string* segment = nullptr,
                                           const tSegmentTarget* refs = nullptr) const {
        AppendTargetRow<Format>(piece, Lead, t, named, more, segment, refs);
    }
};

// Calls `f` with the row writer of `format`, each row after `lead`.
template <typename tF> void WithTargetRows(tResultFormat format, std::string_view lead, tF&& f) {
    switch (format) {
    case tResultFormat::Json:
        return f(tTargetRows<tResultFormat::Json>{lead});
    case tResultFormat::Jsonl:
        return f(tTargetRows<tResultFormat::Jsonl>{lead});
    case tResultFormat::Csv:
        return f(tTargetRows<tResultFormat::Csv>{lead});
    default:
        return f(tTargetRows<tResultFormat::Text>{lead});
    }
}

struct tSharedLess {
    bool operator()(const tSegmentTarget& a, std::uint32_t b) const { return a.Counts.Target < b; }
    bool operator()(std::uint32_t a, const tSegmentTarget& b) const { return a < b.Counts.Target; }
};

void WriteTargetsHead(TOutput& out, tResultFormat format, const tImageRows& image,
                      bool refs = false) {
    if (format == tResultFormat::Json)
        WriteJsonHead(out, image, "targets");
    else if (format == tResultFormat::Csv && image.First)
        out << TargetsCsvHeading(image.Several, refs);
}

void WriteTargetsTail(TOutput& out, tResultFormat format, bool any) {
    if (format == tResultFormat::Json)
        WriteJsonTail(out, any);
}

} // namespace

void WriteTargets(TOutput& out, tResultFormat format, std::span<const tCallTarget> targets,
                  std::span<const std::string* const> names, TWorkers& workers,
                  const tImageRows& image) {
    WriteTargetsHead(out, format, image);
    const std::string lead = ImagePrefix(format, image);
    WithTargetRows(format, lead, [&](auto appendRow) {
        WriteRows(out, targets.size(), workers,
                  [&](TPiece& piece, std::size_t begin, std::size_t end) {
                      for (std::size_t k = begin; k < end; ++k)
                          appendRow(piece, targets[k], names[k], k != 0);
                  });
    });
    WriteTargetsTail(out, format, !targets.empty());
}

void WriteTargets(TOutput& out, tResultFormat format, const TTargetBuckets& buckets,
                  const tTargetNaming& naming, TWorkers& workers, const tImageRows& image) {
    WriteTargetsHead(out, format, image);
    const std::string lead = ImagePrefix(format, image);
    // Pieces of whole buckets, of some thousands of keys each; the first smaller, so that the
    // writing begins soon. The buckets are of about equal size.
    constexpr std::size_t PieceKeys = 16384;
    const std::size_t perBucket = std::max<std::size_t>(buckets.Keys() / buckets.Buckets(), 1);
    const std::size_t perPiece = std::max<std::size_t>(PieceKeys / perBucket, 1);
    std::vector<std::size_t> firstBucket = {0};
    for (std::size_t b = std::max<std::size_t>(perPiece / 8, 1); b < buckets.Buckets();
         b += perPiece)
        firstBucket.push_back(b);
    firstBucket.push_back(buckets.Buckets());
    // A row of text or CSV without a name is about 20 bytes, of JSON about 140.
    const std::size_t pieceBytes = PieceKeys * ((IsJson(format) ? 144 : 24) + lead.size());
    // Every row but the first written takes JSON's comma: a piece's is left out when no piece
    // before it held a row.
    const bool json = format == tResultFormat::Json;
    const bool named = naming.Table.Count() != 0;
    bool any = false;
    // The segments' names as the format writes them, and the one segment that holds a target.
    std::vector<std::string> segmentNames;
    for (const tSegment& s : naming.Segments)
        segmentNames.push_back(Quoted(format, s.Name));
    const auto holder = [&](std::uint32_t target) -> const std::string* {
        const std::string* found = nullptr;
        for (std::size_t s = 0; s < naming.Segments.size(); ++s) {
            if (!naming.Segments[s].HoldsAddress(target))
                continue;
            if (found)
                return nullptr;
            found = &segmentNames[s];
        }
        return found;
    };
    const auto shared = [&](std::uint32_t target) {
        return std::equal_range(naming.Shared.begin(), naming.Shared.end(), target, tSharedLess());
    };
    // Each thread's room for a piece's keys, kept from one piece to the next.
    std::vector<std::vector<std::uint32_t>> keysOf(workers.Count()), scratch(workers.Count());
    // The pieces are formatted on the threads that the pass started: written to a file, the
    // bytes take longer to write than to format on those (W1: 8.6 MB), and each thread more cost
    // about what it saved, to start and to end.
    WithTargetRows(format, lead, [&](auto appendRow) {
        any = WritePieces(
            out, firstBucket.size() - 1, workers,
            [&](std::size_t p, TPiece& piece, unsigned worker) {
                std::vector<std::uint32_t>& keys = keysOf[worker];
                buckets.SortedKeys(firstBucket[p], firstBucket[p + 1], keys, scratch[worker]);
                if (keys.empty())
                    return;
                std::size_t cursor = naming.Rows.CursorAt(keys.front() & ~std::uint32_t{3});
                // Once for each of hundreds of thousands of targets: made inline.
                TTargetBuckets::ForEachTarget(
                    keys, [&](const tCallTarget& t) __attribute__((always_inline)) {
                        const auto row = named ? naming.Rows.RowAt(t.Target, cursor) : std::nullopt;
                        if (!naming.Shared.empty()) {
                            // A target that overlays share: a row for each that calls it.
                            const auto [first, last] = shared(t.Target);
                            if (first != last) {
                                for (auto it = first; it != last; ++it) {
                                    const tCallTarget& c = it->Counts;
                                    if (std::uint64_t{c.Jal} + c.J < naming.MinCalls ||
                                        (naming.Unnamed && it->Row))
                                        continue;
                                    if (json && piece.Size() == 0)
                                        piece.Lead = 1;
                                    const std::string* segment =
                                        it->Segment ? &segmentNames[static_cast<std::size_t>(
                                                          it->Segment - naming.Segments.data())]
                                                    : nullptr;
                                    appendRow(piece, c,
                                              it->Row ? &naming.Table[*it->Row].Detail : nullptr,
                                              true, segment);
                                }
                                return;
                            }
                        }
                        if (std::uint64_t{t.Jal} + t.J < naming.MinCalls || (naming.Unnamed && row))
                            return;
                        if (json && piece.Size() == 0)
                            piece.Lead = 1;
                        appendRow(piece, t, row ? &naming.Table[*row].Detail : nullptr, true,
                                  decltype(appendRow)::Segments ? holder(t.Target) : nullptr);
                    });
            },
            pieceBytes, workers.Started());
    });
    WriteTargetsTail(out, format, any);
}

void WriteTargetsWithReferences(TOutput& out, tResultFormat format,
                                std::span<const tSegmentTarget> targets,
                                const tTargetNaming& naming, const tImageRows& image) {
    WriteTargetsHead(out, format, image, true);
    const std::string lead = ImagePrefix(format, image);
    std::vector<std::string> segmentNames;
    for (const tSegment& s : naming.Segments)
        segmentNames.push_back(Quoted(format, s.Name));
    bool any = false;
    TPiece piece;
    WithTargetRows(format, lead, [&](auto appendRow) {
        for (const tSegmentTarget& t : targets) {
            const std::uint64_t words = std::uint64_t{t.Counts.Jal} + t.Counts.J + t.Ptr + t.HiLo;
            if (words < naming.MinCalls || (naming.Unnamed && t.Row))
                continue;
            const std::string* segment =
                t.Segment
                    ? &segmentNames[static_cast<std::size_t>(t.Segment - naming.Segments.data())]
                    : nullptr;
            appendRow(piece, t.Counts, t.Row ? &naming.Table[*t.Row].Detail : nullptr, any, segment,
                      &t);
            any = true;
            if (piece.Size() >= OutputPieceBytes) {
                out << piece.View();
                piece.Clear();
            }
        }
    });
    out << piece.View();
    WriteTargetsTail(out, format, any);
}
