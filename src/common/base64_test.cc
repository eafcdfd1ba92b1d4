#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

struct DecodeCase {
  std::string input;
  std::string want;  // decoded bytes, when `error` is empty
  std::string error;
};

TEST(DecodeBase64, DecodesValidTexts) {
  const DecodeCase cases[] = {
      {"", "", ""},
      // RFC 4648 section 10.
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=", "fooba", ""},
      {"Zm9vYmFy", "foobar", ""},
      // Line breaks anywhere are skipped, padding included.
      {"Zm9v\r\nYmFy\n", "foobar", ""},
      {"\nZ\rm\n9\nv", "foo", ""},
      {"Zg\r\n=\n=\r\n", "f", ""},
      {"\n\n", "", ""},
      // Bits left over before the padding need not be zero.
      {"Zh==", "f", ""},
      {"Zm9=", "fo", ""},
      {"//79", std::string("\xff\xfe\xfd"), ""},
      {"+/+/", std::string("\xfb\xff\xbf"), ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Result<std::string> got = decodeBase64(c.input);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeBase64, ReportsTheOffsetOfTheProblem) {
  const DecodeCase cases[] = {
      // A quantum cut short by the end: the end minus the characters read in it.
      {"a", "", "0"},
      {"ab", "", "0"},
      {"abc", "", "0"},
      {"Zm9vY", "", "4"},
      {"Zm9vYmE", "", "4"},
      {"Zm\n9", "", "1"},  // the line break is not counted back
      {"Zg\n", "", "1"},
      // Characters outside the alphabet.
      {"Zm 9v", "", "2"},
      {"Zm9v!", "", "4"},
      {"Zm9v\tYmFy", "", "4"},
      {"-_8=", "", "0"},
      {"\xEF\xBB\xBFZg==", "", "0"},  // byte-order mark
      {" Zg==", "", "0"},
      {"Zg== ", "", "4"},
      // Padding in the wrong place or missing.
      {"====", "", "0"},
      {"Z===", "", "1"},
      {"Zm9v====", "", "4"},
      {"Zg=", "", "3"},  // second '=' missing at the end: the length
      {"Zg=\n", "", "4"},
      {"Zm9vYg=", "", "7"},
      {"Zg=x", "", "2"},  // the byte before the one that should be '='
      {"Zg=\nx", "", "3"},
      // Text after the padding.
      {"Zg===", "", "4"},
      {"Zm8=Zm8=", "", "4"},
      {"Zg==\nx", "", "5"},
      {"Zm9=v", "", "4"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Result<std::string> got = decodeBase64(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + c.error);
  }
}

TEST(EncodeBase64, EncodesRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encodeBase64(plain), encoded);
  }
}

TEST(EncodeBase64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(all.size() - len);
    Result<std::string> back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace norv
