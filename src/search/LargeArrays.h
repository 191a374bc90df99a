#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

// An allocator for arrays of millions of entries read out of order (the matches of a search that
// finds nearly every word, and their order by name), which threads fill: those of 2 MiB and more
// are mapped on their own, and those of 16 MiB and more are asked to be held in large pages, so
// that reading them by name does not stall on a page table lookup every few rows, and so that
// filling them takes a page fault every 2 MiB, not every 4 KiB. Smaller ones come from the usual
// heap.
template <typename T> class TLargeArrayAllocator {
public:
    using value_type = T;
    TLargeArrayAllocator() = default;
    template <typename U> TLargeArrayAllocator(const TLargeArrayAllocator<U>&) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LargePage)
            return std::allocator<T>().allocate(n);
        void* p = ::mmap(nullptr, Rounded(bytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // A hint (without large pages it still works), for arrays of millions of entries: a
        // large page's first touch clears all of it, and where that costs more than the page
        // walks it saves (on some virtual machines, with other threads running, as much as
        // thousands of small pages' faults), arrays of a few MiB lose by it.
        if (bytes >= HintedLarge)
            ::madvise(p, Rounded(bytes), MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < LargePage)
            std::allocator<T>().deallocate(p, n);
        else
            ::munmap(p, Rounded(bytes));
    }
    // A new entry is left without a value: filling millions of them on one thread before the
    // threads that write them began cost a page fault and a write each. So resize(n) and a vector
    // of n entries leave every new entry to be written before it is read.
    template <typename U> void construct(U*) noexcept {
        static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
    }
    template <typename U, typename... tArgs> void construct(U* p, tArgs&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<tArgs>(args)...);
    }

    template <typename U> bool operator==(const TLargeArrayAllocator<U>&) const { return true; }

private:
    // Arrays of a large page and more are mapped on their own, in whole large pages.
    static constexpr std::size_t LargePage = std::size_t{2} << 20;
    // Arrays of this size and more are asked to be held in large pages.
    static constexpr std::size_t HintedLarge = std::size_t{16} << 20;
    static std::size_t Rounded(std::size_t bytes) {
        return (bytes + LargePage - 1) / LargePage * LargePage;
    }
};
