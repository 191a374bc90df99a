#include "symbols/CaptionCollator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/uversion.h> // IWYU pragma: keep

#include "symbols/RadixSort.h"

namespace {

// ICU is loaded when a caption first needs it, not when the program starts: plain captions
// (nearly every offset text and function name) are ordered without it, and loading its
// libraries and their symbols took about two of the three milliseconds that a search of a small
// image spends before its first read. Its functions carry its version in their names
// (ucol_open_72), as its headers rename them.
#define CALLSITE64_ICU_NAME_TEXT(name) #name
#define CALLSITE64_ICU_NAME(name) CALLSITE64_ICU_NAME_TEXT(name)

struct tIcu {
    decltype(&ucol_open) Open = nullptr;
    decltype(&ucol_setStrength) SetStrength = nullptr;
    decltype(&ucol_close) Close = nullptr;
    decltype(&ucol_getSortKey) GetSortKey = nullptr;
    decltype(&u_errorName) ErrorName = nullptr;
};

template <typename tFunction> void Bind(void* library, const char* name, tFunction& function) {
    function = reinterpret_cast<tFunction>(::dlsym(library, name));
    if (!function)
        throw std::runtime_error(std::string("Cannot find ") + name +
                                 " in ICU's collation library");
}

// The collation library of the ICU the program was built with, loaded once for the process
// (already loaded where the window's toolkit uses it).
const tIcu& Icu() {
    static const tIcu icu = [] {
        const char* const name = "libicui18n.so." U_ICU_VERSION_SHORT;
        void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            throw std::runtime_error(std::string("Cannot load ICU's collation library ") + name +
                                     ": " + (why ? why : "unknown error"));
        }
        tIcu loaded;
        Bind(library, CALLSITE64_ICU_NAME(ucol_open), loaded.Open);
        Bind(library, CALLSITE64_ICU_NAME(ucol_setStrength), loaded.SetStrength);
        Bind(library, CALLSITE64_ICU_NAME(ucol_close), loaded.Close);
        Bind(library, CALLSITE64_ICU_NAME(ucol_getSortKey), loaded.GetSortKey);
        Bind(library, CALLSITE64_ICU_NAME(u_errorName), loaded.ErrorName);
        return loaded;
    }();
    return icu;
}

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

// The value of each upper-case hexadecimal digit; 16 for any other byte.
constexpr std::array<std::uint8_t, 256> UpperHexValues = [] {
    std::array<std::uint8_t, 256> v{};
    v.fill(16);
    for (int d = 0; d < 16; ++d)
        v[static_cast<unsigned char>("0123456789ABCDEF"[d])] = static_cast<std::uint8_t>(d);
    return v;
}();

// The primary weights of the two digits of each byte's upper-case hexadecimal text, the first
// six bits above.
constexpr std::array<std::uint16_t, 256> HexPairWeights = [] {
    std::array<std::uint16_t, 256> w{};
    for (int b = 0; b < 256; ++b)
        w[b] = static_cast<std::uint16_t>(
            (PlainWeights[static_cast<unsigned char>("0123456789ABCDEF"[b >> 4])] << 6) |
            PlainWeights[static_cast<unsigned char>("0123456789ABCDEF"[b & 15])]);
    return w;
}();

// The head of an offset text: its ten characters are the whole caption.
std::uint64_t OffsetHead(std::uint32_t address) {
    static_assert(HeadChars == 10);
    constexpr std::uint64_t prefix =
        (std::uint64_t{PlainWeights['0']} << 54) | (std::uint64_t{PlainWeights['x']} << 48);
    return prefix | (std::uint64_t{HexPairWeights[address >> 24]} << 36) |
           (std::uint64_t{HexPairWeights[(address >> 16) & 255]} << 24) |
           (std::uint64_t{HexPairWeights[(address >> 8) & 255]} << 12) |
           std::uint64_t{HexPairWeights[address & 255]};
}

// The two upper-case hexadecimal digits of each byte.
constexpr std::array<std::array<char, 2>, 256> HexPairs = [] {
    std::array<std::array<char, 2>, 256> p{};
    for (int b = 0; b < 256; ++b)
        p[b] = {"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
    return p;
}();

} // namespace

TCaptionCollator::tCaption::tCaption(tOffsetOf offset)
    : Text(10, '0'), Head(OffsetHead(offset.Address)), Address(offset.Address), Offset(true) {
    Text[1] = 'x';
    for (int i = 0; i < 4; ++i)
        std::memcpy(Text.data() + 2 + 2 * i,
                    HexPairs[(offset.Address >> (24 - 8 * i)) & 255].data(), 2);
}

