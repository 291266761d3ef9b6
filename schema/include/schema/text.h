// Small text helpers of the schema layer and the builder: letter folding as the table layer folds (a to z only),
// trimming, and (from common/quote.h) quoting a name or value for a message.
#pragma once

#include <string>
#include <string_view>

#include "common/quote.h"

namespace schema {

// Equal when a to z and A to Z are taken as equal; no other byte is folded.
bool iequal(std::string_view a, std::string_view b);
// `s` with a to z upper-cased.
std::string upper(std::string_view s);
// `s` without leading and trailing blanks and tabs (and a trailing CR).
std::string_view trim(std::string_view s);
// `s` in double quotes for messages (common/quote.h).
using ::in_quotes;
// The text of the current errno.
std::string errno_text();

}  // namespace schema
