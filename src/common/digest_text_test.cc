/*
 * Checks that a digest text reads, measures and compares exactly as written, whether it is held as
 * 32 bytes or as a string. The samples sit on both sides of the line between those two forms, and
 * each is compared with the others.
 */
#include "common/digest_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"

namespace norv {
namespace {

TEST(DigestText, KeepsEveryTextExactlyAsWritten) {
  const std::string lower = sha256Hex("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The 64-byte texts with a wrong character pass the length check and are turned down only while
  // decoding, which must then keep the whole text; the other lengths skip decoding. The two NUL
  // bytes need an explicit length, or the string would be empty.
  const std::string texts[] = {lower,
                               upper,
                               lower.substr(0, 63),
                               lower + "0",
                               "",
                               "ab",
                               "not a digest at all",
                               lower.substr(0, 63) + "g",
                               // the bytes on either side of the ranges of digits and letters
                               "/" + lower.substr(1),
                               lower.substr(0, 10) + ":" + lower.substr(11),
                               lower.substr(0, 20) + "`" + lower.substr(21),
                               lower.substr(0, 31) + "\xc3\xa9" + lower.substr(33),
                               std::string("\0\0", 2)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const DigestText d(text);
    EXPECT_EQ(d.str(), text);
    EXPECT_EQ(d.size(), text.size());
    EXPECT_EQ(d.empty(), text.empty());
    EXPECT_TRUE(d == text);
    EXPECT_TRUE(d == DigestText(text));
    const DigestText copy = d;
    EXPECT_TRUE(copy == d);
    for (const std::string& other : texts) {
      if (other != text) {
        EXPECT_FALSE(d == other) << other;
      }
    }
  }
}

TEST(DigestText, MatchesOnlyTheLowerCaseTextOfADigest) {
  Sha256 h;
  h.update("abc");
  const Digest digest = h.finish();
  EXPECT_TRUE(DigestText(digestText(digest)).matches(digest));
  std::string upper = digestText(digest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the compact form can match, and capitals are kept as plain text.
  EXPECT_FALSE(DigestText(upper).matches(digest));
  EXPECT_FALSE(DigestText().matches(digest));
  EXPECT_FALSE(DigestText(sha256Hex("abd")).matches(digest));
}

TEST(DigestText, TheUsualFormTakesNoTextOfItsOwn) {
  // What makes a manifest of many files small in memory.
  EXPECT_LE(sizeof(DigestText), 48u);
}

}  // namespace
}  // namespace norv
