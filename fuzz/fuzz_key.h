// The key pair the fuzz targets sign and check with.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "release/sign.h"

namespace norv::fuzzing {

// The private key seed, RFC 8032 test 1; nothing is ever signed with it for real.
inline const std::string& fuzzSeed() {
  static const std::string seed(
      "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4"
      "\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03\x1c\xae\x7f\x60",
      32);
  return seed;
}

// The raw 32-byte public key of fuzzSeed().
inline const std::string& fuzzPubKeyRaw() {
  static const std::string raw = ed25519PublicFromPrivate(fuzzSeed()).value();
  return raw;
}

// The public key as base64 text.
inline const std::string& fuzzPubKeyText() {
  static const std::string text = encodeBase64(fuzzPubKeyRaw());
  return text;
}

// The base64 signature of `bytes` with fuzzSeed(); aborts if signing fails.
inline std::string signText(std::string_view bytes) {
  Result<std::string> sig = signEd25519(fuzzSeed(), bytes);
  if (!sig.ok()) std::abort();
  return encodeBase64(*sig);
}

}  // namespace norv::fuzzing
