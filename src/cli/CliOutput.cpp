#include "CliOutput.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "io/Text.h"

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

// Appends "0x" and at least eight upper-case hexadecimal digits, as FormatOffset writes them.
void AppendOffset(std::string& out, std::uint64_t offset) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    int count = 8;
    while (count < 16 && (offset >> (4 * count)) != 0)
        ++count;
    const std::size_t at = out.size();
    out.resize(at + 2 + static_cast<std::size_t>(count));
    out[at] = '0';
    out[at + 1] = 'x';
    for (int i = 0; i < count; ++i)
        out[at + 1 + static_cast<std::size_t>(count - i)] = Digits[(offset >> (4 * i)) & 0xF];
}

void AppendDecimal(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Room enough for one row beside its name.
constexpr std::size_t RowRoom = 160;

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

void WriteResults(TOutput& out, tResultFormat format, const tStatusValues& status,
                  const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                  const std::vector<std::uint32_t>& order) {
    std::vector<std::string> names(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::string& name = symbols[i].Name;
        names[i] = format == tResultFormat::Json  ? JsonString(name)
                   : format == tResultFormat::Csv ? CsvField(name)
                                                  : EscapeControlBytes(name);
    }

    if (format == tResultFormat::Json) {
        out << "{\n  \"image\": {\n    \"filename\": " << JsonString(status.FileName)
            << ",\n    \"name\": " << JsonString(status.Name)
            << ",\n    \"country\": " << JsonString(status.Country)
            << ",\n    \"size\": " << JsonString(status.Size)
            << ",\n    \"format\": " << JsonString(status.Format) << "\n  },\n  \"results\": [";
        if (order.empty())
            out << "]";
    } else if (format == tResultFormat::Csv) {
        out << "function,offset,kind\r\n";
    }

    for (std::size_t k = 0; k < order.size(); ++k) {
        const tCallMatch m = matches[order[k]];
        const std::string& name = names[m.Symbol()];
        std::string& line = out.Reserve(name.size() + RowRoom);
        switch (format) {
        case tResultFormat::Text:
            line.append(name).push_back('\t');
            AppendOffset(line, m.Offset());
            line.push_back('\n');
            break;
        case tResultFormat::Csv:
            line.append(name).push_back(',');
            AppendOffset(line, m.Offset());
            line.append(1, ',').append(KindName(m.Kind())).append("\r\n");
            break;
        case tResultFormat::Json:
            line.append(k == 0 ? "\n    {\n      \"function\": "
                               : ",\n    {\n      \"function\": ");
            line.append(name).append(",\n      \"offset\": \"");
            AppendOffset(line, m.Offset());
            line.append("\",\n      \"offset_value\": ");
            AppendDecimal(line, m.Offset());
            line.append(",\n      \"kind\": \"").append(KindName(m.Kind())).append("\"\n    }");
            break;
        }
    }
    if (format == tResultFormat::Json) {
        if (!order.empty())
            out << "\n  ]";
        out << "\n}\n";
    }
}
