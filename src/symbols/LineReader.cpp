/*
 * Cuts a file or a text into lines inside one sliding buffer. Next looks for a line end from pos_
 * on; when the bytes held can't settle where the line ends, it calls Refill, which moves the
 * unread tail to the front, appends more input and lets the scan go on. Lines are views into that
 * buffer, so a refill overwrites or frees what earlier ones point to.
 */
#include "symbols/LineReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "io/InputFile.h"

namespace {

constexpr char CtrlZ = 26;

bool IsLineEnd(char c) {
    // The cast keeps bytes above 127 from comparing as negative; one comparison then rejects
    // ordinary text.
    return static_cast<unsigned char>(c) <= 26 && (c == '\r' || c == '\n' || c == CtrlZ);
}

// The first CR, LF or Ctrl-Z from `p`, or `end`: sixteen bytes at a time where the machine has
// SSE2, since this loop touches every byte of a file.
const char* FindLineEnd(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), z = _mm_set1_epi8(CtrlZ);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, z));
        // Bit i of the mask stands for byte i, so hits at bytes 3 and 7 give 0x88, whose three
        // trailing zeros lead to the first.
        if (const int mask = _mm_movemask_epi8(hit))
            return p + std::countr_zero(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && !IsLineEnd(*p))
        ++p;
    return p;
}

} // namespace

TLineReader::TLineReader(TInputFile& file)
    : file_(&file), buffer_(std::make_unique<char[]>(BlockSize + Padding)) {}

TLineReader::TLineReader(TInputFile& file, std::uint64_t offset)
    : file_(&file), readAt_(true), start_(offset),
      buffer_(std::make_unique<char[]>(BlockSize + Padding)) {}

TLineReader::TLineReader(std::string_view text)
    : text_(text), buffer_(std::make_unique<char[]>(BlockSize + Padding)) {}

bool TLineReader::Next(std::string_view& line) {
    std::size_t scanned = 0; // bytes of the line known to hold no line end
    for (;;) {
        const char* const p = buffer_.get() + pos_;
        const char* const end = buffer_.get() + size_;
        if (p < end) {
            // pos_ stays on the Ctrl-Z, so further calls return false too; "abc" before it still
            // comes out as a line.
            if (*p == CtrlZ)
                return false;
            const char* const e = FindLineEnd(p + scanned, end);
            // A CR at the end of the block may be the first half of a CR LF.
            if (e == end ? eof_ : *e != '\r' || e + 1 < end || eof_) {
                line = std::string_view(p, static_cast<std::size_t>(e - p));
                pos_ = static_cast<std::size_t>(e - buffer_.get());
                if (e < end && *e == '\r') {
                    if (++pos_ < size_ && buffer_[pos_] == '\n')
                        ++pos_;
                } else if (e < end && *e == '\n') {
                    ++pos_;
                }
                ++number_;
                return true;
            }
            // Counted from the line's start, so it holds after Refill moves the line. An undecided
            // CR is left out and found again.
            scanned = static_cast<std::size_t>(e - p);
        } else if (eof_) {
            return false;
        }
        Refill();
    }
}

void TLineReader::Restart(TInputFile& file, std::uint64_t offset) {
    file_ = &file;
    readAt_ = true;
    text_ = {};
    start_ = offset;
    pos_ = 0;
    size_ = 0;
    eof_ = false;
    number_ = 0;
}

void TLineReader::Refill() {
    const std::size_t keep = size_ - pos_;
    // A full buffer means pos_ is 0. Without growth, want would be 0, eof_ would stay false and
    // Next would loop forever.
    if (keep == capacity_) {
        auto bigger = std::make_unique<char[]>(2 * capacity_ + Padding);
        std::memcpy(bigger.get(), buffer_.get(), keep);
        buffer_ = std::move(bigger);
        capacity_ *= 2;
    } else if (pos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, keep);
    }
    // Must come before pos_ is cleared: with pos_ 65000 and size_ 65536, start_ grows by 65000 and
    // ReadAt goes on 536 bytes after it.
    start_ += pos_;
    pos_ = 0;
    size_ = keep;
    const std::size_t want = capacity_ - size_;
    std::size_t n;
    if (readAt_) {
        n = file_->ReadAt(start_ + size_, buffer_.get() + size_, want);
    } else if (file_) {
        n = file_->Read(buffer_.get() + size_, want);
    } else {
        n = std::min(want, text_.size());
        if (n != 0)
            std::memcpy(buffer_.get() + size_, text_.data(), n);
        text_.remove_prefix(n);
    }
    size_ += n;
    // A short read counts as the end; input that exactly fills the space needs one more Refill,
    // which gets 0 bytes.
    eof_ = n < want;
}
