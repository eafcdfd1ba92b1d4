// Reads arbitrary bytes as a release index and as a manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

  norv::Result<norv::IndexFile> index = norv::parseIndex(json);
  if (!index.ok() && index.error().message().empty()) std::abort();
  return 0;
}
