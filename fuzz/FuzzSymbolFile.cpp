// Symbol file bytes in: rows and reported lines out, then written and read back.
#include <cstdio>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reference/Captions.h"
#include "symbols/SymbolFile.h"

namespace {

// Records the messages instead of showing them.
class TRecordingMessenger : public TMessenger {
public:
    std::vector<std::string> Messages;
    void ShowMessage(const std::string& text) override { Messages.push_back(text); }
};

// Tells whether a row should read back unchanged once written as a line of caption, comma and
// detail; a comma inside the caption would blur where it ends.
bool SurvivesRoundTrip(const tRow& row) {
    auto clean = [](const std::string& t) {
        return t.find_first_of(std::string("\r\n\x1A", 3)) == std::string::npos;
    };
    // The added comma lets the caption be judged alone, as a line with an empty detail.
    return IsValidSymbolLine(row.Caption + ",") && row.Caption.find(',') == std::string::npos &&
           clean(row.Caption) && clean(row.Detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TFuzzFile file("symbols.cod", data, size);
    const std::string& path = file.Path();
    TSortedRowList table;
    TRecordingMessenger messages;
    ReadSymbolFile(path, table, messages);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    for (const std::string& m : messages.Messages)
        FUZZ_CHECK(m.rfind(InvalidSymbolPrefix, 0) == 0);
    // No line holds a line end, and every row came from a valid line.
    for (std::size_t i = 0; i < table.Count(); ++i) {
        const tRow row{table[i].Caption, table[i].Detail};
        // A row with an empty caption may instead hold a whole valid line in its detail.
        FUZZ_CHECK(IsValidSymbolLine(row.Caption + "," + row.Detail) ||
                   (row.Caption.empty() && IsValidSymbolLine(row.Detail)));
        if (i > 0)
            FUZZ_CHECK(CompareCaptions(TCaptionCollator(), table[i - 1].Caption, row.Caption) <= 0);
    }

    // One unfit row turns off the comparison for the whole table; an empty table keeps it on.
    bool roundTrip = true;
    for (std::size_t i = 0; i < table.Count(); ++i)
        roundTrip = roundTrip && SurvivesRoundTrip({table[i].Caption, table[i].Detail});
    // TFuzzFile's destructor removes this name too.
    const std::string out = path + ".out";
    WriteSymbolFile(out, table);
    TSortedRowList back;
    TRecordingMessenger again;
    ReadSymbolFile(out, back, again);
    // Writing and rereading run for every input; only the comparison depends on the flag.
    if (roundTrip) {
        FUZZ_CHECK(again.Messages.empty());
        FUZZ_CHECK(back.Count() == table.Count());
        for (std::size_t i = 0; i < back.Count(); ++i) {
            FUZZ_CHECK(back[i].Caption == table[i].Caption);
            FUZZ_CHECK(back[i].Detail == table[i].Detail);
        }
    }
    return 0;
}
