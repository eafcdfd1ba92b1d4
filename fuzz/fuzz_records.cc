// Reads arbitrary bytes as a release index and as a manifest, the manifest both ways the updater
// reads one: from bytes it keeps and from bytes it gives back while reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "release/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  norv::Result<norv::Manifest> manifest = norv::parseManifest(json);
  // Every failure carries a message, and reading is deterministic.
  if (!manifest.ok() && manifest.error().message().empty()) std::abort();
  norv::Result<norv::Manifest> again = norv::parseManifest(json);
  if (again.ok() != manifest.ok()) std::abort();
  if (manifest.ok() && again->Files.size() != manifest->Files.size()) std::abort();

  // Giving the bytes back as they are read changes nothing of the result.
  norv::Result<norv::Manifest> consumed = norv::parseManifestConsuming(std::string(json));
  if (consumed.ok() != manifest.ok()) std::abort();
  if (!manifest.ok() && consumed.error().message() != manifest.error().message()) std::abort();
  if (manifest.ok() && (consumed->Files.size() != manifest->Files.size() ||
                        consumed->Version != manifest->Version ||
                        consumed->Chunking.has_value() != manifest->Chunking.has_value())) {
    std::abort();
  }

  norv::Result<norv::IndexFile> index = norv::parseIndex(json);
  if (!index.ok() && index.error().message().empty()) std::abort();
  return 0;
}
