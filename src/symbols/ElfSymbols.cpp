#include "symbols/ElfSymbols.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <gelf.h>

#include "io/Errors.h"
#include "io/InputFile.h"

namespace {

// Enough for the ELF header of either class.
constexpr std::size_t HeaderBytes = sizeof(Elf64_Ehdr);

[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
    RaiseCommandError("Cannot read \"" + path + "\": " + reason);
}

[[noreturn]] void RefuseDamaged(const std::string& path, const std::string& reason) {
    Refuse(path, "a damaged ELF file (" + reason + ")");
}

// What libelf last said went wrong.
std::string LibelfReason() {
    const char* message = elf_errmsg(-1);
    return message != nullptr ? message : "unknown libelf error";
}

struct TElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};
using TElfHandle = std::unique_ptr<Elf, TElfEnd>;

TElfHandle OpenMemory(char* bytes, std::size_t size, const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE)
        Refuse(path, "the ELF library is too old: " + LibelfReason());
    TElfHandle elf(elf_memory(bytes, size));
    if (!elf)
        RefuseDamaged(path, LibelfReason());
    return elf;
}

std::string ClassText(unsigned char elfClass) {
    switch (elfClass) {
    case ELFCLASS32:
        return "32-bit";
    case ELFCLASS64:
        return "64-bit";
    default:
        return "of class " + std::to_string(elfClass);
    }
}

std::string DataText(unsigned char data) {
    switch (data) {
    case ELFDATA2MSB:
        return "big-endian";
    case ELFDATA2LSB:
        return "little-endian";
    default:
        return "of byte order " + std::to_string(data);
    }
}

std::string MachineText(unsigned machine) {
    switch (machine) {
    case EM_MIPS:
        return "MIPS";
    case EM_MIPS_RS3_LE:
        return "MIPS RS3000";
    case EM_386:
        return "x86";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    case EM_PPC:
        return "PowerPC";
    case EM_PPC64:
        return "64-bit PowerPC";
    case EM_SH:
        return "SuperH";
    case EM_SPARC:
    case EM_SPARCV9:
        return "SPARC";
    case EM_RISCV:
        return "RISC-V";
    case EM_68K:
        return "68000";
    case EM_NONE:
        return "no machine";
    default:
        return "machine " + std::to_string(machine);
    }
}

// Refuses, before the whole file is read, anything but a 32-bit big-endian MIPS program.
void CheckHeader(std::string header, const std::string& path) {
    if (!HasElfMagic(header))
        Refuse(path, "not an ELF file");
    if (header.size() < EI_NIDENT)
        Refuse(path, "the file ends within its ELF header");
    const auto elfClass = static_cast<unsigned char>(header[EI_CLASS]);
    const auto data = static_cast<unsigned char>(header[EI_DATA]);
    // libelf copies a whole header of the class without looking at the size.
    if (header.size() < (elfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        Refuse(path, "the file ends within its ELF header");
    const bool knownKind = (elfClass == ELFCLASS32 || elfClass == ELFCLASS64) &&
                           (data == ELFDATA2MSB || data == ELFDATA2LSB);
    const std::string wanted = "not a 32-bit big-endian MIPS ELF file (it is ";
    if (!knownKind)
        Refuse(path, wanted + ClassText(elfClass) + " " + DataText(data) + ")");
    if (static_cast<unsigned char>(header[EI_VERSION]) != EV_CURRENT)
        Refuse(path, "an ELF file of unknown version " +
                         std::to_string(static_cast<unsigned char>(header[EI_VERSION])));
    const TElfHandle elf = OpenMemory(header.data(), header.size(), path);
    GElf_Ehdr ehdr;
    if (elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &ehdr) == nullptr)
        Refuse(path, "the file ends within its ELF header");
    if (elfClass != ELFCLASS32 || data != ELFDATA2MSB || ehdr.e_machine != EM_MIPS)
        Refuse(path, wanted + ClassText(elfClass) + " " + DataText(data) + " " +
                         MachineText(ehdr.e_machine) + ")");
    if (ehdr.e_type == ET_REL)
        Refuse(path, "an object file that is not linked: its symbols have no addresses yet");
    if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN)
        Refuse(path,
               "an ELF file that is not a program (of type " + std::to_string(ehdr.e_type) + ")");
}

// A table of `count` entries of `entrySize` bytes at `offset` lies within a file of `fileSize`.
bool FitsInFile(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize,
                std::uint64_t fileSize) {
    return offset <= fileSize && count * entrySize <= fileSize - offset;
}

