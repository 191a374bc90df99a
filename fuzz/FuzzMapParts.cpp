// Any bytes as a GNU ld map, read in parts (as a large map is read on threads) and line by line:
// the same rows with their homes, segments, messages with their line numbers and the rows before
// each, and the same failure, however many parts and in whatever order they are read.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "io/InputFile.h"
#include "reference/MapReading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the threads, the parts a thread and the order; the rest is the map.
    const unsigned threads = 2 + data[0] % 4;
    const unsigned partsPerThread = 1 + (data[0] >> 2) % 8;
    const TFuzzFile file("parts.map", data + 1, size - 1);
    TInputFile lineByLine(file.Path());
    const tMapRead expected = ReadMap(lineByLine, nullptr);
    TInputFile inParts(file.Path());
    TShuffledRunner runner(threads, data[0]);
    const tMapRead read = ReadMap(inParts, &runner, {0, 1, partsPerThread});
    FUZZ_CHECK(read == expected);
    return 0;
}
