#include "transfer/acquire.h"

#include "release/records.h"

namespace norv {

Result<FetchedManifest> fetchVersionedManifest(HttpClient& client, std::string_view base) {
  const std::string root(base);
  auto index = httpGetBytes(client, root + "/index.json", kIndexMaxBytes);
  const Error indexErr = index.error();

  if (index.ok()) {
    auto parsed = parseIndex(*index);
    if (parsed.ok() && !parsed->Latest.empty()) {
      // No fallback from here on: the index named a release, so that release it is.
      const std::string& latest = parsed->Latest;
      FetchedManifest out;
      out.manifestName = manifestFileName(latest);
      auto manifest = httpGetBytes(client, root + "/" + out.manifestName, kManifestMaxBytes);
      if (!manifest.ok()) return manifest.error();
      auto sig = httpGetBytes(client, root + "/" + signatureFileName(latest), kSignatureMaxBytes);
      if (!sig.ok()) return sig.error();
      out.manifestBytes = std::move(*manifest);
      out.sigB64 = std::move(*sig);
      return out;
    }
  }

  auto manifest = httpGetBytes(client, root + "/manifest.json", kManifestMaxBytes);
  if (!manifest.ok()) {
    if (indexErr) {
      return Error::withCause("get index.json failed: " + indexErr.message() +
                                  "; fallback manifest.json failed: " + manifest.error().message(),
                              manifest.error());
    }
    return manifest.error();
  }
  auto sig = httpGetBytes(client, root + "/manifest.sig", kSignatureMaxBytes);
  if (!sig.ok()) return sig.error();
  return FetchedManifest{std::move(*manifest), std::move(*sig), "manifest.json"};
}

}  // namespace norv
