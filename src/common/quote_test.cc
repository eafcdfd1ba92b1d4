#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

TEST(QuoteString, EscapesLikeMessagesShowThem) {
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
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"\u3000", R"("\u3000")"},  // ideographic space
      {"\u200b\ufeff", R"("\u200b\ufeff")"},  // format characters
      {"\u0378", R"("\u0378")"},             // unassigned
      {"\ue000", R"("\ue000")"},             // private use
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quoteString(input), want);
  }
}

}  // namespace
}  // namespace norv
