#include "symbols/SortedRowList.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

#include "symbols/RadixSort.h"

namespace {

// Room far beyond what a pool holds is given back. Room for up to a million entries stays: a
// list is emptied to be filled again, and memory given back has to be faulted in again.
template <typename T> void GiveBackSpareRoom(std::vector<T>& pool) {
    constexpr std::size_t KeptRoom = std::size_t{1} << 20;
    if (pool.capacity() > KeptRoom && pool.capacity() > 4 * pool.size())
        pool.shrink_to_fit();
}

// Room for one more entry, made the way push_back makes it.
template <typename T> void RoomForOne(std::vector<T>& pool) {
    if (pool.size() == pool.capacity())
        pool.reserve(std::max<std::size_t>(16, 2 * pool.size()));
}

// Fails if a pool of `size` entries has no room for one more id in 32 bits.
void CheckPoolRoom(std::size_t size) {
    if (size >= UINT32_MAX - 1)
        throw std::length_error("Too many rows for one list");
}

// The id of the next entry of a pool of `size`.
std::uint32_t NextId(std::size_t size) {
    CheckPoolRoom(size);
    return static_cast<std::uint32_t>(size);
}

} // namespace

TSortedRowList::TSortedRowList() : collator_(std::make_unique<TCaptionCollator>()) {}
TSortedRowList::~TSortedRowList() = default;
TSortedRowList::TSortedRowList(TSortedRowList&&) noexcept = default;
TSortedRowList& TSortedRowList::operator=(TSortedRowList&&) noexcept = default;

std::uint32_t TSortedRowList::NewCaption(std::string text) {
    const std::uint32_t id = NextId(captions_.size());
    captions_.emplace_back(std::move(text));
    return id;
}

void TSortedRowList::RoomForTag() {
    tags_.resize(details_.size()); // the earlier details' tags are 0
    RoomForOne(tags_);
}

std::size_t TSortedRowList::Add(std::string caption, std::string detail) {
    Commit();
    const tEntry entry{NewCaption(std::move(caption)), NextId(details_.size())};
    if (!tags_.empty())
        RoomForTag();
    details_.push_back(std::move(detail));
    if (!tags_.empty())
        tags_.push_back(0);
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

std::vector<std::uint32_t> TSortedRowList::RowsInTextOrder() const {
    // Every row has a detail of its own, and a file's rows have their captions in the same
    // order as their details.
    constexpr std::uint32_t NoRow = UINT32_MAX;
    std::vector<std::uint32_t> order(details_.size(), NoRow);
    for (std::size_t r = 0; r < rows_.size(); ++r)
        order[rows_[r].Detail] = static_cast<std::uint32_t>(r);
    order.erase(std::remove(order.begin(), order.end(), NoRow), order.end());
    return order;
}

std::size_t TSortedRowList::UpperBound(std::string_view caption) const {
    const TCaptionCollator::tCaption key(caption);
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), key,
                                     [this](const TCaptionCollator::tCaption& k, const tEntry& e) {
                                         return collator_->Less(k, captions_[e.Caption]);
                                     });
    return static_cast<std::size_t>(at - rows_.begin());
}

bool TSortedRowList::SortOffsets(std::vector<std::uint32_t>& ids) const {
    // The address above the position, in one word: a stable sort of the words sorts the
    // captions, and equal addresses are identical captions, which keep their order.
    const std::size_t n = ids.size();
    const int indexBits = std::bit_width(n - 1);
    const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TCaptionCollator::tCaption& c = captions_[ids[i]];
        if (!c.Offset)
            return false;
        keys[i] = (std::uint64_t{c.Address} << indexBits) | i;
    }
    const auto spare = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    RadixSort(std::span(keys.get(), n), std::span(spare.get(), n), indexBits);
    const std::uint64_t position = (std::uint64_t{1} << indexBits) - 1;
    const auto sorted = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    for (std::size_t i = 0; i < n; ++i)
        sorted[i] = ids[keys[i] & position];
    std::copy(sorted.get(), sorted.get() + n, ids.begin());
    return true;
}