void TCaptionCollator::tCaption::MakeKeys() {
    if (Text.size() == 10 && Text[0] == '0' && Text[1] == 'x') {
        std::uint32_t address = 0;
        unsigned other = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            const std::uint8_t d = UpperHexValues[static_cast<unsigned char>(Text[i])];
            other |= d;
            address = (address << 4) | (d & 15u);
        }
        if (other < 16) {
            Address = address;
            Offset = true;
            Head = OffsetHead(address);
            return;
        }
    }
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

// The root collator, opened when a caption first needs ICU's key.
struct TCaptionCollator::tImpl {
    std::once_flag Opened;
    const tIcu* Icu = nullptr;
    UCollator* Collator = nullptr;

    void Open() {
        std::call_once(Opened, [&] {
            const tIcu& icu = ::Icu();
            UErrorCode status = U_ZERO_ERROR;
            UCollator* collator = icu.Open("", &status); // the root collation
            if (U_FAILURE(status))
                throw std::runtime_error(std::string("Cannot open the ICU root collator: ") +
                                         icu.ErrorName(status));
            icu.SetStrength(collator, UCOL_TERTIARY);
            Icu = &icu;
            Collator = collator;
        });
    }
};

TCaptionCollator::TCaptionCollator() : impl_(std::make_unique<tImpl>()) {}

TCaptionCollator::~TCaptionCollator() {
    if (impl_ && impl_->Collator)
        impl_->Icu->Close(impl_->Collator);
}

std::string TCaptionCollator::SortKey(std::string_view caption) const {
    impl_->Open();
    const auto getSortKey = impl_->Icu->GetSortKey;
    const std::u16string text = Latin1ToUtf16(caption);
    const auto* chars = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string key(32 + 4 * text.size(), '\0');
    int32_t needed =
        getSortKey(impl_->Collator, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                   static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = getSortKey(impl_->Collator, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                            static_cast<int32_t>(key.size()));
    }
    // The key ends with a zero byte, lower than any byte within it; after it come the caption's
    // bytes, so that captions equal to ICU (say, differing only in ignorable control characters)
    // are ordered by their bytes and only identical captions share a key.
    key.resize(needed > 0 ? static_cast<std::size_t>(needed) : 0);
    key.append(caption);
    return key;
}

const std::string& TCaptionCollator::IcuKeyOf(const tCaption& c) const {
    if (!c.IcuKey)
        c.IcuKey = std::make_unique<std::string>(SortKey(c.Text));
    return *c.IcuKey;
}

void TCaptionCollator::SortIds(std::span<std::uint32_t> ids,
                               std::span<const tCaption> captions) const {
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        return Less(captions[a], captions[b]);
    };
    const bool plain =
        std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return captions[id].Plain; });
    if (!plain || ids.size() < 64) {
        std::stable_sort(ids.begin(), ids.end(), less);
        return;
    }
    // Plain captions: a radix sort of the heads (stable, so equal heads keep the order of their
    // ids), then the rare runs of equal heads in full.
    const std::size_t n = ids.size();
    // Scratch that is written before it is read: not cleared first. Afterwards heads holds the
    // heads of the sorted captions (or bits of them that are equal as the heads are).
    const auto heads = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        heads[i] = captions[ids[i]].Head;
        differ |= heads[i] ^ heads[0];
    }
    // Files saved by this program, and most that scripts write, are in order already.
    if (!std::is_sorted(heads.get(), heads.get() + n)) {
        const int low = std::countr_zero(differ);
        const int span = 64 - std::countl_zero(differ) - low;
        const auto sorted = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        const int indexBits = std::bit_width(n - 1);
        if (span + indexBits <= 64) {
            // The differing bits of the head and the position in one word: half the bytes to move.
            const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(n);
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = ((heads[i] >> low) << indexBits) | i;
            RadixSort(std::span(keys.get(), n), std::span(heads.get(), n), indexBits);
            const std::uint64_t position = (std::uint64_t{1} << indexBits) - 1;
            for (std::size_t i = 0; i < n; ++i) {
                sorted[i] = ids[keys[i] & position];
                heads[i] = keys[i] >> indexBits;
            }
        } else {
            const auto items = std::make_unique_for_overwrite<tRadixItem[]>(n);
            const auto spare = std::make_unique_for_overwrite<tRadixItem[]>(n);
            for (std::size_t i = 0; i < n; ++i)
                items[i] = {heads[i], static_cast<std::uint32_t>(i)};
            RadixSort(std::span(items.get(), n), std::span(spare.get(), n));
            for (std::size_t i = 0; i < n; ++i) {
                sorted[i] = ids[items[i].Position];
                heads[i] = items[i].Key;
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
