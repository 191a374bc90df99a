#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/InputFile.h"
#include "symbols/ItemRunner.h"
#include "symbols/SymbolReaders.h"

// A map read in parts must give what reading it line by line gives: what the tests and the fuzz
// target compare the two readings by.

// Runs the items one at a time on the calling thread in a shuffled order, each as one of several
// workers: the parts are then read in any order, before or after the join begins.
class TShuffledRunner : public TItemRunner {
public:
    TShuffledRunner(unsigned threads, unsigned seed) : threads_(threads), random_(seed) {}
    unsigned Threads() const override { return threads_; }
    void Run(std::size_t items, const std::function<void(std::size_t, unsigned)>& work) override;

private:
    unsigned threads_;
    std::mt19937 random_;
};

// What a reading of a map gives, in a form to compare.
struct tMapRead {
    std::vector<std::string> Rows; // "CAPTION NAME @HOME" in table order
    std::vector<tMapSegment> Segments;
    std::vector<std::string> Messages; // "LINE: TEXT (ROWS rows before)"
    std::string Failure;
    bool operator==(const tMapRead&) const = default;
};

// Reads the map from `file`'s position on with `runner` (none: line by line), the rows staged
// before each message committed and counted, as a window shows them at each message.
tMapRead ReadMap(TInputFile& file, TItemRunner* runner, const tMapPartSizes& sizes = {});
