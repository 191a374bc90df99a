#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "symbols/SortedRowList.h"

// A file of this process's own in the temporary folder, holding one input; removed, with the
// files named after it (Path() + ".out"), when the input is done.
class TFuzzFile {
public:
    TFuzzFile(const char* name, const std::uint8_t* data, std::size_t size) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/callsite64-fuzz-" +
                std::to_string(::getpid()) + "-" + name;
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f)
            std::abort();
        if (size && std::fwrite(data, 1, size, f) != size)
            std::abort();
        std::fclose(f);
    }
    ~TFuzzFile() {
        std::remove(path_.c_str());
        std::remove((path_ + ".out").c_str());
    }
    TFuzzFile(const TFuzzFile&) = delete;
    TFuzzFile& operator=(const TFuzzFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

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
