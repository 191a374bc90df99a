/*
 * Asks Less in both orders; when neither caption precedes the other, the result is 0.
 */
#include "reference/Captions.h"

#include <string>

int CompareCaptions(const TCaptionCollator& collator, std::string_view a, std::string_view b) {
    const TCaptionCollator::tCaption ca{std::string(a)}, cb{std::string(b)};
    return collator.Less(ca, cb) ? -1 : (collator.Less(cb, ca) ? 1 : 0);
}
