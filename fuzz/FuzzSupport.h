#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "symbols/SortedRowList.h"

// A file of this process's own, rewritten for each input.
inline std::string FuzzFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = "/tmp/callsite64-fuzz-" + std::to_string(::getpid()) + "-" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    return path;
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Appends the rows at once, each with a caption of its own.
inline void AppendRows(TSortedRowList& list, const std::vector<tRow>& rows) {
    for (const tRow& row : rows)
        list.Stage(row.Caption, row.Detail);
    list.Commit();
}
