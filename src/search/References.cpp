#include "search/References.h"

#include <algorithm>
#include <array>
#include <bit>

// The first test is built for AVX2 as well as for every machine, and the better build for the
// machine is chosen when the program starts (not under ThreadSanitizer, whose runtime is not
// ready when the choice is made).
#if defined(__x86_64__) && !defined(CALLSITE64_NO_CLONES)
#define CALLSITE64_CLONED __attribute__((target_clones("avx2", "default")))
#else
#define CALLSITE64_CLONED
#endif

void TAddressSet::Build(std::vector<std::uint32_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    sorted_ = std::move(addresses);
    std::fill(filter_.begin(), filter_.end(), 0);
    std::fill(highs_.begin(), highs_.end(), 0);
    if (sorted_.empty()) {
        lowest_ = ~0u;
        span_ = 0;
        highLowest_ = highSpan_ = 0;
        return;
    }
    lowest_ = sorted_.front();
    span_ = sorted_.back() - sorted_.front();
    // The top halves from the lowest address's to one above the highest's, all of them when
    // that wraps past 0xFFFF.
    highLowest_ = lowest_ >> 16;
    highSpan_ = std::min<std::uint32_t>((sorted_.back() >> 16) + 1 - highLowest_, 0xFFFF);
    const auto set = [](std::vector<std::uint64_t>& bits, std::uint32_t at) {
        bits[at >> 6] |= std::uint64_t{1} << (at & 63);
    };
    for (const std::uint32_t a : sorted_) {
        set(filter_, Hash(a));
        const std::uint32_t top = a >> 16;
        set(highs_, top);
        set(highs_, (top + 1) & 0xFFFF);
    }
}

bool TAddressSet::ContainsExactly(std::uint32_t address) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), address);
}

