// Captions in (the input split at each 0xFF byte): the order must be total and consistent, and the
// list must keep equal captions in the order they were added, whether appended at once or one by
// one.
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reference/Captions.h"
#include "symbols/SortedRowList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TCaptionCollator collator;
    std::vector<std::string> captions(1);
    for (std::size_t i = 0; i < size && captions.size() < 24; ++i) {
        if (data[i] == 0xFF)
            captions.emplace_back();
        else
            captions.back().push_back(static_cast<char>(data[i]));
    }
    for (const std::string& a : captions) {
        FUZZ_CHECK(CompareCaptions(collator, a, a) == 0);
        for (const std::string& b : captions) {
            const int ab = CompareCaptions(collator, a, b);
            FUZZ_CHECK(ab == -CompareCaptions(collator, b, a));
            FUZZ_CHECK((ab == 0) == (a == b)); // only identical captions are equal
            FUZZ_CHECK((ab < 0) == (collator.SortKey(a) < collator.SortKey(b)));
            if (ab <= 0) {
                for (const std::string& c : captions) {
                    if (CompareCaptions(collator, b, c) <= 0)
                        FUZZ_CHECK(CompareCaptions(collator, a, c) <= 0);
                }
            }
        }
    }
    // Enough rows, in two appends, for the sort of many captions and the merge; each caption
    // several times. The shared list stages each caption once, with the tag of its first row.
    TSortedRowList batched, shared, single;
    std::vector<tRow> rows;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::string& caption = captions[(i * 7) % captions.size()];
        rows.push_back({caption, std::to_string(i)});
        single.Add(caption, std::to_string(i));
    }
    AppendRows(batched, std::vector<tRow>(rows.begin(), rows.begin() + 30));
    AppendRows(batched, std::vector<tRow>(rows.begin() + 30, rows.end()));
    for (std::size_t from : {std::size_t{0}, std::size_t{30}}) {
        std::vector<std::uint32_t> ids(captions.size(), UINT32_MAX);
        for (std::size_t i = from; i < (from == 0 ? 30 : rows.size()); ++i) {
            std::uint32_t& id = ids[(i * 7) % captions.size()];
            if (id == UINT32_MAX)
                id = shared.StageCaption(rows[i].Caption);
            shared.Stage(id, rows[i].Detail, static_cast<std::uint32_t>(i));
        }
        shared.Commit();
    }
    FUZZ_CHECK(shared.Count() == single.Count());
    for (std::size_t i = 0; i < shared.Count(); ++i) {
        FUZZ_CHECK(shared[i].Caption == single[i].Caption);
        FUZZ_CHECK(shared[i].Detail == single[i].Detail);
        FUZZ_CHECK(std::to_string(shared.Tag(i)) == shared[i].Detail);
    }
    FUZZ_CHECK(batched.Count() == single.Count());
    for (std::size_t i = 0; i < batched.Count(); ++i) {
        FUZZ_CHECK(batched[i].Caption == single[i].Caption);
        FUZZ_CHECK(batched[i].Detail == single[i].Detail);
        if (i > 0) {
            const int order = CompareCaptions(collator, batched[i - 1].Caption, batched[i].Caption);
            FUZZ_CHECK(order < 0 || (order == 0 && std::stoul(batched[i - 1].Detail) <
                                                       std::stoul(batched[i].Detail)));
        }
    }
    return 0;
}
