#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Orders captions the way the lists of the window do: ICU's root collation at tertiary
// strength (punctuation before digits before letters, lower case before upper case, case only
// breaking ties), then the bytes, so that only identical captions compare equal. Each byte of a
// caption is one character (Latin-1).
class TCaptionCollator {
public:
    TCaptionCollator();
    ~TCaptionCollator();
    TCaptionCollator(const TCaptionCollator&) = delete;
    TCaptionCollator& operator=(const TCaptionCollator&) = delete;

    // ICU's sort key of a caption followed by its bytes: keys compare (as byte strings) as
    // captions collate.
    std::string SortKey(std::string_view caption) const;

    // The offset text of an address: "0x" and its eight upper-case hexadecimal digits.
    struct tOffsetOf {
        std::uint32_t Address;
    };

    // A caption with the sort keys it has been given so far.
    struct tCaption {
        explicit tCaption(std::string text) : Text(std::move(text)) { MakeKeys(); }
        explicit tCaption(std::string_view text) : Text(text) { MakeKeys(); }
        // As tCaption(the offset text), without reading the text back.
        explicit tCaption(tOffsetOf offset);
        std::string Text;
        // Made when a caption that is not plain meets this one; kept apart, as few captions
        // need one and a list may hold hundreds of thousands.
        mutable std::unique_ptr<std::string> IcuKey;
        // Captions made only of ASCII letters, digits, the space and the common punctuation
        // (nearly all offset texts and function names) are ordered without ICU: their weights
        // are plain (no contractions or expansions), so their primary weights, then their
        // length, then their case order them as ICU does. Head packs the primary weights of the
        // first ten characters (0 after the end); captions with equal heads are compared in full.
        std::uint64_t Head = 0;
        // The offset texts of symbol files, "0x" and eight upper-case hexadecimal digits, order
        // as their addresses do (and only identical ones have the same address): many of them
        // are sorted by the address alone.
        std::uint32_t Address = 0;
        bool Plain = true;
        bool Offset = false;

    private:
        void MakeKeys();
    };
    bool Less(const tCaption& a, const tCaption& b) const {
        if (a.Plain && b.Plain)
            return a.Head != b.Head ? a.Head < b.Head : PlainLess(a.Text, b.Text);
        return IcuKeyOf(a) < IcuKeyOf(b);
    }
    // Sorts `ids` stably by the captions of `captions` they index, as Less orders them: plain
    // captions by a radix sort of their heads, then the few that share a head in full.
    void SortIds(std::span<std::uint32_t> ids, std::span<const tCaption> captions) const;

private:
    // The order of two plain captions: their primary weights, then (one being a prefix of the
    // other in weights) the shorter first, then the first difference in case, lower first.
    static bool PlainLess(std::string_view a, std::string_view b);
    const std::string& IcuKeyOf(const tCaption& c) const;
    struct tImpl;
    std::unique_ptr<tImpl> impl_;
};
