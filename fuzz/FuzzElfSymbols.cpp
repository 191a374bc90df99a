// ELF file bytes in: functions and segments out, or a refusal in one line naming the file.
#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"
#include "symbols/ElfSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TFuzzFile file("symbols.elf", data, size);
    try {
        const tElfSymbols symbols = ReadElfSymbols(file.Path());
        for (const tElfFunction& f : symbols.Functions)
            FUZZ_CHECK(!f.Name.empty());
        for (const tMapSegment& s : symbols.Segments)
            FUZZ_CHECK(s.Size > 0);
    } catch (const TFileError&) {
        std::abort(); // the file is there and readable: only its bytes can be wrong
    } catch (const TCommandError& e) {
        FUZZ_CHECK(e.Message().find("\"" + file.Path() + "\"") != std::string::npos);
        FUZZ_CHECK(e.Message().find('\n') == std::string::npos);
    }
    return 0;
}
