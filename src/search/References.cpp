#include "search/References.h"

#include <algorithm>
#include <array>
#include <bit>

void TAddressSet::Build(std::vector<std::uint32_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    sorted_ = std::move(addresses);
    std::fill(filter_.begin(), filter_.end(), 0);
    std::fill(highs_.begin(), highs_.end(), 0);
    if (sorted_.empty()) {
        lowest_ = ~0u;
        span_ = 0;
        return;
    }
    lowest_ = sorted_.front();
    span_ = sorted_.back() - sorted_.front();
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

} // namespace

tInstructionEffect InstructionEffect(std::uint32_t word) {
    const unsigned rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    const tPrimary primary = PrimaryTable[word >> 26];
    unsigned written = 0;
    tControl control = primary.Control;
    switch (primary.Write) {
    case tWrite::None:
        break;
    case tWrite::Rt:
        written = rt;
        break;
    case tWrite::Ra:
        written = 31;
        break;
    case tWrite::Special: {
        const tSpecial special = SpecialTable[word & 63];
        written = special.WritesRd ? rd : 0;
        control = special.Control;
        break;
    }
    case tWrite::RegImm:
        // BLTZ, BGEZ, BLTZL, BGEZL (0-3) and the traps (8-14) write nothing; BLTZAL, BGEZAL,
        // BLTZALL, BGEZALL (16-19) write $ra whether or not they branch, and call.
        if (rt >= 16 && rt <= 19) {
            written = 31;
            control = tControl::Call;
        }
        break;
    case tWrite::Cop:
        // MFCz (0), DMFCz (1), CFCz (2) write rt; MTCz, DMTCz, CTCz, the branches on the
        // condition and the coprocessor's own operations (TLB, ERET, floating point) write none.
        written = rs <= 2 ? rt : 0;
        break;
    }
    return {static_cast<std::uint8_t>(written), control};
}

namespace {

// The lui at words[i] of `rt` and `hi`: its low instructions among the next HiLoWindow words
// before `count`, to the window's end.
void PairLui(const std::uint32_t* words, std::size_t count, std::size_t i, unsigned rt,
             std::uint32_t hi, std::uint64_t base, const TAddressSet& addresses,
             std::vector<tReference>& out) {
    const std::size_t end = std::min(count, i + 1 + HiLoWindow);
    // The delay slot of a jump, or of a call that may change rt: the window's last instruction.
    std::size_t last = end;
    const bool kept = IsKeptAcrossCalls(rt);
    for (std::size_t k = i + 1; k < end; ++k) {
        const std::uint32_t w = words[k];
        const std::uint32_t op = w >> 26;
        // ADDIU (0x09) or ORI (0x0D) from rt.
        if ((op == 0x09 || op == 0x0D) && ((w >> 21) & 31) == rt) {
            const std::uint32_t lo = w & 0xFFFF;
            const std::uint32_t address =
                op == 0x09 ? (hi << 16) + static_cast<std::uint32_t>(static_cast<std::int16_t>(lo))
                           : (hi << 16) | lo;
            if (addresses.Contains(address))
                out.push_back({base + 4 * k, base + 4 * i, address, tReferenceKind::HiLo});
        }
        const tInstructionEffect effect = InstructionEffect(w);
        if (effect.Written == rt || k == last)
            return;
        if (last == end &&
            (effect.Control == tControl::Jump || (effect.Control == tControl::Call && !kept)))
            last = k + 1;
    }
}

// The word at words[i], which passed the first test: a PTR row if it is an address, and the pairs
// of its lui.
[[gnu::always_inline]] inline void Examine(const std::uint32_t* words, std::size_t count,
                                           std::size_t i, std::uint64_t base,
                                           const TAddressSet& addresses,
                                           std::vector<tReference>& out) {
    const std::uint32_t w = words[i];
    if (addresses.Contains(w))
        out.push_back({base + 4 * i, base + 4 * i, w, tReferenceKind::Ptr});
    const unsigned rt = (w >> 16) & 31;
    if ((w >> 26) == 0x0F && rt != 0 && addresses.MayBeHigh(static_cast<std::uint16_t>(w)))
        PairLui(words, count, i, rt, w & 0xFFFF, base, addresses, out);
}

} // namespace

void FindReferences(const std::uint32_t* words, std::size_t count, std::size_t own,
                    std::uint64_t base, const TAddressSet& addresses,
                    std::vector<tReference>& out) {
    own = std::min(own, count);
    if (addresses.Empty())
        return;
    const std::size_t first = out.size();
    const std::uint32_t lowest = addresses.Lowest(), span = addresses.Span();

    // The first test, 32 words at a time as the bits of one mask, in a loop the compiler
    // vectorises: a word in the addresses' range, or a lui. Nearly every other word is neither.
    std::size_t i = 0;
    for (; i + 32 <= own; i += 32) {
        std::uint32_t bits = 0;
        for (unsigned j = 0; j < 32; ++j) {
            const std::uint32_t w = words[i + j];
            bits |= static_cast<std::uint32_t>((w - lowest <= span) | ((w >> 26) == 0x0F)) << j;
        }
        while (bits != 0) {
            Examine(words, count, i + static_cast<std::size_t>(std::countr_zero(bits)), base,
                    addresses, out);
            bits &= bits - 1;
        }
    }
    for (; i < own; ++i)
        Examine(words, count, i, base, addresses, out);

    // A lui's rows come after the PTR rows of the words up to its low instructions.
    const auto before = [](const tReference& a, const tReference& b) {
        return a.Offset != b.Offset ? a.Offset < b.Offset : a.HiOffset < b.HiOffset;
    };
    if (!std::is_sorted(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), before))
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), before);
}
