// Strict standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// Decodes `text`. Carriage returns and line feeds anywhere are skipped; any other character
// outside the alphabet, or missing or misplaced padding, fails with
// "illegal base64 data at input byte N", N counted from 0 in `text`. Bits left over before the
// padding need not be zero. An empty text decodes to no bytes.
Result<std::string> decodeBase64(std::string_view text);

// Standard base64 with padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace norv
