// The bits of Unicode that manifest paths and registry texts need.
#pragma once

#include <string>
#include <string_view>

namespace norv {

// `text` with every code point replaced by its simple case folding (CaseFolding.txt, status C
// and S). Bytes that are not valid UTF-8 are kept as they are.
std::string simpleFold(std::string_view text);

// True for Unicode White_Space code points (space, tab, line breaks, NEL, NBSP, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, ...).
bool isUnicodeSpace(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// `text` in lower case (simple lower-case mapping of each code point).
std::string toLower(std::string_view text);

}  // namespace norv
