#include "symbols/ElfSymbols.h"

#include "io/Errors.h"

bool HasElfMagic(std::string_view firstBytes) {
    return firstBytes.size() >= 4 && firstBytes.substr(0, 4) == std::string_view("\x7F" "ELF", 4);
}

tElfSymbols ReadElfSymbols(const std::string& path) {
    throw TCommandError(path + ": ELF files cannot be read yet");
}
