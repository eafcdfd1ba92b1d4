/*
 * Runs quoteString and escapeControls over tables of input and expected text. quoteString wraps
 * its result in quotes and escapes what would not print, while escapeControls leaves ordinary text
 * alone and replaces controls, direction marks and invalid bytes. The second test labels its cases
 * with quoteString, so it relies on the first function for a readable failure.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

TEST(QuoteString, EscapesLikeMessagesShowThem) {
  // The input that begins with \x00 is given its length, 4: taken as a C string it would end at
  // the NUL and repeat the empty case.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"https://patch.example/client/index.json", R"("https://patch.example/client/index.json")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\game\\a.exe", R"("C:\\game\\a.exe")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9/\u65e5\u672c.txt", "\"caf\u00e9/\u65e5\u672c.txt\""},  // printable kept
      {"\U0001F600", "\"\U0001F600\""},                                  // symbol kept
      {"\u00b5\u0301", "\"\u00b5\u0301\""},                              // mark kept
      {"\ufffd", "\"\ufffd\""},                                          // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},                                         // C1 control
      {"\u00a0", R"("\u00a0")"},                                         // no-break space
      {"\u3000", R"("\u3000")"},                                         // ideographic space
      {"\u200b\ufeff", R"("\u200b\ufeff")"},                             // format characters
      {"\u0378", R"("\u0378")"},                                         // unassigned
      {"\ue000", R"("\ue000")"},                                         // private use
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quoteString(input), want);
  }
}

TEST(EscapeControls, ShowsControlsAsEscapesAndLeavesTextAlone) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"404 Not Found", "404 Not Found"},
      {"本版本 Ünïcödé ✓ \\ \"q\" tab?", "本版本 Ünïcödé ✓ \\ \"q\" tab?"},
      {"\x1b]0;pwned\x07title", "\\x1b]0;pwned\\x07title"},
      {"\x1b[2J\x1b[1;1Hclear", "\\x1b[2J\\x1b[1;1Hclear"},
      {"line\nbreak\rback\ttab", "line\\x0abreak\\x0dback\\x09tab"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b csi", "c1 \\u009b csi"},
      {"rtl \xe2\x80\xae exe.txt", "rtl \\u202e exe.txt"},
      {"marks \xe2\x80\x8e\xe2\x80\x8f \xd8\x9c \xe2\x81\xa6\xe2\x81\xa9",
       "marks \\u200e\\u200f \\u061c \\u2066\\u2069"},
      {"zero width \xe2\x80\x8b joiner", "zero width \xe2\x80\x8b joiner"},
      {"bad \xff\xfe bytes", "bad \\xff\\xfe bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoteString(c.text));
    EXPECT_EQ(escapeControls(c.text), c.shown);
    // Holds because a backslash is not escaped: the shown \x1b is four printable characters, which
    // pass through unchanged.
    EXPECT_EQ(escapeControls(c.shown), c.shown);  // nothing left to escape
  }
}

}  // namespace
}  // namespace norv
