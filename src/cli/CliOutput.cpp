#include "CliOutput.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "io/Text.h"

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

std::string JsonString(std::string_view latin1) {
    return nlohmann::json(Latin1ToUtf8(latin1)).dump();
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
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

// The two upper-case hexadecimal digits of each byte.
struct tHexPairs {
    char Pairs[256][2];
    constexpr tHexPairs() : Pairs() {
        constexpr char Digits[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            Pairs[b][0] = Digits[b >> 4];
            Pairs[b][1] = Digits[b & 0xF];
        }
    }
};
constexpr tHexPairs HexPairs;

// Appends "0x" and at least eight upper-case hexadecimal digits, as FormatOffset writes them.
void AppendOffset(std::string& out, std::uint64_t offset) {
    if (offset >> 32 == 0) {
        const auto v = static_cast<std::uint32_t>(offset);
        char text[10] = {'0', 'x'};
        for (int i = 0; i < 4; ++i) {
            const char* pair = HexPairs.Pairs[(v >> (24 - 8 * i)) & 0xFF];
            text[2 + 2 * i] = pair[0];
            text[3 + 2 * i] = pair[1];
        }
        out.append(text, sizeof text);
        return;
    }
    static constexpr char Digits[] = "0123456789ABCDEF";
    int count = 8;
    while (count < 16 && (offset >> (4 * count)) != 0)
        ++count;
    char text[18] = {'0', 'x'};
    for (int i = 0; i < count; ++i)
        text[1 + count - i] = Digits[(offset >> (4 * i)) & 0xF];
    out.append(text, static_cast<std::size_t>(2 + count));
}

// Upper-case hexadecimal without leading zeros, as CallerText writes the offset.
void AppendHex(std::string& out, std::uint32_t value) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    int count = 1;
    while (count < 8 && (value >> (4 * count)) != 0)
        ++count;
    for (int i = count - 1; i >= 0; --i)
        out.push_back(Digits[(value >> (4 * i)) & 0xF]);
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
    TRowBuilder& operator<<(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
        return *this;
    }
    TRowBuilder& Offset(std::uint64_t value) {
        std::string text; // only values past 32 bits take this way
        if (value >> 32 != 0) {
            AppendOffset(text, value);
            return *this << text;
        }
        const auto v = static_cast<std::uint32_t>(value);
        *at_++ = '0';
        *at_++ = 'x';
        for (int i = 0; i < 4; ++i) {
            const char* pair = HexPairs.Pairs[(v >> (24 - 8 * i)) & 0xFF];
            *at_++ = pair[0];
            *at_++ = pair[1];
        }
        return *this;
    }
    TRowBuilder& Decimal(std::uint64_t value) {
        at_ = std::to_chars(at_, at_ + 20, value).ptr;
        return *this;
    }
    TRowBuilder& Hex(std::uint32_t value) {
        static constexpr char Digits[] = "0123456789ABCDEF";
        int count = 1;
        while (count < 8 && (value >> (4 * count)) != 0)
            ++count;
        for (int i = count - 1; i >= 0; --i)
            *at_++ = Digits[(value >> (4 * i)) & 0xF];
        return *this;
    }
    char* End() const { return at_; }

private:
    char* at_;
};

// Room enough for one row beside its name.
constexpr std::size_t RowRoom = 160;
// A JSON result's fixed text and numbers, more than RowRoom.
constexpr std::size_t JsonRowRoom = 512;

} // namespace

std::string_view KindName(tCallKind kind) {
    return kind == tCallKind::J ? "J" : "JAL";
}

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

