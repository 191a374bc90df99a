#include "CliOutput.h"

#include <nlohmann/json.hpp>

namespace {

std::string Latin1ToUtf8(const std::string& bytes) {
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

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace

std::string KindName(tCallKind kind) {
    return kind == tCallKind::J ? "J" : "JAL";
}

void WriteInfo(std::ostream& out, const tStatusValues& status) {
    const std::string* values[] = {&status.FileName, &status.Name, &status.Country, &status.Size,
                                   &status.Format};
    for (std::size_t i = 0; i < StatusLabels.size(); ++i)
        out << StatusLabels[i] << ' ' << *values[i] << '\n';
}

void WriteText(std::ostream& out, const std::vector<tResultLine>& results) {
    for (const tResultLine& r : results)
        out << r.Function << '\t' << r.Offset << '\n';
}

void WriteCsv(std::ostream& out, const std::vector<tResultLine>& results) {
    out << "function,offset,kind\r\n";
    for (const tResultLine& r : results)
        out << CsvField(r.Function) << ',' << r.Offset << ',' << KindName(r.Kind) << "\r\n";
}

void WriteJson(std::ostream& out, const tStatusValues& status,
               const std::vector<tResultLine>& results) {
    nlohmann::ordered_json doc;
    doc["image"] = {{"filename", Latin1ToUtf8(status.FileName)},
                    {"name", Latin1ToUtf8(status.Name)},
                    {"country", Latin1ToUtf8(status.Country)},
                    {"size", Latin1ToUtf8(status.Size)},
                    {"format", Latin1ToUtf8(status.Format)}};
    auto& list = doc["results"] = nlohmann::ordered_json::array();
    for (const tResultLine& r : results)
        list.push_back({{"function", Latin1ToUtf8(r.Function)},
                        {"offset", r.Offset},
                        {"offset_value", r.OffsetValue},
                        {"kind", KindName(r.Kind)}});
    out << doc.dump(2) << '\n';
}
