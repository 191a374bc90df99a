#include "symbols/SortedRowList.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

#include <unicode/ucol.h>

namespace {

// Each byte is one character: byte b is U+00bb.
std::u16string Latin1ToUtf16(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    return out;
}

// The characters of plain captions in the root collation's order: the space, the common ASCII
// punctuation and symbols (each one primary weight; not ignorable, as the root collation does
// not ignore them), the digits, then the letters, either case alike. At most 63, for six bits a
// weight; the rarest ASCII symbols are left to ICU.
constexpr std::string_view PlainOrder =
    " _-,;:!?.'()[]@*/\\&#%+<=>~$0123456789abcdefghijklmnopqrstuvwxyz";

// The primary weight of each plain character, 1 to 63; 0 for a character that is not plain.
constexpr std::array<std::uint8_t, 256> PlainWeights = [] {
    static_assert(PlainOrder.size() <= 63);
    std::array<std::uint8_t, 256> w{};
    for (std::size_t i = 0; i < PlainOrder.size(); ++i) {
        const auto c = static_cast<unsigned char>(PlainOrder[i]);
        w[c] = static_cast<std::uint8_t>(1 + i);
        if (c >= 'a' && c <= 'z')
            w[c - 'a' + 'A'] = w[c];
    }
    return w;
}();

unsigned IsUpper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr int HeadChars = 10; // 6 bits each

// A stable least-significant-digit radix sort of `items` by the low `bits` bits of
// value(item), 11 bits a pass, using `spare` (as long as `items`); the counts of every pass come
// from one reading of the items, and a pass in which every item has the same digit is skipped.
// The sorted items end in `items`.
template <typename T, typename Value>
void RadixSort(std::span<T> items, std::span<T> spare, int bits, Value value) {
    constexpr int DigitBits = 11;
    constexpr std::size_t Buckets = std::size_t{1} << DigitBits;
    const int passes = (bits + DigitBits - 1) / DigitBits;
    const auto digit = [&](const T& item, int pass) {
        return static_cast<std::size_t>(value(item) >> (pass * DigitBits)) & (Buckets - 1);
    };
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) * Buckets, 0);
    for (const T& item : items)
        for (int p = 0; p < passes; ++p)
            ++counts[static_cast<std::size_t>(p) * Buckets + digit(item, p)];
    T* from = items.data();
    T* to = spare.data();
    for (int p = 0; p < passes; ++p) {
        std::uint32_t* count = counts.data() + static_cast<std::size_t>(p) * Buckets;
        if (std::any_of(count, count + Buckets, [&](std::uint32_t c) { return c == items.size(); }))
            continue;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < Buckets; ++b)
            sum += std::exchange(count[b], sum);
        for (std::size_t i = 0; i < items.size(); ++i)
            to[count[digit(from[i], p)]++] = from[i];
        std::swap(from, to);
    }
    if (from != items.data())
        std::copy(from, from + items.size(), items.data());
}

} // namespace

void TCaptionCollator::tCaption::MakeKeys() {
    // Without a branch on the characters, which are as often letters as digits.
    const std::size_t n = Text.size();
    const std::size_t head = std::min<std::size_t>(n, HeadChars);
    std::uint8_t least = 1;
    for (std::size_t i = 0; i < head; ++i) {
        const std::uint8_t w = PlainWeights[static_cast<unsigned char>(Text[i])];
        least = std::min(least, w);
        Head |= std::uint64_t{w} << (6 * (HeadChars - 1 - i));
    }
    for (std::size_t i = head; i < n; ++i)
        least = std::min(least, PlainWeights[static_cast<unsigned char>(Text[i])]);
    Plain = least != 0;
    if (!Plain)
        Head = 0;
}

bool TCaptionCollator::PlainLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t wa = PlainWeights[static_cast<unsigned char>(a[i])];
        const std::uint8_t wb = PlainWeights[static_cast<unsigned char>(b[i])];
        if (wa != wb)
            return wa < wb;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return IsUpper(static_cast<unsigned char>(b[i])) != 0; // b upper, a lower
    }
    return false;
}

struct TCaptionCollator::tImpl {
    UCollator* Collator = nullptr;
};

TCaptionCollator::TCaptionCollator() : impl_(std::make_unique<tImpl>()) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->Collator = ucol_open("", &status); // the root collation
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("Cannot open the ICU root collator: ") +
                                 u_errorName(status));
    ucol_setStrength(impl_->Collator, UCOL_TERTIARY);
}

TCaptionCollator::~TCaptionCollator() {
    if (impl_ && impl_->Collator)
        ucol_close(impl_->Collator);
}

