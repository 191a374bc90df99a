/*
 * Tests the scan that finds references to known addresses in MIPS code: a word equal to an address
 * gives a PTR row, and a lui with a later addiu or ori that completes an address gives a HILO row.
 * Small encoders build the hand-made sequences, Find runs the scan over them, and HiLo and Ptr
 * write the expected rows by word index. The decoder has its own table of cases, because the plain
 * model that the random sequences are compared with calls the same InstructionEffect. The
 * relocations of a linked program give a last expectation that uses neither the model nor the
 * decoder. Rows are compared as whole vectors, so their order counts as well as their content.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/References.h"
#include "support/TestSupport.h"

namespace {

// Instructions by their fields, for the hand-made sequences.
constexpr std::uint32_t Lui(unsigned rt, std::uint32_t hi) {
    // The mask lets a caller pass an upper half plus one: 0xFFFF + 1 becomes 0 instead of spilling
    // into the register field.
    return 0x3C000000 | rt << 16 | (hi & 0xFFFF);
}
constexpr std::uint32_t Addiu(unsigned rt, unsigned rs, std::uint32_t lo) {
    // The low half is stored as it is, but the processor sign-extends it: 0xF000 adds -0x1000.
    return 0x24000000 | rs << 21 | rt << 16 | (lo & 0xFFFF);
}
constexpr std::uint32_t Ori(unsigned rt, unsigned rs, std::uint32_t lo) {
    // Takes the same fields as Addiu, but the processor zero-extends this immediate, so the same
    // low half can need a different lui.
    return 0x34000000 | rs << 21 | rt << 16 | (lo & 0xFFFF);
}
constexpr std::uint32_t Jal(std::uint32_t target) {
    // The field holds the word index within a 256 MB region, so the top four address bits are
    // dropped: 0x80100000 encodes as 0x0C040000.
    return 0x0C000000 | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t J(std::uint32_t target) {
    return 0x08000000 | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t Jr(unsigned rs) {
    return rs << 21 | 0x08;
}
constexpr std::uint32_t Jalr(unsigned rd, unsigned rs) {
    return rs << 21 | rd << 11 | 0x09;
}
constexpr std::uint32_t Bltzal(unsigned rs) {
    // The 16 in the rt field selects the instruction and is not a register. The branch offset is
    // 1, which plays no part in the pairing cases.
    return 0x04000000 | rs << 21 | 16 << 16 | 1;
}
constexpr std::uint32_t Bgezall(unsigned rs) {
    return 0x04000000 | rs << 21 | 19 << 16 | 1;
}
constexpr std::uint32_t B(std::uint32_t offset) {
    // This is beq $zero,$zero, which is always taken, yet by its opcode it is a conditional branch
    // and so does not end a lui's window.
    return 0x10000000 | (offset & 0xFFFF);
}
constexpr std::uint32_t Addu(unsigned rd, unsigned rs, unsigned rt) {
    // The destination goes in bits 11 to 15, unlike the immediate instructions, whose destination
    // is the field at bit 16.
    return rs << 21 | rt << 16 | rd << 11 | 0x21;
}
constexpr std::uint32_t Lw(unsigned rt, std::uint32_t offset, unsigned base) {
    // The offset is not masked, so it must be below 0x10000 or it would change the register
    // fields. The same holds for Sw.
    return 0x8C000000 | base << 21 | rt << 16 | offset;
}
constexpr std::uint32_t Sw(unsigned rt, std::uint32_t offset, unsigned base) {
    return 0xAC000000 | base << 21 | rt << 16 | offset;
}
constexpr std::uint32_t Mult(unsigned rs, unsigned rt) {
    // The product goes to HI and LO, so neither operand's register is changed and a window on
    // either goes on.
    return rs << 21 | rt << 16 | 0x18;
}
constexpr std::uint32_t Nop = 0;

// General register numbers as the instruction fields hold them. A called function may change V0,
// A0, A1, T0 and T9; registers that it keeps appear in the cases as plain numbers, such as 16.
enum : unsigned { Zero = 0, V0 = 2, A0 = 4, A1 = 5, T0 = 8, T9 = 25, Ra = 31 };

// The functions of the hand-made sequences.
constexpr std::uint32_t F = 0x80012340, G = 0x80012350;
constexpr std::uint32_t H = 0x8001F000; // lui 0x8002 + addiu 0xF000, or lui 0x8001 | ori 0xF000
constexpr std::uint32_t Wrapped = 0xFFFF8000; // lui 0 + addiu 0x8000

// Builds the set the scan looks addresses up in. The list may be empty, and then the scan must
// find nothing.
TAddressSet Addresses(std::vector<std::uint32_t> addresses) {
    TAddressSet set;
    set.Build(std::move(addresses));
    return set;
}

std::vector<tReference> Find(const std::vector<std::uint32_t>& words, const TAddressSet& set,
                             std::uint64_t base = 0) {
    std::vector<tReference> out;
    // The word count is passed twice: once as the words that may be read and once as the part's
    // own words, so the whole input is one part and no lui or word is left to a next part.
    FindReferences(words.data(), words.size(), words.size(), base, set, out);
    return out;
}

// Takes word indices and gives byte offsets, the low instruction first: HiLo(7, 0, F) is a row at
// offset 28 whose lui is at offset 0.
tReference HiLo(std::size_t low, std::size_t hi, std::uint32_t address) {
    return {4 * low, 4 * hi, address, tReferenceKind::HiLo};
}
// A PTR row has no separate lui, so both offsets are the word's own. That also puts it after a
// HILO row at the same Offset, whose HiOffset is smaller.
tReference Ptr(std::size_t at, std::uint32_t address) {
    return {4 * at, 4 * at, address, tReferenceKind::Ptr};
}

// Prints the rows one per line with hexadecimal offsets for a failure message, where a list of raw
// structs would be hard to compare.
std::string Describe(const std::vector<tReference>& rows) {
    std::ostringstream text;
    for (const tReference& r : rows)
        text << (r.Kind == tReferenceKind::Ptr ? "PTR" : "HILO") << " @" << std::hex << r.Offset
             << " hi@" << r.HiOffset << " =" << r.Address << "\n";
    return text.str();
}

// The decoder against the assembler: each word as binutils' mips-linux-gnu-as (-march=vr4300)
// encodes the instruction, and the register it writes.
TEST(References, DecoderKnowsWhichRegisterEachInstructionWrites) {
    constexpr auto Jump = tControl::Jump, Call = tControl::Call;
    // Written is 0 both for an instruction that writes no general register and for one whose
    // destination is $zero, since neither can change a register that holds an address.
    struct tCase {
        std::uint32_t Word;
        const char* Text;
        unsigned Written;
        // Most cases leave this out. Conditional branches without a link, such as beq and bgtzl,
        // are None as well, while the linking ones, such as bltzal, are Call and write register
        // 31.
        tControl Control = tControl::None;
    };
    const tCase cases[] = {
        {0x000628c0, "sll a1,a2,3", 5},
        {0x00000000, "nop (sll zero,zero,0)", 0},
        {0x00083842, "srl a3,t0,1", 7},
        {0x000a4883, "sra t1,t2,2", 9},
        {0x01ac5804, "sllv t3,t4,t5", 11},
        {0x03e00008, "jr ra", 0, Jump},
        {0x0320f809, "jalr t9", 31, Call},
        {0x03208009, "jalr s0,t9", 16, Call},
        {0x0000000c, "syscall", 0},
        {0x0000000d, "break", 0},
        {0x0000000f, "sync", 0},
        {0x00007010, "mfhi t6", 14},
        {0x01e00011, "mthi t7", 0},
        {0x00008812, "mflo s1", 17},
        {0x02400013, "mtlo s2", 0},
        {0x02b49814, "dsllv s3,s4,s5", 19},
        {0x00430018, "mult v0,v1", 0},
        {0x0085001b, "divu zero,a0,a1", 0},
        {0x00c7001d, "dmultu a2,a3", 0},
        {0x0109001e, "ddiv zero,t0,t1", 0},
        {0x00851021, "addu v0,a0,a1", 2},
        {0x00c71825, "or v1,a2,a3", 3},
        {0x012a4027, "nor t0,t1,t2", 8},
        {0x018d582b, "sltu t3,t4,t5", 11},
        {0x01f0702d, "daddu t6,t7,s0", 14},
        {0x0253882f, "dsubu s1,s2,s3", 17},
        {0x00430034, "teq v0,v1", 0},
        {0x0015a13c, "dsll32 s4,s5,4", 20},
        {0x0017b17b, "dsra s6,s7,5", 22},
        {0x04800001, "bltz a0", 0},
        {0x04a30001, "bgezl a1", 0},
        {0x04d00001, "bltzal a2", 31, Call},
        {0x04110001, "bal (bgezal zero)", 31, Call},
        {0x04f20001, "bltzall a3", 31, Call},
        {0x05130001, "bgezall t0", 31, Call},
        {0x05280005, "tgei t1,5", 0},
        {0x08000100, "j", 0, Jump},
        {0x0c000100, "jal", 31, Call},
        {0x10430001, "beq v0,v1", 0},
        {0x5c800001, "bgtzl a0", 0},
        {0x20c50001, "addi a1,a2,1", 5},
        {0x2507ffff, "addiu a3,t0,-1", 7},
        {0x29490003, "slti t1,t2,3", 9},
        {0x318b00ff, "andi t3,t4,0xff", 11},
        {0x35cd1234, "ori t5,t6,0x1234", 13},
        {0x3a0f0001, "xori t7,s0,1", 15},
        {0x3c118000, "lui s1,0x8000", 17},
        {0x66720004, "daddiu s2,s3,4", 18},
        {0x6ab40000, "ldl s4,0(s5)", 20},
        {0x82f60001, "lb s6,1(s7)", 22},
        {0x97380002, "lhu t8,2(t9)", 24},
        {0x88620000, "lwl v0,0(v1)", 2},
        {0x8ca40004, "lw a0,4(a1)", 4},
        {0x98e60003, "lwr a2,3(a3)", 6},
        {0x9d280008, "lwu t0,8(t1)", 8},
        {0xdf590000, "ld t9,0(k0)", 25},
        {0xc2930000, "ll s3,0(s4)", 19},
        {0xd2f60000, "lld s6,0(s7)", 22},
        {0xe39b0000, "sc k1,0(gp)", 27},
        {0xf0620000, "scd v0,0(v1)", 2},
        {0xa16a0000, "sb t2,0(t3)", 0},
        {0xadac0000, "sw t4,0(t5)", 0},
        {0xfdee0000, "sd t2,0(t3)", 0},
        {0xb6300000, "sdr s0,0(s1)", 0},
        {0xbe500000, "cache 0x10,0(s2)", 0},
        {0xc6a20000, "lwc1 $f2,0(s5)", 0},
        {0xd7040000, "ldc1 $f4,0(t8)", 0},
        {0xe4860000, "swc1 $f6,0(a0)", 0},
        {0xf4a80000, "sdc1 $f8,0(a1)", 0},
        {0x40066000, "mfc0 a2,sr", 6},
        {0x40277000, "dmfc0 a3,epc", 7},
        {0x40886000, "mtc0 t0,sr", 0},
        {0x44095000, "mfc1 t1,$f10", 9},
        {0x442a6000, "dmfc1 t2,$f12", 10},
        {0x444bf800, "cfc1 t3,fcsr", 11},
        {0x44ccf800, "ctc1 t4,fcsr", 0},
        {0x448d7000, "mtc1 t5,$f14", 0},
        {0x45010001, "bc1t", 0},
        {0x46041000, "add.s $f0,$f2,$f4", 0},
        {0x42000002, "tlbwi", 0},
        {0x42000018, "eret", 0},
        {0x3c001234, "lui zero,0x1234", 0},
        {0x00850021, "addu zero,a0,a1", 0},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Text);
        // Compares the register and the control kind together. A register wrongly reported as
        // unwritten would let a window run past a change of its value; a wrong kind would end it
        // too early or too late.
        EXPECT_EQ(InstructionEffect(c.Word),
                  (tInstructionEffect{static_cast<std::uint8_t>(c.Written), c.Control}));
    }
}

// The ends of a lui's window, each a sequence from index 0 and the rows it makes.
TEST(References, PairingRuleEndsTheWindowWhereTheRegisterMayChange) {
    const TAddressSet set = Addresses({F, G, H, Wrapped});
    // A target for calls and jumps that is not in the set, so that the row expected in a case can
    // come only from its lui and low instruction.
    constexpr std::uint32_t FarAway = 0x80100000;
    struct tCase {
        const char* Name;
        std::vector<std::uint32_t> Words;
        std::vector<tReference> Rows;
    };
    // Each list of rows is complete, so an extra row fails as much as a missing one. In "a return:
    // its delay slot, and nothing after", jr is word 1 and its delay slot, word 2, still pairs to
    // F; word 3 would make G but is past the end. In "jal writes $ra" the window ends at the call
    // itself, before the delay slot, because the call changes the very register.
    std::vector<tCase> cases = {
        {"adjacent", {Lui(A0, 0x8001), Addiu(A0, A0, 0x2340)}, {HiLo(1, 0, F)}},
        {"into another register", {Lui(V0, 0x8001), Addiu(A0, V0, 0x2340)}, {HiLo(1, 0, F)}},
        {"addiu sign-extends", {Lui(A0, 0x8002), Addiu(A0, A0, 0xF000)}, {HiLo(1, 0, H)}},
        {"ori", {Lui(A0, 0x8001), Ori(A0, A0, 0xF000)}, {HiLo(1, 0, H)}},
        {"ori does not sign-extend", {Lui(A0, 0x8002), Ori(A0, A0, 0xF000)}, {}},
        {"the top half wraps", {Lui(A0, 0), Addiu(A0, A0, 0x8000)}, {HiLo(1, 0, Wrapped)}},
        {"no address", {Lui(A0, 0x8001), Addiu(A0, A0, 0x2344)}, {}},
        {"from another register", {Lui(A0, 0x8001), Addiu(A1, V0, 0x2340)}, {}},
        {"lui $zero", {Lui(Zero, 0x8001), Addiu(A0, Zero, 0x2340)}, {}},
        {"stores, loads, branches and others' writes go on",
         {Lui(A0, 0x8001), Sw(A0, 0, 29), Lw(A1, 4, A0), B(3), Addu(V0, A0, A1), Mult(A0, A1), Nop,
          Addiu(A0, A0, 0x2340)},
         {HiLo(7, 0, F)}},
        {"a call on a temporary register",
         {Lui(A0, 0x8001), Jal(FarAway), Nop, Addiu(A0, A0, 0x2340)},
         {}},
        {"a call's delay slot",
         {Lui(A0, 0x8001), Jal(FarAway), Addiu(A0, A0, 0x2340)},
         {HiLo(2, 0, F)}},
        {"jalr on a temporary register",
         {Lui(T0, 0x8001), Jalr(Ra, T9), Nop, Addiu(T0, T0, 0x2340)},
         {}},
        {"bltzal on a temporary register",
         {Lui(V0, 0x8001), Bltzal(A1), Nop, Addiu(V0, V0, 0x2340)},
         {}},
        {"bgezall on a temporary register",
         {Lui(V0, 0x8001), Bgezall(A1), Nop, Addiu(V0, V0, 0x2340)},
         {}},
        {"jal writes $ra", {Lui(Ra, 0x8001), Jal(FarAway), Addiu(Ra, Ra, 0x2340)}, {}},
        {"jalr writes its rd even when kept",
         {Lui(16, 0x8001), Jalr(16, T9), Addiu(16, 16, 0x2340)},
         {}},
        {"a return: its delay slot, and nothing after",
         {Lui(V0, 0x8001), Jr(Ra), Addiu(A0, V0, 0x2340), Addiu(A1, V0, 0x2350)},
         {HiLo(2, 0, F)}},
        {"a return ends a saved register's window too",
         {Lui(16, 0x8001), Jr(Ra), Nop, Addiu(16, 16, 0x2340)},
         {}},
        {"a jump", {Lui(16, 0x8001), J(FarAway), Nop, Addiu(16, 16, 0x2340)}, {}},
        {"a jump in the delay slot of a jump does not stretch the window",
         {Lui(A0, 0x8001), Jr(Ra), J(FarAway), Addiu(A0, A0, 0x2340)},
         {}},
        {"addiu rt,rt counts, then ends",
         {Lui(A0, 0x8001), Addiu(A0, A0, 0x2340), Addiu(A1, A0, 0x2350)},
         {HiLo(1, 0, F)}},
        {"one lui, two addresses",
         {Lui(V0, 0x8001), Addiu(A0, V0, 0x2340), Nop, Addiu(A1, V0, 0x2350)},
         {HiLo(1, 0, F), HiLo(3, 0, G)}},
        {"a second lui ends the first",
         {Lui(A0, 0x8001), Lui(A0, 0x8001), Addiu(A0, A0, 0x2340)},
         {HiLo(2, 1, F)}},
        {"a lui of another register goes on",
         {Lui(A0, 0x8001), Lui(A1, 0x8001), Addiu(A0, A0, 0x2340), Addiu(A1, A1, 0x2350)},
         {HiLo(2, 0, F), HiLo(3, 1, G)}},
        {"another write ends", {Lui(A0, 0x8001), Addu(A0, A1, V0), Addiu(A0, A0, 0x2340)}, {}},
        {"a load ends", {Lui(A0, 0x8001), Lw(A0, 0, A0), Addiu(A0, A0, 0x2340)}, {}},
        {"addiu from another register into rt ends",
         {Lui(A0, 0x8001), Addiu(A0, A1, 4), Addiu(A0, A0, 0x2340)},
         {}},
    };
    // The registers a called function keeps, for each kind of call.
    for (const unsigned kept : {16u, 17u, 23u, 28u, 29u, 30u}) {
        // The addiu is word 3, after the call at word 1 and its delay slot at word 2, so the row
        // appears only if the window goes on past the call.
        for (const std::uint32_t call : {Jal(FarAway), Jalr(Ra, T9), Bltzal(A1)}) {
            cases.push_back({"a call on a saved register",
                             {Lui(kept, 0x8001), call, Nop, Addiu(kept, kept, 0x2340)},
                             {HiLo(3, 0, F)}});
        }
    }
    // The same sequence with registers a call may change. Register 31 is not in this list because
    // a call writes it directly, which ends the window by another rule.
    for (const unsigned temporary : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 24u, 25u, 26u, 27u}) {
        cases.push_back(
            {"a call on a temporary register",
             {Lui(temporary, 0x8001), Jal(FarAway), Nop, Addiu(temporary, temporary, 0x2340)},
             {}});
    }
    // The last instruction looked at is the 64th after the lui.
    for (const std::size_t distance : {HiLoWindow - 1, HiLoWindow, HiLoWindow + 1}) {
        // The lui is word 0 and the addiu the last word, so distance is also the number of steps
        // between them. With a window of 64, distances 63 and 64 give a row and 65 gives none.
        std::vector<std::uint32_t> words(distance + 1, Nop);
        words[0] = Lui(A0, 0x8001);
        // Writes A1 and only reads A0, so nothing but the distance can decide whether the pair
        // counts.
        words[distance] = Addiu(A1, A0, 0x2340);
        std::vector<tReference> rows;
        if (distance <= HiLoWindow)
            rows.push_back(HiLo(distance, 0, F));
        cases.push_back({"the window's length", words, rows});
        // Words past the window do not shorten it.
        words.resize(words.size() + 10, Nop);
        // The first case ends right at the low instruction and this one goes on after it, which
        // tells a limit counted from the lui from one caused by the end of the input.
        cases.push_back({"the window's length, words beyond", words, rows});
    }
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto got = Find(c.Words, set);
        // The names repeat among the generated cases, so the printed rows help tell which one
        // failed.
        EXPECT_EQ(got, c.Rows) << Describe(got);
    }
}

TEST(References, PtrIsAnAlignedWordEqualToAnAddressExactly) {
    // 0 and 0xFFFFFFFF are the ends of the address range and are ordinary members here, so a scan
    // that used either as a marker for "none" would miss its row.
    const TAddressSet set = Addresses({F, G, 0, 0xFFFFFFFF});
    // The words' bytes as the image holds them: FindReferences sees whole words only, so an
    // address across two words is none.
    const std::vector<std::uint32_t> words = {
        F, F + 4, F - 1, F ^ 0x80000000, 0x12345678, G, 0x23408001, 0, 0xFFFFFFFF, 0xFFFFFFFE, F,
    };
    // Offsets are the base plus four times the index: G is word 5, so its row is at 0x1000 + 0x14
    // = 0x1014. F occurs at words 0 and 10 and gives a row each time; near misses such as F + 4
    // and F - 1 give none.
    EXPECT_EQ(Find(words, set, 0x1000),
              (std::vector<tReference>{{0x1000, 0x1000, F, tReferenceKind::Ptr},
                                       {0x1014, 0x1014, G, tReferenceKind::Ptr},
                                       {0x101C, 0x101C, 0, tReferenceKind::Ptr},
                                       {0x1020, 0x1020, 0xFFFFFFFF, tReferenceKind::Ptr},
                                       {0x1028, 0x1028, F, tReferenceKind::Ptr}}));
    // With no address at all, nothing, even for the words at the set's empty range's edges.
    EXPECT_TRUE(
        Find({0, 0xFFFFFFFF, F, Lui(A0, 0x8001), Addiu(A0, A0, 0x2340)}, Addresses({})).empty());
}

// Rows in order of the word, or of the low instruction, and a HILO row before the PTR row of the
// same word.
TEST(References, RowsAreInFileOrder) {
    // An addiu word that is itself an address, made by the lui before it.
    const std::uint32_t self = Addiu(A0, A0, 0x2340);
    // self is 0x24842340. The lui at word 5 loads 0x2484 and self, run as an instruction, adds
    // 0x2340, which makes its own encoding. Word 6 is therefore both a low instruction and a
    // pointer.
    const TAddressSet set = Addresses({F, G, self});
    const std::vector<std::uint32_t> words = {
        Lui(V0, 0x8001), F, Nop, Addiu(A1, V0, 0x2350), G, Lui(A0, self >> 16), self, Nop,
    };
    const auto got = Find(words, set);
    // The pair that starts at word 0 comes after the PTR row of word 1, because its place is that
    // of its low instruction, word 3.
    EXPECT_EQ(got, (std::vector<tReference>{Ptr(1, F), HiLo(3, 0, G), Ptr(4, G), HiLo(6, 5, self),
                                            Ptr(6, self)}))
        << Describe(got);
}

// The part's boundary: a lui before `own` is paired with the words after it, found once; the lui's
// and the words from `own` on are the next part's.
TEST(References, PartsReportOnlyTheirOwnWordsAndLuis) {
    const TAddressSet set = Addresses({F, G});
    std::vector<std::uint32_t> words(200, Nop);
    // Two interleaved pairs lie across the boundary at word 100: the lui at 99 belongs to the
    // first part and the one at 100 to the second, though both low instructions lie in the second.
    words[99] = Lui(A0, 0x8001);
    words[101] = Addiu(A0, A0, 0x2340);
    words[100] = Lui(A1, 0x8001);
    words[102] = Addiu(A1, A1, 0x2350);
    words[98] = G;
    words[103] = F;
    const std::uint64_t base = 0x4000;
    std::vector<tReference> first, second;
    // The first part may read HiLoWindow words past its own 100, enough for a lui in its last word
    // to see its full window. It must not report the F at word 103, which it can read but does not
    // own.
    FindReferences(words.data(), 100 + HiLoWindow, 100, base, set, first);
    // The base moves on by 400 bytes, the 100 words skipped, so both parts give offsets in the
    // same image. The addiu at word 101 makes no row here, because its lui is not in this part.
    FindReferences(words.data() + 100, 100, 100, base + 400, set, second);
    EXPECT_EQ(first,
              (std::vector<tReference>{{base + 4 * 98, base + 4 * 98, G, tReferenceKind::Ptr},
                                       {base + 4 * 101, base + 4 * 99, F, tReferenceKind::HiLo}}))
        << Describe(first);
    EXPECT_EQ(second,
              (std::vector<tReference>{{base + 4 * 102, base + 4 * 100, G, tReferenceKind::HiLo},
                                       {base + 4 * 103, base + 4 * 103, F, tReferenceKind::Ptr}}))
        << Describe(second);
}

// The rule read as plainly as it is written, word by word, with none of the scan's shortcuts.
std::vector<tReference> PlainReferences(const std::vector<std::uint32_t>& words,
                                        const std::set<std::uint32_t>& addresses) {
    std::vector<tReference> rows;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t w = words[i];
        if (addresses.count(w))
            rows.push_back(Ptr(i, w));
        const unsigned rt = (w >> 16) & 31;
        // 0x0F is the lui opcode. A lui into $zero leaves the register at 0, so it can hold no
        // upper half.
        if (w >> 26 != 0x0F || rt == 0)
            continue;
        bool endAfterNext = false;
        // The bound includes i + HiLoWindow, so the last word looked at is exactly HiLoWindow
        // words after the lui.
        for (std::size_t k = i + 1; k <= i + HiLoWindow && k < words.size(); ++k) {
            const std::uint32_t low = words[k];
            const std::uint32_t op = low >> 26, hi = w << 16;
            // The low instruction's source must be the lui's register, but its destination may be
            // any. For addiu the sum wraps at 32 bits: 0x80020000 + 0xFFFFF000 is 0x8001F000.
            if ((op == 0x09 || op == 0x0D) && ((low >> 21) & 31) == rt) {
                const std::uint32_t address =
                    op == 0x09
                        ? hi + static_cast<std::uint32_t>(static_cast<std::int16_t>(low & 0xFFFF))
                        : hi | (low & 0xFFFF);
                if (addresses.count(address))
                    rows.push_back(HiLo(k, i, address));
            }
            const tInstructionEffect effect = InstructionEffect(low);
            // Tested after the pair above, so addiu rt,rt still counts before its own write ends
            // the window. Testing endAfterNext before it is set again keeps a jump in a delay slot
            // from adding another word: with jr at k = 1 and j at k = 2, the loop stops at 2.
            if (effect.Written == rt || endAfterNext)
                break;
            // A jump or call takes effect after its delay slot, so the next word is still looked
            // at. A call ends the window only for a register the called function may change.
            endAfterNext = effect.Control == tControl::Jump ||
                           (effect.Control == tControl::Call && !IsKeptAcrossCalls(rt));
        }
    }
    // The walk adds a pair when it meets the lui, often before PTR rows that lie between the two
    // words, so the rows must be put in order of the low instruction.
    std::stable_sort(rows.begin(), rows.end(), [](const tReference& a, const tReference& b) {
        return a.Offset != b.Offset ? a.Offset < b.Offset : a.HiOffset < b.HiOffset;
    });
    return rows;
}

// Random sequences dense in lui's, low instructions, calls, jumps and addresses, over a few
// registers: the scan equals the plain rule, whole and in parts of every size.
TEST(References, ScanEqualsThePlainRuleWholeAndInParts) {
    // The fixed seed gives the generator the same sequence on each run, so a failing round can be
    // run again.
    std::mt19937 random(24);
    // $zero, two registers a call may change, two that it keeps, and $ra, which calls write. With
    // so few, instructions often meet on the same register.
    const unsigned registers[] = {0, 2, 4, 16, 29, 31};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::set<std::uint32_t> addresses;
        // The upper halves 0xFFFF and 0x0000 bring in addresses where the sum of lui and addiu
        // wraps around.
        const std::uint32_t tops[] = {0x8001, 0x8002, 0xFFFF, 0x0000,
                                      static_cast<std::uint32_t>(random() >> 16)};
        // The bound is drawn again before each pass but is at least 1, so at least one address is
        // inserted and the modulo by list.size() below never divides by zero. About one address in
        // eight is odd, which a PTR word or a pair may equal all the same.
        for (int a = 0; a < 1 + static_cast<int>(random() % 20); ++a)
            addresses.insert(tops[random() % 5] << 16 | (random() & 0xFFFC) | (random() % 8 == 0));
        const std::vector<std::uint32_t> list(addresses.begin(), addresses.end());
        const TAddressSet set = Addresses(list);

        // The length runs from 0 to 399, so an empty input and inputs shorter than a window occur
        // too.
        std::vector<std::uint32_t> words(random() % 400);
        for (auto& w : words) {
            const unsigned r = registers[random() % 6], s = registers[random() % 6];
            const std::uint32_t a = list[random() % list.size()];
            switch (random() % 12) {
            case 0:
            case 1:
                // Adding 1 half of the time gives the upper half that an addiu needs when the low
                // half is 0x8000 or more; the plain one suits ori and smaller low halves.
                w = Lui(r, (a >> 16) + (random() % 2));
                break;
            case 2:
                w = Addiu(r, s, a & 0xFFFF);
                break;
            case 3:
                w = Ori(r, s, a & 0xFFFF);
                break;
            case 4:
                w = a;
                break;
            case 5:
                w = random() % 2 ? Jal(0x80100000) : Jr(Ra);
                break;
            case 6:
                w = random() % 2 ? Jalr(r, T9) : Bltzal(s);
                break;
            case 7:
                w = Addu(r, s, A1);
                break;
            default:
                // A third of these words are fully random and reach instructions that the encoders
                // do not make; the rest are nops, which leave the windows open.
                w = random() % 3 ? Nop : static_cast<std::uint32_t>(random());
            }
        }
        const auto want = PlainReferences(words, addresses);
        // Stops at the first round that differs, whose number the trace gives.
        ASSERT_EQ(Find(words, set), want) << Describe(Find(words, set));

        // In parts, each with the next HiLoWindow words: the rows of all parts are the same rows.
        const std::size_t part = 1 + random() % 100;
        std::vector<tReference> parts;
        for (std::size_t at = 0; at < words.size(); at += part) {
            // The last part may be shorter. With 150 words, a part of 60 and a window of 64, own
            // is 60, 60 and 30, and count is 124, 90 and 30.
            const std::size_t own = std::min(part, words.size() - at);
            const std::size_t count = std::min(own + HiLoWindow, words.size() - at);
            // Each call adds its rows to the same vector, and the base 4 * at makes their offsets
            // count from the start of all the words.
            FindReferences(words.data() + at, count, own, 4 * at, set, parts);
        }
        // A part's pair can end inside the next part, after rows which that part reports. If a lui
        // at word 59 pairs with word 63, the next part's PTR at word 60 comes later in the vector
        // but earlier in the file.
        std::stable_sort(parts.begin(), parts.end(), [](const tReference& a, const tReference& b) {
            return a.Offset != b.Offset ? a.Offset < b.Offset : a.HiOffset < b.HiOffset;
        });
        ASSERT_EQ(parts, want);
    }
}

TEST(References, AddressSetHoldsExactlyItsAddresses) {
    std::mt19937 random(5);
    // Holds both ends of the range, the two sides of the sign bit, and one address twice, since a
    // list of functions may name an address more than once.
    std::vector<std::uint32_t> list = {0,          1,          0x7FFFFFFF, 0x80000000,
                                       0xFFFFFFFF, 0x80000400, 0x80000400};
    for (int i = 0; i < 5000; ++i)
        list.push_back(0x80000000 | (random() & 0x3FFFFC));
    const TAddressSet set = Addresses(list);
    const std::set<std::uint32_t> plain(list.begin(), list.end());
    for (const std::uint32_t a : list) {
        EXPECT_TRUE(set.Contains(a));
        // Both upper halves must pass, or the scan could skip a lui that begins a pair: 0x8001F000
        // is made from 0x8001 with ori but from 0x8002 with addiu. For 0xFFFFFFFF the second one
        // wraps to 0.
        for (const std::uint32_t hi : {a >> 16, ((a >> 16) + 1) & 0xFFFF})
            EXPECT_TRUE(set.MayBeHigh(static_cast<std::uint16_t>(hi)));
    }
    for (int i = 0; i < 100000; ++i) {
        // Half of the probes cover all 32 bits, where a hit is very unlikely. The other half stay
        // in the 4 MB that hold the random addresses, so they include hits and near misses,
        // unaligned values among them.
        const std::uint32_t w =
            i % 2 ? static_cast<std::uint32_t>(random()) : 0x80000000 | (random() & 0x3FFFFF);
        ASSERT_EQ(set.Contains(w), plain.count(w) == 1) << std::hex << w;
    }
    // The list's upper halves are 0, 0x7FFF, 0x8000 to 0x803F and 0xFFFF, so 0x1234 is neither one
    // of them nor one above. This shows that MayBeHigh does reject something.
    EXPECT_FALSE(set.MayBeHigh(0x1234));
}

// The oracle: our own C program (tests/data/refs), linked with the linker's relocations kept.
// Every R_MIPS_32 relocation against a function is a PTR row, and every R_MIPS_HI16/R_MIPS_LO16
// pair against a function a HILO row.
std::string RefsDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/refs";
}
constexpr std::uint32_t RefsBase = 0x80000400; // refs.bin's first byte, as refs.ld places it

TEST(References, OracleProgramsRelocationsAreTheRows) {
    const std::string bytes = ReadFileBytes(RefsDir() + "/refs.bin");
    // The loop below reads whole words, so a remainder of one to three bytes would be dropped
    // without notice.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    // Puts the big-endian bytes together, the first one on top: 3C 01 80 00 becomes 0x3C018000.
    // The cast to an unsigned byte keeps a char of 0x80 or more from setting the bits above it.
    for (std::size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b)
            words[i] = words[i] << 8 | static_cast<std::uint8_t>(bytes[4 * i + b]);

    // The functions, from nm's lines "ffffffff80000470 T OnVblank".
    std::map<std::string, std::uint32_t> functions;
    {
        std::istringstream nm(ReadFileBytes(RefsDir() + "/refs.nm"));
        std::string address, type, name;
        // nm prints the address sign-extended to 64 bits, so it is read as 64 bits and cut to the
        // low 32: ffffffff80000470 becomes 0x80000470.
        while (nm >> address >> type >> name)
            functions[name] = static_cast<std::uint32_t>(std::stoull(address, nullptr, 16));
    }
    ASSERT_GE(functions.size(), 20u);
    // The vector feeds the scan's set, while isFunction answers by address for relocations that
    // name only a section.
    std::vector<std::uint32_t> functionAddresses;
    std::set<std::uint32_t> isFunction;
    for (const auto& [name, address] : functions) {
        functionAddresses.push_back(address);
        isFunction.insert(address);
    }

    // The relocations, from readelf's lines "80000870  00001302 R_MIPS_32  80000470   OnVblank".
    // A HI16 goes with the LO16 against the same symbol that follows it; a LO16 after another
    // LO16 shares that one's HI16s (the assembler's pairing).
    std::vector<tReference> want;
    {
        // Matches the whole line, so headings and blank lines fall through. Group 1 is the place,
        // 2 the type and 4 the symbol's name.
        const std::regex line(
            R"(^([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_MIPS_\w+)\s+([0-9a-f]{8})\s+(\S+)\s*$)");
        std::istringstream relocs(ReadFileBytes(RefsDir() + "/refs.relocs"));
        // For one symbol, HI, HI, LO, LO, HI, LO gives five rows: each of the first two LO16s
        // pairs with both HI16s before it, and the third HI16 clears the list, so the last LO16
        // has one partner.
        std::map<std::string, std::vector<std::uint64_t>> his; // the symbol's current HI16s
        std::map<std::string, bool> lastWasLo;
        std::string text;
        while (std::getline(relocs, text)) {
            std::smatch m;
            if (!std::regex_match(text, m, line))
                continue;
            // In the linked program a relocation's place is an address. Taking off the base gives
            // the offset in refs.bin: 0x80000870 becomes 0x470.
            const std::uint64_t offset = std::stoull(m[1], nullptr, 16) - RefsBase;
            const std::string type = m[2], name = m[4];
            const auto function = functions.find(name);
            if (type == "R_MIPS_32") {
                // Against a function by name, or against a section at a function's address
                // (the linked word holds the sum).
                const std::uint32_t value = words.at(offset / 4);
                // The row takes its address from the linked word itself. A section's name starts
                // with a dot and says nothing of the target, so there the word's value has to be a
                // function's address.
                if (function != functions.end() || (name[0] == '.' && isFunction.count(value)))
                    want.push_back({offset, offset, value, tReferenceKind::Ptr});
            } else if (type == "R_MIPS_HI16" || type == "R_MIPS_LO16") {
                // Pairs are matched by symbol name, so one against the section would be passed
                // over below and be missing from the expected rows.
                ASSERT_NE(name, ".text") << "every function of the program should be named";
                if (function == functions.end())
                    continue;
                if (type == "R_MIPS_HI16") {
                    // Cleared only when a LO16 came in between, so several HI16s in a row gather
                    // for the LO16 that follows. A symbol met for the first time starts with false
                    // and an empty list.
                    if (lastWasLo[name])
                        his[name].clear();
                    his[name].push_back(offset);
                    lastWasLo[name] = false;
                } else {
                    // A LO16 with no HI16 before it would add no row, so the test stops and shows
                    // the line.
                    ASSERT_FALSE(his[name].empty()) << text;
                    for (const std::uint64_t hi : his[name])
                        want.push_back({offset, hi, function->second, tReferenceKind::HiLo});
                    lastWasLo[name] = true;
                }
            }
        }
    }
    // The relocations come in the order of the listing, while the scan gives rows in file order,
    // and the comparison at the end goes row by row.
    std::sort(want.begin(), want.end(), [](const tReference& a, const tReference& b) {
        return a.Offset != b.Offset ? a.Offset < b.Offset : a.HiOffset < b.HiOffset;
    });
    const auto count = [&](tReferenceKind kind) {
        return std::count_if(want.begin(), want.end(),
                             [&](const tReference& r) { return r.Kind == kind; });
    };
    // Fixed counts show that the listing was read in full. They are taken before the one unseen
    // pair is removed, so the scan itself has to find 13 HILO rows. A change to the refs program
    // changes these numbers too.
    EXPECT_EQ(count(tReferenceKind::Ptr), 8);
    EXPECT_EQ(count(tReferenceKind::HiLo), 14);

    // The one pair the file-order rule cannot see: in ActorInit, gcc put ActorWalk's lui in the
    // delay slot of a branch-likely (0x8000066C) and its addiu at the branch's target (0x80000680),
    // with ActorIdle's lui to the same register between them in file order, which ends the
    // window.
    const tReference unseen{0x80000680 - RefsBase, 0x8000066C - RefsBase, functions["ActorWalk"],
                            tReferenceKind::HiLo};
    // The pair must be in the list before it is erased, because erasing the end iterator is
    // undefined. It also fails if a rebuilt program has moved the two instructions.
    ASSERT_NE(std::find(want.begin(), want.end(), unseen), want.end());
    want.erase(std::find(want.begin(), want.end(), unseen));

    // The scan gets only the image and the functions' addresses, nothing from the relocations.
    // Full equality also means that no word or pair outside the relocations may look like a
    // reference.
    const auto got = Find(words, Addresses(functionAddresses));
    EXPECT_EQ(got, want) << "found:\n" << Describe(got) << "relocations:\n" << Describe(want);
}

} // namespace
