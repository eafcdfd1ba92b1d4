#include "transfer/acquire.h"

#include <optional>
#include <system_error>
#include <thread>

#include "release/layout.h"
#include "release/records.h"

namespace norv {

namespace {

struct Pair {
  Result<std::string> manifest = Error();
  Result<std::string> signature = Error();
};

// The manifest and its signature, asked for together so that both answers travel in the same
// round trip (over HTTP/2 on the one connection). Which error counts is decided by the caller,
// in the order of the two names, as if they had been fetched one after the other.
Pair fetchTogether(HttpClient& client, const std::string& manifestURL, const std::string& signatureURL) {
  Pair pair;
  std::optional<std::thread> second;
  try {
    second.emplace([&] { pair.signature = httpGetBytes(client, signatureURL, kSignatureMaxBytes); });
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
  }
  pair.manifest = httpGetBytes(client, manifestURL, kManifestMaxBytes);
  if (second) {
    second->join();
  } else if (pair.manifest.ok()) {
    pair.signature = httpGetBytes(client, signatureURL, kSignatureMaxBytes);
  }
  return pair;
}

}  // namespace

Result<FetchedManifest> fetchVersionedManifest(HttpClient& client, std::string_view base) {
  const std::string root(base);
  auto index = httpGetBytes(client, root + "/" + kIndexFileName, kIndexMaxBytes);
  const Error indexErr = index.error();

  if (index.ok()) {
    auto parsed = parseIndex(*index);
    if (parsed.ok() && !parsed->Latest.empty()) {
      // No fallback from here on: the index named a release, so that release it is.
      const std::string& latest = parsed->Latest;
      FetchedManifest out;
      out.manifestName = manifestFileName(latest);
      Pair pair = fetchTogether(client, root + "/" + out.manifestName, root + "/" + signatureFileName(latest));
      if (!pair.manifest.ok()) return pair.manifest.error();
      if (!pair.signature.ok()) return pair.signature.error();
      out.manifestBytes = std::move(*pair.manifest);
      out.sigB64 = std::move(*pair.signature);
      return out;
    }
  }

  Pair pair = fetchTogether(client, root + "/" + kFallbackManifestName, root + "/" + kFallbackSignatureName);
  if (!pair.manifest.ok()) {
    if (indexErr) {
      return Error::withCause("get index.json failed: " + indexErr.message() +
                                  "; fallback manifest.json failed: " + pair.manifest.error().message(),
                              pair.manifest.error());
    }
    return pair.manifest.error();
  }
  if (!pair.signature.ok()) return pair.signature.error();
  return FetchedManifest{std::move(*pair.manifest), std::move(*pair.signature), kFallbackManifestName};
}

}  // namespace norv
