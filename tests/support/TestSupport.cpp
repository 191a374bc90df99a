/*
 * Gives the tests temporary folders, whole-file reading and writing, row lists as plain pairs, and
 * small images built in memory. A TTempDir makes its folder on construction and removes it on
 * destruction, so paths taken from it hold while it lives. Images are built in big-endian order
 * with MakeImage and PutWord, and InFormat turns them to another byte order.
 */
#include "support/TestSupport.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "rom/ByteOrder.h"

TTempDir::TTempDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "callsite64-test-XXXXXX").string();
    // mkdtemp writes the unique letters over the six X's in place, so it needs the string's own
    // buffer, and path_ is taken afterwards.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Folders that a test made read-only must be writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before the iterator moves on and enters the folder. Links are
        // passed over, because the change would follow them to a target that may lie elsewhere.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TTempDir::Write(const std::string& name, const std::string& bytes) const {
    const std::string path = File(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed as well, so this check catches a missing folder too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string TTempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    return Write(name, std::string(bytes.begin(), bytes.end()));
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Reading up to the end, not by size, also serves /proc files, whose reported size is 0.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::pair<std::string, std::string>> RowPairs(const TSortedRowList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].Caption, list[i].Detail);
    return out;
}

void AppendRows(TSortedRowList& list, const std::vector<tRow>& rows) {
    for (const tRow& row : rows)
        list.Stage(row.Caption, row.Detail);
    list.Commit();
}

std::vector<std::uint8_t> InFormat(std::vector<std::uint8_t> bigEndian, std::uint8_t format) {
    ByteSwap(bigEndian.data(), bigEndian.size(), format);
    return bigEndian;
}

std::vector<std::uint8_t> MakeImage(const std::string& name, char country, std::size_t size) {
    // At least 64 bytes are made first, so that the header writes stay in range; the last resize
    // then cuts the image if `size` is smaller, 16 leaving the first 16 bytes of the header.
    std::vector<std::uint8_t> image(std::max<std::size_t>(size, 64), 0);
    const std::uint8_t first[] = {0x80, 0x37, 0x12, 0x40};
    std::copy(std::begin(first), std::end(first), image.begin());
    for (std::size_t i = 0; i < 20 && i < name.size(); ++i)
        image[0x20 + i] = static_cast<std::uint8_t>(name[i]);
    image[0x3E] = static_cast<std::uint8_t>(country);
    image.resize(size);
    return image;
}

void PutWord(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t word) {
    // 0x0C000110 is stored as 0C 00 01 10. The indexes are unchecked, so offset + 4 must not
    // exceed the image's size.
    image[offset] = static_cast<std::uint8_t>(word >> 24);
    image[offset + 1] = static_cast<std::uint8_t>(word >> 16);
    image[offset + 2] = static_cast<std::uint8_t>(word >> 8);
    image[offset + 3] = static_cast<std::uint8_t>(word);
}

std::string SampleDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/sample";
}
