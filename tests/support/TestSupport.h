#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "symbols/SymbolFile.h"

// A folder of its own for each test, removed afterwards.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes `bytes` to `name` in the folder; returns the full path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

std::string ReadFileBytes(const std::string& path);

// Records the messages instead of showing them.
class TRecordingMessenger : public TMessenger {
public:
    std::vector<std::string> Messages;
    void ShowMessage(const std::string& text) override { Messages.push_back(text); }
};

// The rows of a list, as (caption, detail) pairs, for comparing in tests.
std::vector<std::pair<std::string, std::string>> RowPairs(const TSortedRowList& list);

// Appends the rows at once, each with a caption of its own (as the symbol file reader does).
void AppendRows(TSortedRowList& list, const std::vector<tRow>& rows);

// The bytes of a big-endian image converted to the byte order `format` (its own inverse).
std::vector<std::uint8_t> InFormat(std::vector<std::uint8_t> bigEndian, std::uint8_t format);

// A 64-byte big-endian header with the given name and country, padded to `size` bytes.
std::vector<std::uint8_t> MakeImage(const std::string& name, char country, std::size_t size);

// Puts the big-endian word `word` at `offset` of `image`.
void PutWord(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t word);

std::string SampleDir();
