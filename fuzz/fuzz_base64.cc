// Decodes arbitrary bytes as base64 and checks encoding and decoding against each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  norv::Result<std::string> decoded = norv::decodeBase64(input);
  if (decoded.ok()) {
    // Decoding loses only line breaks and left-over bits: re-encoding decodes to the same bytes.
    norv::Result<std::string> again = norv::decodeBase64(norv::encodeBase64(*decoded));
    if (!again.ok() || *again != *decoded) std::abort();
  } else {
    const std::string& message = decoded.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    if (message.compare(0, kPrefix.size(), kPrefix) != 0) std::abort();
    if (std::stoul(message.substr(kPrefix.size())) > input.size()) std::abort();
  }

  // Any bytes survive a round trip.
  norv::Result<std::string> back = norv::decodeBase64(norv::encodeBase64(input));
  if (!back.ok() || *back != input) std::abort();
  return 0;
}
