// Pieces of the libcurl client that are pure functions, exposed for unit tests.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// The standard reason phrase of `status` ("Not Found" for 404); empty for a code without one.
std::string_view standardStatusPhrase(int status);

// The text of an HTTP/2 stream error reported by libcurl, in this client's form:
// "stream error: stream ID <n>; <RFC 9113 code name>; received from peer". Empty when
// `curlText` does not describe a stream closed with an error code.
std::string http2StreamErrorText(std::string_view curlText);

// Checks that `url` can be sent. Fails with `parse "<url>": <reason>` for a URL that cannot be
// parsed (a control character, a bad port, ...). On success sets `*https` to whether its scheme
// is https (the proxy is chosen by scheme).
Error checkRequestURL(const std::string& url, bool* https);

}  // namespace norv