std::string TCaptionCollator::SortKey(std::string_view caption) const {
    const std::u16string text = Latin1ToUtf16(caption);
    const auto* chars = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string key(32 + 4 * text.size(), '\0');
    int32_t needed =
        ucol_getSortKey(impl_->Collator, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                        static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed =
            ucol_getSortKey(impl_->Collator, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                            static_cast<int32_t>(key.size()));
    }
    // The key ends with a zero byte, lower than any byte within it; after it come the caption's
    // bytes, so that captions equal to ICU (say, differing only in ignorable control characters)
    // are ordered by their bytes and only identical captions share a key.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed) : 0);
    key.append(caption);
    return key;
}

int TCaptionCollator::Compare(std::string_view a, std::string_view b) const {
    const tCaption ca{std::string(a)}, cb{std::string(b)};
    return Less(ca, cb) ? -1 : (Less(cb, ca) ? 1 : 0);
}

const std::string& TCaptionCollator::IcuKeyOf(const tCaption& c) const {
    if (!c.IcuKey)
        c.IcuKey = std::make_unique<std::string>(SortKey(c.Text));
    return *c.IcuKey;
}

TSortedRowList::TSortedRowList() : collator_(std::make_unique<TCaptionCollator>()) {}
TSortedRowList::~TSortedRowList() = default;
TSortedRowList::TSortedRowList(TSortedRowList&&) noexcept = default;
TSortedRowList& TSortedRowList::operator=(TSortedRowList&&) noexcept = default;

std::uint32_t TSortedRowList::PoolSize(std::size_t size, std::size_t adding) {
    if (adding >= UINT32_MAX - size)
        throw std::length_error("Too many rows for one list");
    return static_cast<std::uint32_t>(size);
}

std::uint32_t TSortedRowList::NewCaption(std::string text) {
    const std::uint32_t id = PoolSize(captions_.size(), 1);
    captions_.emplace_back(std::move(text));
    return id;
}

std::size_t TSortedRowList::Add(std::string caption, std::string detail) {
    Commit();
    const std::uint32_t detailId = PoolSize(details_.size(), 1);
    const tEntry entry{NewCaption(std::move(caption)), detailId};
    details_.push_back(std::move(detail));
    ++revision_;
    return Insert(entry);
}

std::size_t TSortedRowList::Insert(const tEntry& entry) {
    const auto at =
        std::upper_bound(rows_.begin(), rows_.end(), entry,
                         [this](const tEntry& a, const tEntry& b) { return EntryLess(a, b); });
    const auto index = static_cast<std::size_t>(at - rows_.begin());
    rows_.insert(at, entry);
    return index;
}

std::size_t TSortedRowList::UpperBound(std::string_view caption) const {
    const TCaptionCollator::tCaption key(caption);
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), key,
                                     [this](const TCaptionCollator::tCaption& k, const tEntry& e) {
                                         return collator_->Less(k, captions_[e.Caption]);
                                     });
    return static_cast<std::size_t>(at - rows_.begin());
}

void TSortedRowList::SortCaptions(std::vector<std::uint32_t>& ids) const {
    const auto less = [this](std::uint32_t a, std::uint32_t b) {
        return collator_->Less(captions_[a], captions_[b]);
    };
    const bool plain = std::all_of(ids.begin(), ids.end(),
                                   [this](std::uint32_t id) { return captions_[id].Plain; });
    if (!plain || ids.size() < 64) {
        std::stable_sort(ids.begin(), ids.end(), less);
        return;
    }
    // Plain captions: a radix sort of the heads over the bits in which they differ (stable, so
    // equal heads keep the order of their ids), then the rare runs of equal heads in full.
    const std::size_t n = ids.size();
    // Scratch that is written before it is read: not cleared first.
    const auto heads = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        heads[i] = captions_[ids[i]].Head;
        differ |= heads[i] ^ heads[0];
    }
    // Files saved by this program, and most that scripts write, are in order already.
    if (!std::is_sorted(heads.get(), heads.get() + n)) {
        const int low = std::countr_zero(differ);
        const int span = 64 - std::countl_zero(differ) - low;
        const int indexBits = std::bit_width(n - 1);
        const auto sorted = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        if (span + indexBits <= 64) {
            // Head bits and position packed in one word: half the bytes to move. Afterwards
            // heads holds the head bits of the sorted captions, which are equal as their heads
            // are.
            const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = ((heads[i] >> low) << indexBits) | i;
            RadixSort(std::span(keys.get(), n), std::span(heads.get(), n), span,
                      [indexBits](std::uint64_t k) { return k >> indexBits; });
            const std::uint64_t position = (std::uint64_t{1} << indexBits) - 1;
            for (std::size_t i = 0; i < n; ++i) {
                sorted[i] = ids[keys[i] & position];
                heads[i] = keys[i] >> indexBits;
            }
        } else {
            using tKey = std::pair<std::uint64_t, std::uint32_t>;
            const auto keys = std::make_unique_for_overwrite<tKey[]>(n);
            const auto spare = std::make_unique_for_overwrite<tKey[]>(n);
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = {heads[i] >> low, static_cast<std::uint32_t>(i)};
            RadixSort(std::span(keys.get(), n), std::span(spare.get(), n), span,
                      [](const tKey& k) { return k.first; });
            for (std::size_t i = 0; i < n; ++i) {
                sorted[i] = ids[keys[i].second];
                heads[i] = keys[i].first;
            }
        }
        std::copy(sorted.get(), sorted.get() + n, ids.begin());
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && heads[j] == heads[i])
            ++j;
        // Runs are short (captions that share their first ten characters): an insertion sort,
        // which is stable, for them.
        if (j - i > 32) {
            std::stable_sort(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() + static_cast<std::ptrdiff_t>(j), less);
        } else {
            for (std::size_t k = i + 1; k < j; ++k)
                for (std::size_t m = k; m > i && less(ids[m], ids[m - 1]); --m)
                    std::swap(ids[m], ids[m - 1]);
        }
        i = j;
    }
}