// The bytes of an ELF file where its reading looks, each at its offset in a buffer of the file's
// size: the headers and their tables, and each section whose contents the symbols need, read
// before libelf first looks at it. The rest, most of a build's ELF (its code and data, its
// debugging information), is never read, and the buffer's pages there are never written: a
// large buffer is zeroed by the kernel's fresh pages, touched only where they are filled.
class TElfImage {
public:
    explicit TElfImage(TInputFile& file)
        : file_(file), size_(static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0))),
          bytes_(static_cast<char*>(std::calloc(std::max<std::uint64_t>(size_, 1), 1))) {
        if (!bytes_)
            throw std::bad_alloc();
    }
    char* Bytes() const { return bytes_.get(); }
    std::uint64_t Size() const { return size_; }
    // Reads the file's `count` bytes at `offset`, as far as the file holds them.
    void Fill(std::uint64_t offset, std::uint64_t count) {
        if (offset >= size_)
            return;
        count = std::min(count, size_ - offset);
        file_.ReadAt(offset, bytes_.get() + offset, static_cast<std::size_t>(count));
    }
    // A big-endian number of `bytes` bytes at `offset` of what was filled; 0 past the end.
    std::uint64_t Number(std::uint64_t offset, unsigned bytes) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i)
            value = value << 8 |
                    (offset + i < size_ ? static_cast<unsigned char>(bytes_[offset + i]) : 0u);
        return value;
    }

private:
    struct tFree {
        void operator()(char* p) const { std::free(p); }
    };
    TInputFile& file_;
    std::uint64_t size_;
    std::unique_ptr<char[], tFree> bytes_;
};

void FillSection(TElfImage& image, const GElf_Shdr& header) {
    image.Fill(header.sh_offset, header.sh_size);
}

struct tSection {
    std::string Name;
    GElf_Shdr Header{};
    Elf_Scn* Scn = nullptr;
};

// The section at `index` as the section with contents that `what` needs: in range, of `type` and
// within the file.
const tSection& NeededSection(const std::vector<tSection>& sections, std::size_t index,
                              Elf64_Word type, std::size_t fileSize, const std::string& what,
                              const std::string& path) {
    if (index == 0 || index >= sections.size())
        RefuseDamaged(path, "the index of " + what + ", " + std::to_string(index) +
                                ", is out of range: the file has " +
                                std::to_string(sections.size()) + " sections");
    const tSection& section = sections[index];
    if (section.Header.sh_type != type)
        RefuseDamaged(path, what + ", section " + std::to_string(index) + ", is of type " +
                                std::to_string(section.Header.sh_type));
    if (!FitsInFile(section.Header.sh_offset, 1, section.Header.sh_size, fileSize))
        RefuseDamaged(path, what + " runs past the end of the file");
    return section;
}

// The data of a section whose bounds were checked.
Elf_Data* SectionData(const tSection& section, const std::string& what, const std::string& path) {
    Elf_Data* data = elf_getdata(section.Scn, nullptr);
    if (data == nullptr)
        RefuseDamaged(path, what + ": " + LibelfReason());
    return data;
}

std::vector<tSection> ReadSections(Elf* elf, TElfImage& image, const GElf_Ehdr& ehdr,
                                   std::size_t fileSize, const std::string& path) {
    // Checked before libelf looks, which takes a table past the end for no table at all. A count of
    // 0 with an offset is the count kept in section 0, for files of 0xFF00 sections or more.
    const bool hasTable = ehdr.e_shoff != 0 || ehdr.e_shnum != 0;
    if (hasTable && ehdr.e_shentsize != sizeof(Elf32_Shdr))
        RefuseDamaged(path, "section headers of " + std::to_string(ehdr.e_shentsize) +
                                " bytes rather than " + std::to_string(sizeof(Elf32_Shdr)));
    if (hasTable && !FitsInFile(ehdr.e_shoff, std::max<std::size_t>(ehdr.e_shnum, 1),
                                sizeof(Elf32_Shdr), fileSize))
        RefuseDamaged(path, "the section headers run past the end of the file");
    std::size_t count = 0;
    if (elf_getshdrnum(elf, &count) != 0)
        RefuseDamaged(path, "section headers: " + LibelfReason());
    // (libelf gives 0 for a count in section 0 whose table would run past the end.)
    if (count == 0 && ehdr.e_shoff != 0)
        RefuseDamaged(path, "the section count kept in section 0 is 0 or the section headers run "
                            "past the end of the file");
    if (count == 0)
        Refuse(path, "an ELF file without section headers, so without a symbol table");
    if (!FitsInFile(ehdr.e_shoff, count, sizeof(Elf32_Shdr), fileSize))
        RefuseDamaged(path, "the section headers run past the end of the file");

    std::vector<tSection> sections(count);
    for (std::size_t i = 0; i < count; ++i) {
        sections[i].Scn = elf_getscn(elf, i);
        if (sections[i].Scn == nullptr ||
            gelf_getshdr(sections[i].Scn, &sections[i].Header) == nullptr)
            RefuseDamaged(path, "section " + std::to_string(i) + ": " + LibelfReason());
    }

    std::size_t namesIndex = 0;
    if (elf_getshdrstrndx(elf, &namesIndex) != 0)
        RefuseDamaged(path, "section name table: " + LibelfReason());
    FillSection(image, NeededSection(sections, namesIndex, SHT_STRTAB, fileSize,
                                     "the section name table", path)
                           .Header);
    for (std::size_t i = 1; i < count; ++i) {
        const char* name = elf_strptr(elf, namesIndex, sections[i].Header.sh_name);
        if (name == nullptr)
            RefuseDamaged(path, "the name of section " + std::to_string(i) +
                                    " lies outside the section name table");
        sections[i].Name = name;
    }
    return sections;
}

