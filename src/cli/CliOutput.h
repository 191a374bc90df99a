#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rom/RomLoader.h"
#include "search/CallSearch.h"

// One row of the results list with the kind of its instruction.
struct tResultLine {
    std::string Function;
    std::string Offset;
    std::uint64_t OffsetValue;
    tCallKind Kind;
};

std::string KindName(tCallKind kind);

// The five status values, each after the label of its panel: "Filename : game.z64".
void WriteInfo(std::ostream& out, const tStatusValues& status);
// One line a result: the function name, a tab, the offset text.
void WriteText(std::ostream& out, const std::vector<tResultLine>& results);
// A header "function,offset,kind" and one record a result, quoted as RFC 4180 has it.
void WriteCsv(std::ostream& out, const std::vector<tResultLine>& results);
// {"image": {...the status values...}, "results": [{function, offset, offset_value, kind}]};
// the bytes of names are Latin-1 characters, written as UTF-8.
void WriteJson(std::ostream& out, const tStatusValues& status,
               const std::vector<tResultLine>& results);
