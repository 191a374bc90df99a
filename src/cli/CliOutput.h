#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Output.h"
#include "rom/RomLoader.h"
#include "search/CallSearch.h"

std::string_view KindName(tCallKind kind);

// The five status values, each after the label of its panel: "Filename : game.z64".
void WriteInfo(TOutput& out, const tStatusValues& status);

enum class tResultFormat { Text, Csv, Json };

// Writes the rows of a search straight from its matches, in the results list's order: text (name,
// tab, offset text), CSV ("function,offset,kind" records, RFC 4180) or JSON ({"image": {...},
// "results": [...]}; the bytes of names are Latin-1 characters, written as UTF-8). Each name is
// quoted or escaped once, however many rows it has.
void WriteResults(TOutput& out, tResultFormat format, const tStatusValues& status,
                  const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                  const std::vector<std::uint32_t>& order);