// The symbol table, or the dynamic one when there is none.
std::optional<std::size_t> FindSymbolTable(const std::vector<tSection>& sections) {
    for (const Elf64_Word type : {SHT_SYMTAB, SHT_DYNSYM})
        for (std::size_t i = 1; i < sections.size(); ++i)
            if (sections[i].Header.sh_type == type)
                return i;
    return std::nullopt;
}

std::vector<tElfFunction> ReadFunctions(Elf* elf, TElfImage& image,
                                        const std::vector<tSection>& sections, std::size_t fileSize,
                                        const std::string& path) {
    const std::optional<std::size_t> tableIndex = FindSymbolTable(sections);
    if (!tableIndex)
        Refuse(path, "an ELF file without a symbol table");
    const tSection& table = sections[*tableIndex];
    const std::string tableName = "the symbol table";
    NeededSection(sections, *tableIndex, table.Header.sh_type, fileSize, tableName, path);
    FillSection(image, table.Header);
    if (table.Header.sh_entsize != sizeof(Elf32_Sym))
        RefuseDamaged(path, "symbol table entries of " + std::to_string(table.Header.sh_entsize) +
                                " bytes rather than " + std::to_string(sizeof(Elf32_Sym)));
    const std::size_t namesIndex = table.Header.sh_link;
    FillSection(image, NeededSection(sections, namesIndex, SHT_STRTAB, fileSize,
                                     "the symbol table's string table", path)
                           .Header);
    Elf_Data* symbols = SectionData(table, tableName, path);

    // Section indexes past 0xFF00 are kept in a table of their own.
    Elf_Data* extendedIndexes = nullptr;
    for (std::size_t i = 1; i < sections.size(); ++i)
        if (sections[i].Header.sh_type == SHT_SYMTAB_SHNDX &&
            sections[i].Header.sh_link == *tableIndex) {
            const std::string what = "the symbol table's section index table";
            FillSection(image,
                        NeededSection(sections, i, SHT_SYMTAB_SHNDX, fileSize, what, path).Header);
            extendedIndexes = SectionData(sections[i], what, path);
        }

    std::vector<tElfFunction> functions;
    const std::size_t count = symbols->d_size / sizeof(Elf32_Sym);
    for (std::size_t i = 1; i < count; ++i) {
        GElf_Sym symbol;
        Elf32_Word extended = 0;
        if (gelf_getsymshndx(symbols, extendedIndexes, static_cast<int>(i), &symbol, &extended) ==
            nullptr)
            RefuseDamaged(path, "symbol " + std::to_string(i) + ": " + LibelfReason());
        if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC)
            continue;
        std::size_t section = symbol.st_shndx;
        if (symbol.st_shndx == SHN_XINDEX) {
            if (extendedIndexes == nullptr)
                RefuseDamaged(path, "symbol " + std::to_string(i) +
                                        " has its section index in a table the file lacks");
            section = extended;
        }
        // Undefined, absolute and common symbols and the processor's special indexes name no
        // section of the file.
        if (section == SHN_UNDEF || section >= sections.size() ||
            (symbol.st_shndx != SHN_XINDEX && symbol.st_shndx >= SHN_LORESERVE))
            continue;
        const char* name = elf_strptr(elf, namesIndex, symbol.st_name);
        if (name == nullptr)
            RefuseDamaged(path, "the name of symbol " + std::to_string(i) +
                                    " lies outside the string table");
        if (*name == '\0')
            continue;
        functions.push_back({static_cast<std::uint32_t>(symbol.st_value), name,
                             sections[section].Name, static_cast<std::uint32_t>(symbol.st_size)});
    }
    return functions;
}