void WriteInfoJson(TOutput& out, const tStatusValues& status, const tHeaderFacts* facts) {
    nlohmann::ordered_json doc = {{"filename", Latin1ToUtf8(status.FileName)},
                                  {"name", Latin1ToUtf8(status.Name)},
                                  {"country", Latin1ToUtf8(status.Country)},
                                  {"size", Latin1ToUtf8(status.Size)},
                                  {"format", Latin1ToUtf8(status.Format)}};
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
                               {"header", {hex(c.Stored.Word1), hex(c.Stored.Word2)}},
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

void WriteResults(TOutput& out, tResultFormat format, const tResultSource& source) {
    const std::vector<tSymbol>& symbols = source.Symbols;
    const tResultOrder& order = source.Order;
    const bool json = format == tResultFormat::Json, csv = format == tResultFormat::Csv;
    const auto quote = [&](const std::string& name) {
        return json ? JsonString(name) : csv ? CsvField(name) : EscapeControlBytes(name);
    };
    std::vector<std::string> names(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i)
        names[i] = quote(symbols[i].Name);
    // The callers' names, quoted once each as they are met, without the closing quote: "+0xOFF"
    // needs no quoting, so the caller's text is the quoted name, the offset and the quote.
    std::vector<std::string> callerNames(source.SymbolTable.Count());
    std::vector<bool> callerClosed(source.SymbolTable.Count());
    std::vector<bool> callerQuoted(source.SymbolTable.Count());
    const bool withSites = format != tResultFormat::Text;

    const tStatusValues& status = source.Status;
    if (json) {
        out << "{\n  \"image\": {\n    \"filename\": " << JsonString(status.FileName)
            << ",\n    \"name\": " << JsonString(status.Name)
            << ",\n    \"country\": " << JsonString(status.Country)
            << ",\n    \"size\": " << JsonString(status.Size)
            << ",\n    \"format\": " << JsonString(status.Format) << "\n  },\n  \"results\": [";
        if (order.empty())
            out << "]";
    } else if (csv) {
        out << "function,offset,kind,address,caller,container,inner_offset\r\n";
    }

    // The rows go in name order, the matches lie in scan order: each is fetched well ahead, as
    // waiting for them cost more than writing the rows.
    constexpr std::size_t Ahead = 16;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + Ahead < order.size()) {
            __builtin_prefetch(&source.Matches[order[k + Ahead]]);
            if (!source.Places.empty())
                __builtin_prefetch(&source.Places[order[k + Ahead]]);
        }
        const tCallMatch m = source.Matches[order[k]];
        const std::string& name = names[m.Symbol()];
        TCrossReference::tSite site;
        const std::string* caller = nullptr;
        // Within a block's unpacked bytes, or in the plain bytes of the file.
        const tInnerPlace place = source.Places.empty() ? tInnerPlace{} : source.Places[order[k]];
        const bool inBlock = place.Block != tWordRun::NoBlock;
        const auto appendOffset = [&](std::string& line) {
            AppendOffset(line, m.Offset());
            if (inBlock) {
                line.push_back('+');
                AppendOffset(line, place.Offset);
            }
        };
        if (withSites) {
            site = inBlock ? source.CrossReference.SiteInBlock(place.Block, place.Offset)
                           : source.CrossReference.SiteOf(m.Offset());
            if (site.Caller) {
                const std::size_t row = site.Caller->Row;
                if (!callerQuoted[row]) {
                    const std::string& callerName = source.SymbolTable[row].Detail;
                    std::string quoted = json  ? JsonString(callerName)
                                         : csv ? CsvField(callerName)
                                               : EscapeControlBytes(callerName);
                    const bool closed =
                        (json || csv) && quoted.size() > callerName.size() && quoted.front() == '"';
                    if (closed)
                        quoted.pop_back();
                    callerNames[row] = std::move(quoted);
                    callerClosed[row] = closed;
                    callerQuoted[row] = true;
                }
                caller = &callerNames[row];
            }
        }
        const auto appendCaller = [&](std::string& line) {
            line.append(*caller).append("+0x"sv);
            AppendHex(line, site.Caller->Offset);
            if (callerClosed[site.Caller->Row])
                line.push_back('"');
        };
        std::string& line = out.Reserve(name.size() + (caller ? 2 * caller->size() : 0) +
                                        (json ? JsonRowRoom : RowRoom));
        switch (format) {
        case tResultFormat::Text:
            line.append(name).push_back('\t');
            appendOffset(line);
            line.push_back('\n');
            break;
        case tResultFormat::Wide:
            line.append(name).push_back('\t');
            appendOffset(line);
            line.append(1, '\t').append(KindName(m.Kind())).push_back('\t');
            if (site.Address)
                AppendOffset(line, *site.Address);
            line.push_back('\t');
            if (caller)
                appendCaller(line);
            line.push_back('\n');
            break;
        case tResultFormat::Csv: {
            const std::size_t at = line.size();
            line.resize(at + 128 + name.size() + (caller ? caller->size() : 0));
            TRowBuilder row(line.data() + at);
            row << name << ","sv;
            row.Offset(m.Offset()) << ","sv << KindName(m.Kind()) << ","sv;
            if (site.Address)
                row.Offset(*site.Address);
            row << ","sv;
            if (caller) {
                row << *caller << "+0x"sv;
                row.Hex(site.Caller->Offset);
                if (callerClosed[site.Caller->Row])
                    row << "\""sv;
            }
            row << ","sv;
            if (inBlock) {
                row << ContainerName(source.Blocks[place.Block].Format) << ","sv;
                row.Offset(place.Offset);
            } else {
                row << ","sv;
            }
            row << "\r\n"sv;
            line.resize(static_cast<std::size_t>(row.End() - line.data()));
            break;
        }
        case tResultFormat::Json: {
            // Room for the fixed text and the numbers, the name and the caller's name.
            const std::size_t room = 640 + name.size() + (caller ? caller->size() : 0);
            const std::size_t at = line.size();
            line.resize(at + room);
            TRowBuilder row(line.data() + at);
            row << (k == 0 ? "\n    {\n      \"function\": "sv : ",\n    {\n      \"function\": "sv)
                << name << ",\n      \"offset\": \""sv;
            row.Offset(m.Offset()) << "\",\n      \"offset_value\": "sv;
            row.Decimal(m.Offset()) << ",\n      \"kind\": \""sv << KindName(m.Kind());
            if (site.Address) {
                row << "\",\n      \"address\": \""sv;
                row.Offset(*site.Address) << "\",\n      \"address_value\": "sv;
                row.Decimal(*site.Address);
            } else {
                row << "\",\n      \"address\": null,\n      \"address_value\": null"sv;
            }
            row << ",\n      \"caller\": "sv;
            if (caller) {
                row << *caller << "+0x"sv;
                row.Hex(site.Caller->Offset);
                if (callerClosed[site.Caller->Row])
                    row << "\""sv;
            } else {
                row << "null"sv;
            }
            if (inBlock) {
                row << ",\n      \"container\": \""sv
                    << ContainerName(source.Blocks[place.Block].Format)
                    << "\",\n      \"inner_offset\": \""sv;
                row.Offset(place.Offset) << "\",\n      \"inner_offset_value\": "sv;
                row.Decimal(place.Offset);
            } else {
                row << ",\n      \"container\": null,\n      \"inner_offset\": null,\n      "
                       "\"inner_offset_value\": null"sv;
            }
            row << "\n    }"sv;
            line.resize(static_cast<std::size_t>(row.End() - line.data()));
            break;
        }
        }
    }
    if (json) {
        if (!order.empty())
            out << "\n  ]";
        out << "\n}\n";
    }
}

