#pragma once

#include <string_view>

#include "symbols/CaptionCollator.h"

// <0, 0, >0 as `a` sorts before, with or after `b` in a list that `collator` orders: both ways
// through the list's own comparison.
int CompareCaptions(const TCaptionCollator& collator, std::string_view a, std::string_view b);