std::vector<GElf_Phdr> ReadLoadHeaders(Elf* elf, const GElf_Ehdr& ehdr, std::size_t fileSize,
                                       const std::string& path) {
    // As for the section headers: PN_XNUM says that the count is kept in section 0.
    const std::size_t declared = ehdr.e_phnum;
    std::vector<GElf_Phdr> loads;
    if (declared == 0)
        return loads;
    if (ehdr.e_phentsize != sizeof(Elf32_Phdr))
        RefuseDamaged(path, "program headers of " + std::to_string(ehdr.e_phentsize) +
                                " bytes rather than " + std::to_string(sizeof(Elf32_Phdr)));
    if (!FitsInFile(ehdr.e_phoff, declared == PN_XNUM ? 1 : declared, sizeof(Elf32_Phdr), fileSize))
        RefuseDamaged(path, "the program headers run past the end of the file");
    std::size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        RefuseDamaged(path, "program headers: " + LibelfReason());
    if (!FitsInFile(ehdr.e_phoff, count, sizeof(Elf32_Phdr), fileSize))
        RefuseDamaged(path, "the program headers run past the end of the file");
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr)
            RefuseDamaged(path, "program header " + std::to_string(i) + ": " + LibelfReason());
        if (header.p_type == PT_LOAD)
            loads.push_back(header);
    }
    return loads;
}

std::vector<tMapSegment> MakeSegments(const std::vector<tSection>& sections,
                                      const std::vector<GElf_Phdr>& loads) {
    std::vector<tMapSegment> segments;
    for (const tSection& section : sections) {
        const GElf_Shdr& s = section.Header;
        if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        for (const GElf_Phdr& load : loads)
            if (s.sh_offset >= load.p_offset && s.sh_offset - load.p_offset < load.p_filesz) {
                segments.push_back(
                    {section.Name,
                     static_cast<std::uint32_t>(load.p_paddr + (s.sh_offset - load.p_offset)),
                     static_cast<std::uint32_t>(s.sh_addr), static_cast<std::uint32_t>(s.sh_size)});
                break;
            }
    }
    return segments;
}

} // namespace

bool HasElfMagic(std::string_view firstBytes) {
    return firstBytes.size() >= SELFMAG && std::memcmp(firstBytes.data(), ELFMAG, SELFMAG) == 0;
}

tElfSymbols ReadElfSymbols(const std::string& path) {
    TInputFile file(path);
    std::string header(HeaderBytes, '\0');
    header.resize(file.ReadAt(0, header.data(), header.size()));
    CheckHeader(std::move(header), path);

    // The header and the tables it places (checked again: the file may have changed since); the
    // sections that the symbols need are read as they are found.
    TElfImage image(file);
    image.Fill(0, HeaderBytes);
    CheckHeader(std::string(image.Bytes(), std::min<std::uint64_t>(image.Size(), HeaderBytes)),
                path);
    const std::uint64_t phoff = image.Number(28, 4), shoff = image.Number(32, 4);
    const std::uint64_t phentsize = image.Number(42, 2), phnum = image.Number(44, 2);
    const std::uint64_t shentsize = image.Number(46, 2), shnum = image.Number(48, 2);
    // Section 0 keeps the counts too large for the header: sections in its size, program
    // headers in its info.
    image.Fill(shoff, sizeof(Elf32_Shdr));
    image.Fill(shoff, shentsize * (shnum != 0 ? shnum : image.Number(shoff + 20, 4)));
    image.Fill(phoff, phentsize * (phnum != PN_XNUM ? phnum : image.Number(shoff + 28, 4)));
    const TElfHandle elf = OpenMemory(image.Bytes(), image.Size(), path);
    GElf_Ehdr ehdr;
    if (elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &ehdr) == nullptr)
        Refuse(path, "the file ends within its ELF header");
    const std::size_t fileSize = image.Size();
    const std::vector<tSection> sections = ReadSections(elf.get(), image, ehdr, fileSize, path);
    tElfSymbols out;
    out.Functions = ReadFunctions(elf.get(), image, sections, fileSize, path);
    out.Segments = MakeSegments(sections, ReadLoadHeaders(elf.get(), ehdr, fileSize, path));
    file.CheckUnchanged();
    return out;
}
