#include "symbols/SortedRowList.h"

#include <algorithm>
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

} // namespace

struct TCaptionCollator::tImpl {
    UCollator* Collator = nullptr;
};

TCaptionCollator::TCaptionCollator() : impl_(std::make_unique<tImpl>()) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->Collator = ucol_open("", &status); // the root collation
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("Cannot open the ICU root collator: ") +
                                 u_errorName(status));
    // Identical strength: the tertiary order, then the code points as the last tie-break.
    ucol_setStrength(impl_->Collator, UCOL_IDENTICAL);
}

TCaptionCollator::~TCaptionCollator() {
    if (impl_ && impl_->Collator)
        ucol_close(impl_->Collator);
}

std::string TCaptionCollator::SortKey(std::string_view caption) const {
    const std::u16string text = Latin1ToUtf16(caption);
    const auto* chars = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string key(64 + 4 * text.size(), '\0');
    int32_t needed = ucol_getSortKey(impl_->Collator, chars, length,
                                     reinterpret_cast<uint8_t*>(key.data()),
                                     static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(impl_->Collator, chars, length,
                                 reinterpret_cast<uint8_t*>(key.data()),
                                 static_cast<int32_t>(key.size()));
    }
    // The key ends with a zero byte; drop it and append the raw bytes, so that two different
    // captions can never share a key.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
    key.push_back('\0');
    key.append(caption);
    return key;
}

int TCaptionCollator::Compare(std::string_view a, std::string_view b) const {
    const std::string ka = SortKey(a);
    const std::string kb = SortKey(b);
    return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

TSortedRowList::TSortedRowList() : collator_(std::make_unique<TCaptionCollator>()) {}
TSortedRowList::~TSortedRowList() = default;
TSortedRowList::TSortedRowList(TSortedRowList&&) noexcept = default;
TSortedRowList& TSortedRowList::operator=(TSortedRowList&&) noexcept = default;

const std::string* TSortedRowList::KeyOf(const std::string& caption) {
    auto it = keys_.find(caption);
    if (it == keys_.end())
        it = keys_.emplace(caption, collator_->SortKey(caption)).first;
    return &it->second;
}

std::vector<tRow> TSortedRowList::Rows() const {
    std::vector<tRow> out;
    out.reserve(rows_.size());
    for (const tEntry& e : rows_)
        out.push_back(e.Row);
    return out;
}

std::size_t TSortedRowList::Add(std::string caption, std::string detail) {
    tEntry entry{{std::move(caption), std::move(detail)}, nullptr};
    entry.Key = KeyOf(entry.Row.Caption);
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), entry, KeyLess);
    const auto index = static_cast<std::size_t>(at - rows_.begin());
    rows_.insert(at, std::move(entry));
    ++revision_;
    return index;
}

void TSortedRowList::Append(std::vector<tRow> rows) {
    if (rows.empty())
        return;
    ++revision_;
    const auto oldCount = static_cast<std::ptrdiff_t>(rows_.size());
    rows_.reserve(rows_.size() + rows.size());
    for (tRow& row : rows) {
        const std::string* key = KeyOf(row.Caption);
        rows_.push_back({std::move(row), key});
    }
    // Equal captions keep their order: stable sort of the new rows, and a merge that puts the
    // old rows before new equals.
    std::stable_sort(rows_.begin() + oldCount, rows_.end(), KeyLess);
    std::inplace_merge(rows_.begin(), rows_.begin() + oldCount, rows_.end(), KeyLess);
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
    std::string detail = std::move(rows_[index].Row.Detail);
    Remove(index);
    return Add(std::move(caption), std::move(detail));
}

void TSortedRowList::Clear() {
    rows_.clear();
    rows_.shrink_to_fit();
    keys_.clear();
    ++revision_;
}
