#include "symbols/SymbolFile.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "io/Errors.h"
#include "io/InputFile.h"
#include "io/SafeReplace.h"

namespace {

constexpr char CtrlZ = 26;
constexpr std::size_t ReadBufferSize = 64 * 1024;

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads a text file line by line through a fixed buffer.
class TLineReader {
public:
    explicit TLineReader(TInputFile& file) : file_(file), buffer_(ReadBufferSize) {}

    // The next line without its line end, valid until the next call; false at the end of input.
    bool Next(std::string_view& line) {
        int c = Peek();
        if (c < 0 || c == CtrlZ)
            return false;
        std::size_t end = FindSpecial(pos_);
        if (end < size_) {
            // The line ends within the buffer: read it in place.
            line = std::string_view(buffer_.data() + pos_, end - pos_);
            pos_ = end;
        } else {
            // It runs past the buffer's end: gather it.
            long_.assign(buffer_.data() + pos_, end - pos_);
            pos_ = end;
            while ((c = Peek()) >= 0 && !IsSpecial(static_cast<char>(c))) {
                end = FindSpecial(pos_);
                long_.append(buffer_.data() + pos_, end - pos_);
                pos_ = end;
            }
            line = long_;
        }
        c = Peek();
        if (c == '\r') {
            ++pos_;
            if (pos_ == size_ && line.data() != long_.data()) {
                // Looking past the CR refills the buffer that the line lies in.
                long_.assign(line);
                line = long_;
            }
            if (Peek() == '\n')
                ++pos_;
        } else if (c == '\n') {
            ++pos_;
        }
        return true;
    }

private:
    static bool IsSpecial(char c) { return c == '\r' || c == '\n' || c == CtrlZ; }

    // The first CR, LF or ^Z in the buffer from `from`, or size_: sixteen bytes at a time where
    // the machine has SSE2.
    std::size_t FindSpecial(std::size_t from) const {
        const char* p = buffer_.data();
#ifdef __SSE2__
        const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), z = _mm_set1_epi8(CtrlZ);
        for (; from + 16 <= size_; from += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
            const int hits = _mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, z)));
            if (hits != 0)
                return from +
                       static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
        }
#endif
        while (from < size_ && !IsSpecial(p[from]))
            ++from;
        return from;
    }

    int Peek() {
        if (pos_ == size_) {
            if (eof_)
                return -1;
            size_ = file_.Read(buffer_.data(), buffer_.size());
            pos_ = 0;
            if (size_ < buffer_.size())
                eof_ = true;
            if (size_ == 0)
                return -1;
        }
        return static_cast<unsigned char>(buffer_[pos_]);
    }

    TInputFile& file_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool eof_ = false;
    std::string long_;
};

// The caption and detail of a line: before and after its first comma; without a comma, all of
// it is the detail.
std::pair<std::string_view, std::string_view> SplitInPlace(std::string_view line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos)
        return {{}, line};
    return {line.substr(0, comma), line.substr(comma + 1)};
}

} // namespace

bool IsValidSymbolLine(std::string_view line) {
    if (line.size() >= 2 && AsciiUpper(line[1]) == 'X')
        return true;
    return !line.empty() && line[0] == '$';
}

tRow SplitSymbolLine(std::string_view line) {
    const auto [caption, detail] = SplitInPlace(line);
    return {std::string(caption), std::string(detail)};
}

void ReadSymbolFile(const std::string& path, TSortedRowList& symbolTable, TMessenger& messenger) {
    TInputFile file(path);
    ReadSymbolFile(file, symbolTable, messenger);
}

void ReadSymbolFile(TInputFile& file, TSortedRowList& symbolTable, TMessenger& messenger) {
    // The rows go into the table at once, also when reading fails part way: what was read
    // until then stays. Symbol lines are rarely shorter than 16 bytes; room that is not used is
    // never touched.
    symbolTable.Reserve(
        std::min<std::size_t>(static_cast<std::size_t>(file.Size()) / 16, 1u << 20));
    try {
        TLineReader reader(file);
        std::string_view line;
        while (reader.Next(line)) {
            if (!IsValidSymbolLine(line)) {
                messenger.ShowMessage(std::string(InvalidSymbolPrefix).append(line));
                continue;
            }
            const auto [caption, detail] = SplitInPlace(line);
            symbolTable.Stage(caption, detail);
        }
    } catch (...) {
        symbolTable.Commit();
        throw;
    }
    symbolTable.Commit();
}

void WriteSymbolFile(const std::string& path, const TSortedRowList& symbolTable) {
    TSafeReplace file(path);
    for (std::size_t i = 0; i < symbolTable.Count(); ++i) {
        const tRowRef row = symbolTable[i];
        file.Write(row.Caption);
        file.Write(",");
        file.Write(row.Detail);
        file.Write("\r\n");
    }
    file.Commit();
}
