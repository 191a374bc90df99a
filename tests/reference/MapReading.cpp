/*
 * Reads a map file into a result that is easy to compare: rows and messages as text, the segments,
 * and the text of any failure. ReadMap fills one table, which the messenger commits at each
 * message and ReadMap commits once more before listing its rows. TShuffledRunner does its items
 * one at a time, in random order, on the calling thread.
 */
#include "reference/MapReading.h"

#include <algorithm>
#include <exception>
#include <numeric>

void TShuffledRunner::Run(std::size_t items,
                          const std::function<void(std::size_t, unsigned)>& work) {
    std::vector<std::size_t> order(items);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), random_);
    // The thread number follows the item, not its turn: with 4 threads, item 6 gets number 2.
    // `threads_` must not be 0.
    for (std::size_t i = 0; i < items; ++i)
        work(order[i], static_cast<unsigned>(order[i] % threads_));
}

namespace {

// Shows the rows read so far at each message, as the window does.
class TCommittingMessenger : public TMessenger {
public:
    explicit TCommittingMessenger(TSortedRowList& table) : table_(table) {}
    std::vector<std::string> Messages;
    void ShowMessage(const std::string& text) override { ShowLineMessage(0, text); }
    void ShowLineMessage(std::uint64_t line, const std::string& text) override {
        // Commits first, so that the count below takes in the rows read so far.
        table_.Commit();
        Messages.push_back(std::to_string(line) + ": " + text + " (" +
                           std::to_string(table_.Count()) + " rows before)");
    }

private:
    TSortedRowList& table_;
};

} // namespace

tMapRead ReadMap(TInputFile& file, TItemRunner* runner, const tMapPartSizes& sizes) {
    TSortedRowList table;
    std::vector<tKeptHome> homes;
    std::vector<std::string> names;
    TSymbolRows rows(table, homes, names);
    TCommittingMessenger messenger(table);
    tMapRead out;
    try {
        ReadMapFile(file, rows, messenger, out.Segments, runner, sizes);
    } catch (const std::exception& e) {
        // A failure does not end the reading here: the rows gathered before it are still committed
        // and listed.
        out.Failure = e.what();
    }
    table.Commit();
    for (std::size_t i = 0; i < table.Count(); ++i) {
        std::string row = table[i].Caption + " " + table[i].Detail;
        // Tags count from 1, with 0 for no home: tag 3 is homes[2]. Name indexes `names` likewise.
        if (const std::uint32_t tag = table.Tag(i); tag != 0) {
            const tKeptHome& home = homes.at(tag - 1);
            row += " @" + (home.Name == 0 ? "" : names.at(home.Name - 1)) + " " +
                   std::to_string(home.Size) + (home.HasRomOffset() ? " rom" : "");
        }
        out.Rows.push_back(row);
    }
    out.Messages = std::move(messenger.Messages);
    return out;
}
