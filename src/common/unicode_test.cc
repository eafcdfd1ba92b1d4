#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

TEST(DecodeRune, DecodesWellFormedAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    char32_t want;
    std::size_t width;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"\xef\xbf\xbd", kReplacementChar, 3},
      {"\x80", kReplacementChar, 1},
      {"\xc0\x80", kReplacementChar, 1},          // overlong
      {"\xc1\xbf", kReplacementChar, 1},          // overlong
      {"\xe0\x80\x80", kReplacementChar, 1},      // overlong
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate
      {"\xf0\x80\x80\x80", kReplacementChar, 1},  // overlong
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xe2\x82", kReplacementChar, 1},  // cut short
      {"\xe2\x82z", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t width = 99;
    EXPECT_EQ(decodeRune(c.bytes, &width), c.want);
    EXPECT_EQ(width, c.width);
  }
}

TEST(AppendRune, WritesUtf8AndReplacesWhatHasNone) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) appendRune(&out, c);
  appendRune(&out, 0xD800);
  appendRune(&out, 0x110000);
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600\ufffd\ufffd");
}

TEST(SimpleFold, FoldsEachCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"SHA256", "sha256"},
      {"\u017fha256", "sha256"},                     // long s
      {"\u212a", "k"},                               // Kelvin sign
      {"\u03a3\u03c3\u03c2", "\u03c3\u03c3\u03c3"},  // sigma, final sigma
      {"\u00b5", "\u03bc"},                          // micro sign
      {"\u2126", "\u03c9"},                          // ohm sign
      {"\u1e9e", "\u00df"},                          // capital sharp s: the simple folding
      {"\u01c5", "\u01c6"},                          // title-case dz
      {"\uab70", "\u13a0"},                          // Cherokee folds to the capital
      {"\U00010400", "\U00010428"},                  // Deseret
      {"\u0130", "\u0130"},                          // dotted capital I: no simple folding
      {"\u0131", "\u0131"},                          // dotless i
      {"\u00df", "\u00df"},                          // no full folding to "ss"
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"A\xffZ", "a\xffz"},  // bytes that are not UTF-8 kept
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(simpleFold(input), want);
  }
}

TEST(ToLower, MapsEachCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"_SELF/Tools", "_self/tools"},
      {"\u00c0\u00c9", "\u00e0\u00e9"},
      {"\u212a", "k"},
      {"\u0130", "i"},  // simple mapping, no combining dot
      {"\u03a3", "\u03c3"},
      {"\u017f", "\u017f"},  // long s is lower case already
      {"\u00df\u1e9e", "\u00df\u00df"},
      {"X\x80", "x\x80"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(toLower(input), want);
  }
}

TEST(IsUnicodeSpace, MatchesTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(isUnicodeSpace(c));
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x41, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x10FFFF}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(isUnicodeSpace(c));
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u2003a\u3000\u0085", "a"},
      {"\v\fa\n", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
      {"\ufeffa", "\ufeffa"},
      {" a\xff ", "a\xff"},
      {" \xc2", "\xc2"},  // a cut-short sequence stops the trim
      {"\xa0"
       "a",
       "\xa0"
       "a"},  // a bare byte, not U+00A0
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(trimSpace(input), want);
  }
}

}  // namespace
}  // namespace norv