std::vector<std::uint32_t> TSortedRowList::RankCaptions(std::uint32_t first,
                                                        std::uint32_t count) const {
    std::vector<std::uint32_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    SortCaptions(ids);
    std::vector<std::uint32_t> rank(count, 0);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0 && collator_->Less(captions_[ids[i - 1]], captions_[ids[i]]))
            ++next;
        rank[ids[i] - first] = next;
    }
    return rank;
}

void TSortedRowList::MergeNewRows(std::size_t from) {
    // The old rows go before new equals.
    if (from > 0)
        std::inplace_merge(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(from),
                           rows_.end(),
                           [this](const tEntry& a, const tEntry& b) { return EntryLess(a, b); });
}

void TSortedRowList::Append(std::vector<tRow> rows) {
    Commit();
    PoolSize(std::max(captions_.size(), details_.size()), rows.size());
    Reserve(rows.size());
    for (tRow& row : rows) {
        captions_.emplace_back(std::move(row.Caption));
        details_.push_back(std::move(row.Detail));
        ++staged_;
    }
    Commit();
}

void TSortedRowList::Stage(std::string_view caption, std::string_view detail) {
    PoolSize(std::max(captions_.size(), details_.size()), 1);
    captions_.emplace_back(caption);
    details_.emplace_back(detail);
    ++staged_;
}

void TSortedRowList::Reserve(std::size_t rows) {
    captions_.reserve(captions_.size() + rows);
    details_.reserve(details_.size() + rows);
}

void TSortedRowList::Commit() {
    if (staged_ == 0)
        return;
    const std::size_t n = std::exchange(staged_, 0);
    ++revision_;
    const auto firstCaption = static_cast<std::uint32_t>(captions_.size() - n);
    const auto firstDetail = static_cast<std::uint32_t>(details_.size() - n);
    // Each row has its own caption: the sorted captions are the rows in order.
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), firstCaption);
    SortCaptions(ids);
    const std::size_t from = rows_.size();
    rows_.resize(from + n);
    for (std::size_t k = 0; k < n; ++k)
        rows_[from + k] = {ids[k], firstDetail + (ids[k] - firstCaption)};
    MergeNewRows(from);
}

void TSortedRowList::Remove(std::size_t index) {
    Commit();
    if (index >= rows_.size())
        throw std::out_of_range("row index out of range");
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    ++revision_;
    CompactIfWasteful();
}

std::size_t TSortedRowList::SetCaption(std::size_t index, std::string caption) {
    Commit();
    if (index >= rows_.size())
        throw std::out_of_range("row index out of range");
    const tEntry entry{NewCaption(std::move(caption)), rows_[index].Detail};
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    const std::size_t newIndex = Insert(entry);
    ++revision_;
    CompactIfWasteful();
    return newIndex;
}

void TSortedRowList::CompactIfWasteful() {
    const std::size_t slack = 2 * rows_.size() + 1024;
    if (captions_.size() <= slack && details_.size() <= slack)
        return;
    std::vector<TCaptionCollator::tCaption> captions;
    std::vector<std::string> details;
    captions.reserve(rows_.size());
    details.reserve(rows_.size());
    std::vector<std::uint32_t> moved(captions_.size(), UINT32_MAX);
    for (tEntry& e : rows_) {
        std::uint32_t& id = moved[e.Caption];
        if (id == UINT32_MAX) {
            id = static_cast<std::uint32_t>(captions.size());
            captions.push_back(std::move(captions_[e.Caption]));
        }
        e.Caption = id;
        // Every row has a detail of its own.
        details.push_back(std::move(details_[e.Detail]));
        e.Detail = static_cast<std::uint32_t>(details.size() - 1);
    }
    captions_.swap(captions);
    details_.swap(details);
}

void TSortedRowList::Clear() {
    // The room stays for the next rows: a list is emptied to be filled again.
    rows_.clear();
    captions_.clear();
    details_.clear();
    staged_ = 0;
    ++revision_;
}
