// The bits of Unicode that manifest paths, JSON keys and quoted texts need. All functions are
// pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norv {

// U+FFFD, what decodeRune() yields for a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the first code point of `text` and stores its length in bytes in `*width`. Returns
// kReplacementChar with `*width` 1 when the first byte does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included), and with `*width` 0
// when `text` is empty.
char32_t decodeRune(std::string_view text, std::size_t* width);

// Calls `onRune(c, raw)` for each code point of `text` in order, `raw` being its bytes. A byte
// that does not start a well-formed sequence comes alone, as kReplacementChar with a `raw` of one
// byte (a U+FFFD written in the text has three).
template <class OnRune>
void forEachRune(std::string_view text, OnRune onRune) {
  while (!text.empty()) {
    std::size_t width = 0;
    const char32_t c = decodeRune(text, &width);
    onRune(c, text.substr(0, width));
    text.remove_prefix(width);
  }
}

// Appends the UTF-8 form of `c` to `*out`; surrogates and values above U+10FFFF are written as
// U+FFFD.
void appendRune(std::string* out, char32_t c);

// `text` with every code point replaced by its simple case folding (CaseFolding.txt, status C
// and S). Bytes that are not valid UTF-8 are kept as they are.
std::string simpleFold(std::string_view text);

// True for Unicode White_Space code points (space, tab, line breaks, NEL, NBSP, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, ...).
bool isUnicodeSpace(char32_t c);

// True for code points that print as themselves: letters, marks, numbers, punctuation, symbols
// (general categories L, M, N, P, S) and U+0020 SPACE. Other spaces, controls, format
// characters, private use and unassigned code points are false.
bool isPrint(char32_t c);

// `text` without Unicode white space at either end. Bytes that are not valid UTF-8 are not
// white space.
std::string_view trimSpace(std::string_view text);

// `text` in lower case (simple lower-case mapping of each code point). Bytes that are not valid
// UTF-8 are kept as they are.
std::string toLower(std::string_view text);

// True when `text`, lower-cased as toLower does, contains `lowerPhrase` (which is lower case
// already). The error classifiers read messages this way, whatever their letter case.
bool containsNoCase(std::string_view text, std::string_view lowerPhrase);

// True when `text`, lower-cased as toLower does, begins with `lowerPrefix` (lower case already),
// as names of HTTP header fields are matched.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix);

}  // namespace norv