void TSortedRowList::SortCaptions(std::vector<std::uint32_t>& ids) const {
    if (ids.size() >= 64 && captions_[ids[0]].Offset && SortOffsets(ids))
        return;
    collator_->SortIds(ids, captions_);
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

std::uint32_t TSortedRowList::StageCaption(std::string_view caption) {
    const std::uint32_t id = NextId(captions_.size());
    captions_.emplace_back(caption);
    ++stagedCaptions_;
    return id;
}

void TSortedRowList::Stage(std::uint32_t caption, std::string_view detail, std::uint32_t tag) {
    const std::size_t firstCaption = captions_.size() - stagedCaptions_;
    if (caption < firstCaption || caption >= captions_.size()) [[unlikely]]
        throw std::out_of_range("the caption of a staged row was not staged since the last commit");
    CheckPoolRoom(details_.size());
    // Room first, so that a failure leaves the list as it was.
    const bool inStep = stagedInStep_ && caption == firstCaption + stagedRows_;
    if (!inStep) [[unlikely]] {
        if (stagedInStep_) {
            // From now on the rows say which captions they have; the earlier ones are written
            // down.
            stagedCaptionOf_.resize(stagedRows_);
            std::iota(stagedCaptionOf_.begin(), stagedCaptionOf_.end(),
                      static_cast<std::uint32_t>(firstCaption));
            stagedInStep_ = false;
        }
        RoomForOne(stagedCaptionOf_);
    }
    const bool tagged = tag != 0 || !tags_.empty();
    if (tagged && (tags_.size() != details_.size() || tags_.size() == tags_.capacity()))
        RoomForTag();
    details_.emplace_back(detail);
    if (tagged)
        tags_.push_back(tag);
    if (!inStep)
        stagedCaptionOf_.push_back(caption);
    ++stagedRows_;
}

template <typename Caption>
void TSortedRowList::StageOwn(Caption caption, std::string_view detail, std::uint32_t tag) {
    if (!stagedInStep_ || stagedCaptions_ != stagedRows_) {
        const std::uint32_t id = NextId(captions_.size());
        captions_.emplace_back(caption);
        ++stagedCaptions_;
        Stage(id, detail, tag);
        return;
    }
    // In step (a symbol file's rows): nothing to write down but the caption, the detail and,
    // once a row has one, the tag.
    CheckPoolRoom(std::max(captions_.size(), details_.size()));
    const bool tagged = tag != 0 || !tags_.empty();
    // Room first, so that a failure leaves the list as it was.
    if (tagged && (tags_.size() != details_.size() || tags_.size() == tags_.capacity()))
        RoomForTag();
    captions_.emplace_back(caption);
    try {
        details_.emplace_back(detail);
    } catch (...) {
        captions_.pop_back();
        throw;
    }
    if (tagged)
        tags_.push_back(tag);
    ++stagedCaptions_;
    ++stagedRows_;
}

void TSortedRowList::Stage(std::string_view caption, std::string_view detail) {
    StageOwn(caption, detail, 0);
}

void TSortedRowList::Stage(TCaptionCollator::tOffsetOf caption, std::string_view detail,
                           std::uint32_t tag) {
    StageOwn(caption, detail, tag);
}

void TSortedRowList::Reserve(std::size_t rows) {
    captions_.reserve(captions_.size() + rows);
    details_.reserve(details_.size() + rows);
    if (!tags_.empty())
        tags_.reserve(tags_.size() + rows);
}

void TSortedRowList::Commit() {
    const std::size_t n = stagedRows_;
    const auto firstCaption = static_cast<std::uint32_t>(captions_.size() - stagedCaptions_);
    const auto captionCount = static_cast<std::uint32_t>(stagedCaptions_);
    if (n == 0) {
        // Captions of no row are dropped.
        captions_.erase(captions_.begin() + firstCaption, captions_.end());
        stagedCaptions_ = 0;
        return;
    }
    const auto firstDetail = static_cast<std::uint32_t>(details_.size() - n);
    const std::size_t from = rows_.size();
    if (stagedInStep_ && captionCount == n) {
        // Each row has its own caption: the sorted captions are the rows in order.
        std::vector<std::uint32_t> ids(n);
        std::iota(ids.begin(), ids.end(), firstCaption);
        SortCaptions(ids);
        rows_.resize(from + n);
        for (std::size_t k = 0; k < n; ++k)
            rows_[from + k] = {ids[k], firstDetail + (ids[k] - firstCaption)};
    } else {
        if (stagedInStep_) {
            // In step, but captions were staged after the last row.
            stagedCaptionOf_.resize(n);
            std::iota(stagedCaptionOf_.begin(), stagedCaptionOf_.end(), firstCaption);
        }
        // A counting sort by the rank of each row's caption: equal captions keep their order.
        const std::vector<std::uint32_t> rank = RankCaptions(firstCaption, captionCount);
        std::vector<std::size_t> start(std::size_t{captionCount} + 1, 0);
        for (const std::uint32_t caption : stagedCaptionOf_)
            ++start[rank[caption - firstCaption] + 1];
        for (std::size_t r = 1; r < start.size(); ++r)
            start[r] += start[r - 1];
        rows_.resize(from + n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t caption = stagedCaptionOf_[k];
            rows_[from + start[rank[caption - firstCaption]]++] = {
                caption, firstDetail + static_cast<std::uint32_t>(k)};
        }
    }
    stagedCaptions_ = 0;
    stagedRows_ = 0;
    stagedInStep_ = true;
    stagedCaptionOf_.clear();
    GiveBackSpareRoom(stagedCaptionOf_);
    ++revision_;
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
    std::vector<std::uint32_t> tags;
    captions.reserve(rows_.size());
    details.reserve(rows_.size());
    if (!tags_.empty())
        tags.reserve(rows_.size());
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
        if (!tags_.empty())
            tags.push_back(tags_[e.Detail]);
        e.Detail = static_cast<std::uint32_t>(details.size() - 1);
    }
    captions_.swap(captions);
    details_.swap(details);
    tags_.swap(tags);
    GiveBackSpareRoom(captions_);
    GiveBackSpareRoom(rows_);
}

void TSortedRowList::Clear() {
    rows_.clear();
    captions_.clear();
    details_.clear();
    tags_.clear();
    stagedCaptionOf_.clear();
    stagedCaptions_ = 0;
    stagedRows_ = 0;
    stagedInStep_ = true;
    GiveBackSpareRoom(rows_);
    GiveBackSpareRoom(stagedCaptionOf_);
    GiveBackSpareRoom(captions_);
    GiveBackSpareRoom(details_);
    GiveBackSpareRoom(tags_);
    ++revision_;
}

std::size_t TSortedRowList::CapacityBytes() const {
    return rows_.capacity() * sizeof(tEntry) + stagedCaptionOf_.capacity() * sizeof(std::uint32_t) +
           captions_.capacity() * sizeof(TCaptionCollator::tCaption) +
           details_.capacity() * sizeof(std::string) + tags_.capacity() * sizeof(std::uint32_t);
}
