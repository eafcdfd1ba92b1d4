// Authenticates arbitrary manifests, signatures and keys.
//
// Input forms:
//   'S' <manifest>            the manifest, signed here with the fuzz key, so that the reader
//                             behind a passing check is reached
//   <key>\0<signature>\0<manifest>   all three as given
//   <signature>\0<manifest>   with the fuzz key
//   <manifest>                with a signature of the fuzz key over other bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_key.h"
#include "release/verify.h"

using norv::fuzzing::fuzzPubKeyText;
using norv::fuzzing::signText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (!input.empty() && input[0] == 'S') {
    const std::string_view manifest = input.substr(1);
    const std::string sig = signText(manifest);
    norv::Result<norv::Manifest> got = norv::authenticateManifest(fuzzPubKeyText(), sig, manifest);
    // A good signature never ends in the check; only reading may fail.
    if (!got.ok() && got.error().message().rfind("manifest parse: ", 0) != 0) std::abort();
    // The bytes that are given back while they are read give the same result.
    norv::Result<norv::Manifest> consumed = norv::authenticateManifest(fuzzPubKeyText(), sig, std::string(manifest));
    if (consumed.ok() != got.ok()) std::abort();
    if (!got.ok() && consumed.error().message() != got.error().message()) std::abort();
    if (got.ok() && consumed->Files.size() != got->Files.size()) std::abort();
    return 0;
  }

  std::vector<std::string_view> parts;
  std::string_view rest = input;
  for (std::size_t cut; parts.size() < 2 && (cut = rest.find('\0')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  parts.push_back(rest);

  std::string key = fuzzPubKeyText();
  std::string sig = signText("other bytes");
  std::string_view manifest;
  if (parts.size() == 3) {
    key = std::string(parts[0]);
    sig = std::string(parts[1]);
    manifest = parts[2];
  } else if (parts.size() == 2) {
    sig = std::string(parts[0]);
    manifest = parts[1];
  } else {
    manifest = parts[0];
  }
  norv::Result<norv::Manifest> got = norv::authenticateManifest(key, sig, manifest);
  if (!got.ok() && got.error().message().empty()) std::abort();
  return 0;
}