void WriteBlocks(TOutput& out, tResultFormat format, const std::vector<tBlock>& blocks) {
    if (format == tResultFormat::Json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const tBlock& b : blocks) {
            std::string offset;
            AppendOffset(offset, b.Offset);
            list.push_back({{"offset", offset},
                            {"offset_value", b.Offset},
                            {"format", std::string(ContainerName(b.Format))},
                            {"packed_size", b.PackedSize},
                            {"unpacked_size", b.UnpackedSize}});
        }
        out << list.dump(2) << '\n';
        return;
    }
    const bool csv = format == tResultFormat::Csv;
    if (csv)
        out << "offset,format,packed_size,unpacked_size\r\n";
    for (const tBlock& b : blocks) {
        std::string line;
        AppendOffset(line, b.Offset);
        line.append(1, csv ? ',' : '\t')
            .append(ContainerName(b.Format))
            .push_back(csv ? ',' : '\t');
        AppendDecimal(line, b.PackedSize);
        line.push_back(csv ? ',' : '\t');
        AppendDecimal(line, b.UnpackedSize);
        line.append(csv ? "\r\n" : "\n");
        out << line;
    }
}

void WriteTargets(TOutput& out, tResultFormat format, const std::vector<tCallTarget>& targets,
                  const std::vector<const std::string*>& names) {
    const bool json = format == tResultFormat::Json, csv = format == tResultFormat::Csv;
    if (json)
        out << "[";
    else if (csv)
        out << "target,jal,j,name\r\n";
    const auto quote = [&](const std::string& name) {
        return json ? JsonString(name) : csv ? CsvField(name) : EscapeControlBytes(name);
    };
    // Most targets have no name: the empty one is quoted once.
    const std::string unnamed = quote(std::string());
    std::string named;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const tCallTarget& t = targets[k];
        if (names[k])
            named = quote(*names[k]);
        const std::string& quoted = names[k] ? named : unnamed;
        std::string& line = out.Reserve(quoted.size() + RowRoom);
        if (json) {
            line.append(k == 0 ? "\n  {\n    \"target\": \"" : ",\n  {\n    \"target\": \"");
            AppendOffset(line, t.Target);
            line.append("\",\n    \"jal\": ");
            AppendDecimal(line, t.Jal);
            line.append(",\n    \"j\": ");
            AppendDecimal(line, t.J);
            line.append(",\n    \"name\": ").append(quoted).append("\n  }");
            continue;
        }
        const char sep = csv ? ',' : '\t';
        AppendOffset(line, t.Target);
        line.push_back(sep);
        AppendDecimal(line, t.Jal);
        line.push_back(sep);
        AppendDecimal(line, t.J);
        line.push_back(sep);
        line.append(quoted).append(csv ? "\r\n" : "\n");
    }
    if (json)
        out << (targets.empty() ? "]\n" : "\n]\n");
}
