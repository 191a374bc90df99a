#pragma once

#include <string_view>

// The region that a header's country letter stands for, or an empty text for a letter that no
// known cartridge uses.
std::string_view CountryRegion(char country);
