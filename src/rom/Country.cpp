/*
 * Finds the region for a header's country letter by a linear scan of a constant table. The
 * returned view points at a string literal, so it stays valid for the whole run.
 */
#include "rom/Country.h"

#include <array>
#include <utility>

std::string_view CountryRegion(char country) {
    static constexpr std::array<std::pair<char, std::string_view>, 22> regions = {{
        {'7', "Beta"},
        {'A', "Asia"},
        {'B', "Brazil"},
        {'C', "China"},
        {'D', "Germany"},
        {'E', "North America"},
        {'F', "France"},
        {'G', "Gateway 64 (NTSC)"},
        {'H', "Netherlands"},
        {'I', "Italy"},
        {'J', "Japan"},
        {'K', "Korea"},
        {'L', "Gateway 64 (PAL)"},
        {'N', "Canada"},
        {'P', "Europe"},
        {'S', "Spain"},
        {'U', "Australia"},
        {'W', "Scandinavia"},
        {'X', "Europe"},
        {'Y', "Europe"},
        {'Z', "Europe"},
        {'\0', ""},
    }};
    for (const auto& [letter, region] : regions) {
        if (letter == country)
            return region;
    }
    // Letters match exactly, so an unlisted one such as lowercase 'e' ends here with an empty
    // text.
    return {};
}
