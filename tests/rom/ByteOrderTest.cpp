/*
 * Pins down how stored byte orders are named, detected and converted. The conversion tests build
 * on each other: fixed byte patterns establish what ByteSwap does to whole groups of four, and the
 * last test then relies on that to check lengths that end within a group.
 */
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rom/ByteOrder.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

TEST(ByteOrder, FormatNamesAreSpelledAsShown) {
    // Names are indexed from 0 while the codes used below start at 1, so code 2 has its name at
    // index 1.
    EXPECT_EQ(FormatNames[0], "N64");
    EXPECT_EQ(FormatNames[1], "V64");
    EXPECT_EQ(FormatNames[2], "Swaped N64");
    EXPECT_EQ(FormatNames[3], "Swaped V64");
}

TEST(ByteOrder, DetectFormat) {
    struct Case {
        const char* Name;
        std::array<std::uint8_t, 4> First;
        tFormat Expected;
    };
    // The expected code is the one-based position of the last byte equal to 0x80, or 0 without
    // one: 0x80 in first and third place gives 3.
    const Case cases[] = {
        {"n64-order", {0x80, 0x37, 0x12, 0x40}, 1},
        {"v64-order", {0x37, 0x80, 0x40, 0x12}, 2},
        {"swaped-n64-order", {0x12, 0x40, 0x80, 0x37}, 3},
        {"swaped-v64-order", {0x40, 0x12, 0x37, 0x80}, 4},
        {"no-0x80", {0x01, 0x02, 0x03, 0x04}, 0},
        {"zeros", {0, 0, 0, 0}, 0},
        {"all-0x80-last-wins", {0x80, 0x80, 0x80, 0x80}, 4},
        {"first-and-second", {0x80, 0x80, 0x12, 0x40}, 2},
        {"first-and-third", {0x80, 0x37, 0x80, 0x40}, 3},
        {"0x81-is-not-0x80", {0x81, 0x7F, 0xFF, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(DetectFormat(c.First.data()), c.Expected);
    }
}

TEST(ByteOrder, EachStoredOrderConvertsToBigEndianAndBack) {
    // Two groups of the big-endian bytes 0..7, as each format stores them.
    const tBytes bigEndian = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* Name;
        tFormat Code;
        tBytes Stored;
    };
    const Case cases[] = {
        {"n64", 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"v64", 2, {1, 0, 3, 2, 5, 4, 7, 6}},
        {"swaped-n64", 3, {2, 3, 0, 1, 6, 7, 4, 5}},
        {"swaped-v64", 4, {3, 2, 1, 0, 7, 6, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        tBytes buffer = c.Stored;
        ByteSwap(buffer.data(), buffer.size(), c.Code);
        EXPECT_EQ(buffer, bigEndian);
        // Each reordering is its own inverse, so the same call with the same code restores the
        // stored bytes.
        ByteSwap(buffer.data(), buffer.size(), c.Code);
        EXPECT_EQ(buffer, c.Stored);
    }
}

TEST(ByteOrder, OtherCodesAndEmptyLengthChangeNothing) {
    const tBytes original = {9, 8, 7, 6, 5, 4, 3, 2};
    // Code 1 is already big-endian, and the others name no stored order.
    for (tFormat code : {0, 1, 5, 255}) {
        SCOPED_TRACE(static_cast<int>(code));
        tBytes buffer = original;
        ByteSwap(buffer.data(), buffer.size(), code);
        EXPECT_EQ(buffer, original);
    }
    for (tFormat code : {2, 3, 4}) {
        tBytes buffer = original;
        ByteSwap(buffer.data(), 0, code);
        EXPECT_EQ(buffer, original);
    }
}

TEST(ByteOrder, LengthNotMultipleOfFourConvertsWholeGroupsOnly) {
    for (tFormat code : {2, 3, 4}) {
        for (std::size_t length : {1u, 3u, 5u, 7u}) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " length " << length);
            // Longer than the longest length tried, so that a write past the length shows up in
            // the buffer instead of landing outside it.
            tBytes buffer = {10, 11, 12, 13, 14, 15, 16, 17, 0xEE, 0xEE};
            tBytes expected = buffer;
            // The expectation comes from ByteSwap on the whole groups alone: length 7 converts
            // bytes 0 to 3, and length 3 converts none.
            ByteSwap(expected.data(), length - length % 4, code);
            ByteSwap(buffer.data(), length, code);
            EXPECT_EQ(buffer, expected);
            // Bytes of the incomplete group and past the length are never touched.
            for (std::size_t i = length - length % 4; i < buffer.size(); ++i)
                EXPECT_EQ(buffer[i], i < 8 ? 10 + i : 0xEE);
        }
    }
}

} // namespace
