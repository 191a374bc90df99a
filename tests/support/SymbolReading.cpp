/*
 * Reads symbol files for the tests and gathers the table rows, segments, homes and messages into
 * one value that can be compared. A text in memory passes through the same template as a file on
 * disk, by way of a TInputFile whose Read copies from the text. InTableOrder sends expected rows
 * through a table of the same type, so that they come out in its order.
 */
#include "support/SymbolReading.h"

#include <algorithm>
#include <cstring>

#include "io/InputFile.h"
#include "support/TestSupport.h"

namespace {

// A file whose bytes are a text in memory.
class TTextFile : public TInputFile {
public:
    explicit TTextFile(const std::string& text)
        : TInputFile("text in memory", tNoFile{}), text_(text) {}
    std::size_t Read(void* buffer, std::size_t size) override {
        // at_ never passes text_.size(), so the subtraction cannot wrap; at the end of the text n
        // is 0, which is returned as the end of the file.
        const std::size_t n = std::min(size, text_.size() - at_);
        if (n != 0)
            std::memcpy(buffer, text_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    // Held by reference, so the text must outlive this object.
    const std::string& text_;
    std::size_t at_ = 0;
};

template <typename Source> tSymbolsRead ReadInto(Source& source, tSymbolFormat format) {
    tSymbolsRead out;
    out.Format = format;
    TSortedRowList table;
    TRecordingMessenger messenger;
    tFormattedSymbolFile read = ReadFormattedSymbolFile(source, format, table, messenger);
    out.Rows = RowPairs(table);
    out.Segments = std::move(read.Segments);
    out.Homes = std::move(read.Homes);
    out.Messages = std::move(messenger.Messages);
    return out;
}

} // namespace

tSymbolsRead ReadSymbolsText(const std::string& text, tSymbolFormat format) {
    TTextFile file(text);
    return ReadInto(file, format);
}

tSymbolsRead ReadSymbolsFile(const std::string& path) {
    TInputFile file(path);
    const tSymbolFormat format = DetectSymbolFormat(file);
    return ReadInto(path, format);
}

std::vector<std::pair<std::string, std::string>>
InTableOrder(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<tRow> list;
    for (const auto& [caption, detail] : rows)
        list.push_back({caption, detail});
    TSortedRowList table;
    AppendRows(table, list);
    return RowPairs(table);
}