namespace {

// The decoder's tables. An instruction's word: opcode in bits 31-26, rs 25-21, rt 20-16, rd 15-11,
// funct 5-0. What the primary opcode says of the general register written:
enum class tWrite : std::uint8_t {
    None,    // no general register
    Rt,      // the rt field
    Ra,      // $ra (31): jal
    Special, // by the funct field
    RegImm,  // by the rt field
    Cop,     // by the rs field: MF, DMF and CF write rt
};
struct tPrimary {
    tWrite Write = tWrite::None;
    tControl Control = tControl::None;
};

// The primary opcodes of MIPS III as the VR4300 runs them. Those not set here write no general
// register: the branches BEQ, BNE, BLEZ, BGTZ (0x04-0x07) and their likely forms (0x14-0x17);
// the stores SB, SH, SWL, SW, SDL, SDR, SWR (0x28-0x2E), SWC1, SWC2, SDC1, SDC2, SD; CACHE
// (0x2F); the loads into a coprocessor's register LWC1, LWC2, LDC1, LDC2; and the opcodes the
// VR4300 reserves (COP3 0x13, 0x1C-0x1F, LWC3 0x33, SWC3 0x3B), which raise an exception.
constexpr auto PrimaryTable = [] {
    std::array<tPrimary, 64> table{};
    table[0x00] = {tWrite::Special, tControl::None};
    table[0x01] = {tWrite::RegImm, tControl::None};
    table[0x02] = {tWrite::None, tControl::Jump}; // J
    table[0x03] = {tWrite::Ra, tControl::Call};   // JAL
    // COP0, COP1, COP2: MFCz, DMFCz and CFCz write rt.
    for (const unsigned op : {0x10, 0x11, 0x12})
        table[op] = {tWrite::Cop, tControl::None};
    // ADDI, ADDIU, SLTI, SLTIU, ANDI, ORI, XORI, LUI; DADDI, DADDIU, LDL, LDR; LB, LH, LWL, LW,
    // LBU, LHU, LWR, LWU; LL, LLD, LD; SC and SCD, which write rt with 1 when the store was done
    // and 0 when not.
    for (const unsigned op :
         {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x18, 0x19, 0x1A, 0x1B, 0x20,
          0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x30, 0x34, 0x37, 0x38, 0x3C})
        table[op] = {tWrite::Rt, tControl::None};
    return table;
}();

// SPECIAL (opcode 0) by funct: whether rd is written, and the jumps. Those not set here write no
// general register: MTHI and MTLO (0x11, 0x13) write HI or LO; MULT, MULTU, DIV, DIVU, DMULT,
// DMULTU, DDIV, DDIVU (0x18-0x1F) write HI and LO; JR (0x08) only jumps; SYSCALL, BREAK, SYNC
// (0x0C, 0x0D, 0x0F) and the traps TGE, TGEU, TLT, TLTU, TEQ, TNE (0x30-0x34, 0x36) none; nor do
// the functs the VR4300 reserves (0x01, 0x05, 0x0A, 0x0B, 0x0E, 0x15, 0x28, 0x29, 0x35, 0x37,
// 0x39, 0x3D).
struct tSpecial {
    bool WritesRd = false;
    tControl Control = tControl::None;
};
constexpr auto SpecialTable = [] {
    std::array<tSpecial, 64> table{};
    table[0x08] = {false, tControl::Jump}; // JR
    table[0x09] = {true, tControl::Call};  // JALR
    // SLL, SRL, SRA, SLLV, SRLV, SRAV; MFHI, MFLO; DSLLV, DSRLV, DSRAV; ADD, ADDU, SUB, SUBU, AND,
    // OR, XOR, NOR; SLT, SLTU, DADD, DADDU, DSUB, DSUBU; DSLL, DSRL, DSRA, DSLL32, DSRL32, DSRA32.
    for (const unsigned funct : {0x00, 0x02, 0x03, 0x04, 0x06, 0x07, 0x10, 0x12, 0x14, 0x16, 0x17,
                                 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B, 0x2C,
                                 0x2D, 0x2E, 0x2F, 0x38, 0x3A, 0x3B, 0x3C, 0x3E, 0x3F})
        table[funct] = {true, tControl::None};
    return table;
}();

// The tables above as one, without a branch to take for each instruction: by the primary opcode
// and the field that further decides (funct for SPECIAL, rt for REGIMM, rs for the coprocessors'
// instructions, none for the others), the field that names the register written, and the jump.
// The register written is ((word >> Shift) & Mask) | Fixed: rt (16, 31, 0), rd (11, 31, 0), $ra
// (0, 0, 31) or none (0, 0, 0).
struct tEffectEntry {
    std::uint8_t Shift = 0, Mask = 0, Fixed = 0;
    tControl Control = tControl::None;
};
constexpr tEffectEntry WritesRt{16, 31, 0}, WritesRd{11, 31, 0}, WritesRa{0, 0, 31};
struct tSubField {
    std::uint8_t Shift = 0, Mask = 0;
};
constexpr auto SubFields = [] {
    std::array<tSubField, 64> table{};
    for (unsigned op = 0; op < 64; ++op) {
        switch (PrimaryTable[op].Write) {
        case tWrite::Special:
            table[op] = {0, 63};
            break;
        case tWrite::RegImm:
            table[op] = {16, 31};
            break;
        case tWrite::Cop:
            table[op] = {21, 31};
            break;
        default:
            break;
        }
    }
    return table;
}();
constexpr auto EffectTable = [] {
    std::array<tEffectEntry, 64 * 64> table{};
    for (unsigned op = 0; op < 64; ++op) {
        const tPrimary primary = PrimaryTable[op];
        for (unsigned sub = 0; sub < 64; ++sub) {
            tEffectEntry& e = table[op << 6 | sub];
            e.Control = primary.Control;
            switch (primary.Write) {
            case tWrite::None:
                break;
            case tWrite::Rt:
                e = WritesRt;
                break;
            case tWrite::Ra:
                e = {WritesRa.Shift, WritesRa.Mask, WritesRa.Fixed, primary.Control};
                break;
            case tWrite::Special:
                if (SpecialTable[sub].WritesRd)
                    e = WritesRd;
                e.Control = SpecialTable[sub].Control;
                break;
            case tWrite::RegImm:
                // BLTZ, BGEZ, BLTZL, BGEZL (0-3) and the traps (8-14) write nothing; BLTZAL,
                // BGEZAL, BLTZALL, BGEZALL (16-19) write $ra whether or not they branch, and call.
                if (sub >= 16 && sub <= 19)
                    e = {WritesRa.Shift, WritesRa.Mask, WritesRa.Fixed, tControl::Call};
                break;
            case tWrite::Cop:
                // MFCz (0), DMFCz (1), CFCz (2) write rt; MTCz, DMTCz, CTCz, the branches on the
                // condition and the coprocessor's own operations (TLB, ERET, floating point)
                // write none.
                if (sub <= 2)
                    e = WritesRt;
                break;
            }
        }
    }
    return table;
}();

} // namespace

