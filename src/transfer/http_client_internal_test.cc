/*
 * Checks the phrase lookup, the rewriting of libcurl's stream errors and the URL check by calling
 * them directly, with no server or transfer involved. The first two run through tables of input
 * and expected text, where an empty string means that there is no phrase or that the text is not a
 * stream error with a code.
 */
#include "transfer/http_client_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace norv {
namespace {

using ::testing::StartsWith;

TEST(StandardStatusPhrase, KnownAndUnknownCodes) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {500, "Internal Server Error"},
      {504, "Gateway Timeout"},
      {599, ""},
  };
  for (const auto& [code, phrase] : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(code);
    EXPECT_EQ(standardStatusPhrase(code), phrase);
  }
}

TEST(Http2StreamErrorText, RebuildsTheStreamErrorForm) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)",
       "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
      {"HTTP/2 stream 13 was not closed cleanly: PROTOCOL_ERROR (err 1)",
       "stream error: stream ID 13; PROTOCOL_ERROR; received from peer"},
      {"HTTP/2 stream 7 was not closed cleanly: Unknown error code (err 99)",
       "stream error: stream ID 7; unknown error code 0x63; received from peer"},
      {"transfer closed with 90 bytes remaining to read", ""},
      {"HTTP/2 stream 3 was reset", ""},
  };
  for (const auto& [curl, want] : cases) {
    SCOPED_TRACE(curl);
    EXPECT_EQ(http2StreamErrorText(curl), want);
  }
}

TEST(CheckRequestURL, SchemesAndParseFailures) {
  bool https = false;
  EXPECT_TRUE(checkRequestURL("https://h.test/a", &https).ok());
  EXPECT_TRUE(https);
  // The same variable still holds true from the call before, so this also proves that a success
  // overwrites it with false.
  EXPECT_TRUE(checkRequestURL("HTTP://h.test/a", &https).ok());
  EXPECT_FALSE(https);
  EXPECT_EQ(checkRequestURL("https://h.test/\x7f", &https).message(),
            "parse \"https://h.test/\\x7f\": invalid control character in URL");
  // Only the start is compared, because the rest of the message is libcurl's own wording.
  EXPECT_THAT(checkRequestURL("https://h.test:badport/", &https).message(),
              StartsWith("parse \"https://h.test:badport/\": "));
}

}  // namespace
}  // namespace norv
