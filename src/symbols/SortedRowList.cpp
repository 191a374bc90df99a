#include "symbols/SortedRowList.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>

#include <unicode/ucol.h>

namespace {

// Each byte is one character: byte b is U+00bb.
std::u16string Latin1ToUtf16(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    return out;
}

// The primary weight of each plain character, in the root collation's order: "_" (punctuation),
// then the digits, then the letters, either case alike; 0 for a character that is not plain.
constexpr std::array<std::uint8_t, 256> PlainWeights = [] {
    std::array<std::uint8_t, 256> w{};
    w['_'] = 1;
    for (int c = '0'; c <= '9'; ++c)
        w[c] = static_cast<std::uint8_t>(2 + (c - '0'));
    for (int c = 'a'; c <= 'z'; ++c)
        w[c] = w[c - 'a' + 'A'] = static_cast<std::uint8_t>(12 + (c - 'a'));
    return w;
}();

std::uint8_t PlainWeight(char c) {
    return PlainWeights[static_cast<unsigned char>(c)];
}

constexpr int HeadChars = 10; // 6 bits each

} // namespace

TCaptionCollator::tCaption::tCaption(std::string text) : Text(std::move(text)), Plain(true) {
    const std::size_t n = Text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t w = PlainWeight(Text[i]);
        if (w == 0) {
            Plain = false;
            return;
        }
        if (i < HeadChars) {
            Head |= std::uint64_t{w} << (6 * (HeadChars - 1 - i));
            if (Text[i] >= 'A' && Text[i] <= 'Z')
                Case |= static_cast<std::uint16_t>(1u << (HeadChars - 1 - i));
        }
    }
    if (n > HeadChars) {
        PlainKey.resize(2 * n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            PlainKey[i] = static_cast<char>(PlainWeight(Text[i]));
            PlainKey[n + 1 + i] = (Text[i] >= 'A' && Text[i] <= 'Z') ? '\2' : '\1';
        }
        PlainKey[n] = '\0';
    }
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
    if (c.IcuKey.empty())
        c.IcuKey = SortKey(c.Text);
    return c.IcuKey;
}

TSortedRowList::TSortedRowList() : collator_(std::make_unique<TCaptionCollator>()) {}
TSortedRowList::~TSortedRowList() = default;
TSortedRowList::TSortedRowList(TSortedRowList&&) noexcept = default;
TSortedRowList& TSortedRowList::operator=(TSortedRowList&&) noexcept = default;

std::uint32_t TSortedRowList::NewCaption(std::string text) {
    captions_.emplace_back(std::move(text));
    return static_cast<std::uint32_t>(captions_.size() - 1);
}

std::size_t TSortedRowList::Add(std::string caption, std::string detail) {
    tEntry entry{NewCaption(std::move(caption)), std::move(detail)};
    const auto at =
        std::upper_bound(rows_.begin(), rows_.end(), entry,
                         [this](const tEntry& a, const tEntry& b) { return EntryLess(a, b); });
    const auto index = static_cast<std::size_t>(at - rows_.begin());
    rows_.insert(at, std::move(entry));
    ++revision_;
    return index;
}

void TSortedRowList::SortCaptions(std::vector<std::uint32_t>& ids) const {
    const bool plain = std::all_of(ids.begin(), ids.end(),
                                   [this](std::uint32_t id) { return captions_[id].Plain; });
    if (!plain) {
        std::stable_sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
            return collator_->Less(captions_[a], captions_[b]);
        });
        return;
    }
    // Plain captions: a radix sort of the heads (stable, so equal heads keep the order of their
    // ids), then the rare runs of equal heads in full.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> heads, spare(ids.size());
    heads.reserve(ids.size());
    for (const std::uint32_t id : ids)
        heads.emplace_back(captions_[id].Head, id);
    for (int shift = 0; shift < 64; shift += 8) {
        std::array<std::size_t, 257> count{};
        for (const auto& h : heads)
            ++count[((h.first >> shift) & 0xFF) + 1];
        if (std::any_of(count.begin() + 1, count.end(),
                        [&](std::size_t c) { return c == heads.size(); }))
            continue; // every head has the same byte here
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (const auto& h : heads)
            spare[count[(h.first >> shift) & 0xFF]++] = h;
        heads.swap(spare);
    }
    for (std::size_t i = 0; i < heads.size(); ++i)
        ids[i] = heads[i].second;
    for (std::size_t i = 0; i < heads.size();) {
        std::size_t j = i + 1;
        while (j < heads.size() && heads[j].first == heads[i].first)
            ++j;
        if (j - i > 1)
            std::stable_sort(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() + static_cast<std::ptrdiff_t>(j),
                             [this](std::uint32_t a, std::uint32_t b) {
                                 return collator_->Less(captions_[a], captions_[b]);
                             });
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
    if (rows.empty())
        return;
    ++revision_;
    const auto first = static_cast<std::uint32_t>(captions_.size());
    captions_.reserve(captions_.size() + rows.size());
    for (tRow& row : rows)
        NewCaption(std::move(row.Caption));
    PlaceNewRows(
        rows.size(), first,
        [first](std::size_t i) { return first + static_cast<std::uint32_t>(i); },
        [&rows](std::size_t i) { return std::move(rows[i].Detail); });
}

void TSortedRowList::Remove(std::size_t index) {
    if (index >= rows_.size())
        throw std::out_of_range("row index out of range");
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    ++revision_;
}

std::size_t TSortedRowList::SetCaption(std::size_t index, std::string caption) {
    if (index >= rows_.size())
        throw std::out_of_range("row index out of range");
    std::string detail = std::move(rows_[index].Detail);
    Remove(index);
    return Add(std::move(caption), std::move(detail));
}

void TSortedRowList::Clear() {
    rows_.clear();
    rows_.shrink_to_fit();
    captions_.clear();
    ++revision_;
}