tInstructionEffect InstructionEffect(std::uint32_t word) {
    const unsigned op = word >> 26;
    const tSubField sub = SubFields[op];
    const tEffectEntry e = EffectTable[op << 6 | ((word >> sub.Shift) & sub.Mask)];
    return {static_cast<std::uint8_t>(((word >> e.Shift) & e.Mask) | e.Fixed), e.Control};
}

namespace {

// The registers a called function keeps: s0-s7, gp, sp, fp.
constexpr std::uint32_t KeptAcrossCalls = 0x00FF0000 | 0x70000000;
static_assert([] {
    for (unsigned r = 0; r < 32; ++r)
        if (((KeptAcrossCalls >> r) & 1) != IsKeptAcrossCalls(r))
            return false;
    return true;
}());

// A lui is a HILO's start when its register is not $zero and its immediate may begin an address.
bool StartsPair(std::uint32_t w, const TAddressSet& addresses) {
    return (w >> 26) == 0x0F && ((w >> 16) & 31) != 0 &&
           addresses.MayBeHigh(static_cast<std::uint16_t>(w));
}

// The windows of the lui's from words[i], a lui that StartsPair, on: every word read once, with
// the open windows by register, until none is open. Rows in file order, the PTR rows of the words
// below `own` among them. Returns the index of the first word not read.
std::size_t FollowWindows(const std::uint32_t* words, std::size_t count, std::size_t own,
                          std::size_t i, std::uint64_t base, const TAddressSet& addresses,
                          std::vector<tReference>& out) {
    // By register: the open window's lui, its immediate and the last word it looks at; set
    // when a window opens, as they are read only for the registers of open windows.
    std::uint32_t open = 0;
    std::array<std::size_t, 32> lui, last;
    std::array<std::uint32_t, 32> hi;
    std::size_t nextLast = ~std::size_t{0}; // the least `last` of the open windows
    const auto closeAfter = [&](std::uint32_t registers, std::size_t k) {
        for (std::uint32_t bits = registers; bits != 0; bits &= bits - 1) {
            const auto r = static_cast<unsigned>(std::countr_zero(bits));
            last[r] = std::min(last[r], k);
        }
        if (registers != 0)
            nextLast = std::min(nextLast, k);
    };
    std::size_t k = i;
    for (; k < count; ++k) {
        const std::uint32_t w = words[k];
        const std::uint32_t op = w >> 26;
        // ADDIU (0x09) or ORI (0x0D) from a register with an open window.
        const unsigned rs = (w >> 21) & 31;
        if ((op == 0x09 || op == 0x0D) && ((open >> rs) & 1)) {
            const std::uint32_t lo = w & 0xFFFF;
            const std::uint32_t address =
                op == 0x09
                    ? (hi[rs] << 16) + static_cast<std::uint32_t>(static_cast<std::int16_t>(lo))
                    : (hi[rs] << 16) | lo;
            if (addresses.Contains(address))
                out.push_back({base + 4 * k, base + 4 * lui[rs], address, tReferenceKind::HiLo});
        }
        if (k < own && addresses.Contains(w))
            out.push_back({base + 4 * k, base + 4 * k, w, tReferenceKind::Ptr});

        // The windows this word ends: of the register it writes, and of those whose last word
        // it is.
        const tInstructionEffect effect = InstructionEffect(w);
        open &= ~(std::uint32_t{1} << effect.Written) | 1u;
        if (k == nextLast) {
            nextLast = ~std::size_t{0};
            for (std::uint32_t bits = open; bits != 0; bits &= bits - 1) {
                const auto r = static_cast<unsigned>(std::countr_zero(bits));
                if (last[r] == k)
                    open &= ~(std::uint32_t{1} << r);
                else
                    nextLast = std::min(nextLast, last[r]);
            }
        }
        // After a jump's delay slot, no window; after a call's, only those of the registers the
        // called function keeps.
        if (effect.Control == tControl::Jump)
            closeAfter(open, k + 1);
        else if (effect.Control == tControl::Call)
            closeAfter(open & ~KeptAcrossCalls, k + 1);

        // A lui of its own opens a window; one from `own` on only ends its register's.
        if (k < own && StartsPair(w, addresses)) {
            const unsigned rt = (w >> 16) & 31;
            open |= std::uint32_t{1} << rt;
            lui[rt] = k;
            hi[rt] = w & 0xFFFF;
            last[rt] = k + HiLoWindow;
            nextLast = std::min(nextLast, last[rt]);
        }
        if (open == 0)
            return k + 1;
    }
    return k;
}

// The first test's ranges: of the words, and of the lui's as words with their registers' fields
// cleared, the opcode 0x0F beside the immediate. When the top halves wrap past 0xFFFF, every
// lui passes.
struct tRanges {
    explicit tRanges(const TAddressSet& addresses)
        : Lowest(addresses.Lowest()), Span(addresses.Span()),
          LuiLowest(0x3C000000 | addresses.HighLowest()), LuiSpan(addresses.HighSpan()) {
        if (addresses.HighLowest() + LuiSpan > 0xFFFF) {
            LuiLowest = 0x3C000000;
            LuiSpan = 0xFFFF;
        }
    }
    std::uint32_t Lowest, Span, LuiLowest, LuiSpan;
};

// The positions among words[0, n) of the words in the addresses' range and of the lui's whose
// immediate is in the top halves' range: nearly every other word is neither. 32 words at a time as
// the bits of one mask, in a loop the compiler vectorises (with AVX2 where the machine has it);
// nearly every mask has at most two bits set, written without a branch, and the rare others by a
// loop. `out` has room for n + 2 positions.
CALLSITE64_CLONED std::size_t FirstTest(const std::uint32_t* words, std::size_t n, tRanges r,
                                        std::uint32_t* out) {
    const auto passes = [=](std::uint32_t w) {
        const bool inRange = w - r.Lowest <= r.Span;
        const bool lui = (w & 0xFC00FFFF) - r.LuiLowest <= r.LuiSpan;
        return static_cast<std::uint32_t>(inRange | lui);
    };
    const auto lowestBit = [](std::uint32_t bits) {
        return static_cast<std::uint32_t>(std::countr_zero(bits | 0x80000000u));
    };
    std::size_t m = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint32_t bits = 0;
        for (unsigned j = 0; j < 32; ++j)
            bits |= passes(words[i + j]) << j;
        const auto first = static_cast<std::uint32_t>(i);
        out[m] = first + lowestBit(bits);
        m += bits != 0;
        bits &= bits - 1;
        out[m] = first + lowestBit(bits);
        m += bits != 0;
        bits &= bits - 1;
        while (bits != 0)
            [[unlikely]] {
                out[m++] = first + lowestBit(bits);
                bits &= bits - 1;
            }
    }
    for (; i < n; ++i) {
        out[m] = static_cast<std::uint32_t>(i);
        m += passes(words[i]);
    }
    return m;
}

} // namespace

void FindReferences(const std::uint32_t* words, std::size_t count, std::size_t own,
                    std::uint64_t base, const TAddressSet& addresses,
                    std::vector<tReference>& out) {
    own = std::min(own, count);
    if (addresses.Empty())
        return;
    const tRanges ranges(addresses);

    // The first test a chunk at a time, then the few words that pass it, but for those that the
    // windows of a lui before them have read. Rows are found in file order.
    constexpr std::size_t Chunk = 2048;
    std::uint32_t passed[Chunk + 2];
    std::size_t at = 0;
    while (at < own) {
        const std::size_t n = std::min(Chunk, own - at);
        const std::size_t m = FirstTest(words + at, n, ranges, passed);
        std::size_t read = at; // the first word not yet read
        for (std::size_t c = 0; c < m; ++c) {
            const std::size_t k = at + passed[c];
            if (k < read)
                continue;
            const std::uint32_t w = words[k];
            if (StartsPair(w, addresses)) {
                read = FollowWindows(words, count, own, k, base, addresses, out);
            } else {
                if (addresses.Contains(w))
                    out.push_back({base + 4 * k, base + 4 * k, w, tReferenceKind::Ptr});
                read = k + 1;
            }
        }
        at = std::max(at + n, read);
    }
}
