#include "release/record_writer.h"

#include <string>

#include <nlohmann/json.hpp>

#include "release/record_keys.h"

namespace norv {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string manifestJson(const Manifest& manifest) {
  Json files = Json::array();
  for (const FileEntry& f : manifest.Files) {
    Json chunks = Json::array();
    for (const Chunk& c : f.Chunks) chunks.push_back(Json{{key::kSHA256, c.SHA256.str()}, {key::kSize, c.Size}});
    Json entry{
        {key::kPath, f.Path}, {key::kSize, f.Size}, {key::kSHA256, f.SHA256.str()}, {key::kChunks, std::move(chunks)}};
    if (!f.Mode.empty()) entry[std::string(key::kMode)] = f.Mode;
    files.push_back(std::move(entry));
  }
  Json doc{{key::kAppID, manifest.AppID},
           {key::kVersion, manifest.Version},
           {key::kCreatedAt, manifest.CreatedAt},
           {key::kFiles, std::move(files)}};
  if (manifest.Self) {
    const SelfInfo& s = *manifest.Self;
    doc[std::string(key::kSelf)] =
        Json{{key::kVersion, s.Version}, {key::kPath, s.Path}, {key::kSHA256, s.SHA256}, {key::kSize, s.Size}};
  }
  if (manifest.Chunking) {
    const ChunkingInfo& c = *manifest.Chunking;
    doc[std::string(key::kChunking)] = Json{{key::kAlgorithm, c.Algorithm},
                                            {key::kGearTable, c.GearTable},
                                            {key::kMinSize, c.MinSize},
                                            {key::kAvgSize, c.AvgSize},
                                            {key::kMaxSize, c.MaxSize}};
  }
  return dump(doc);
}

std::string indexJson(const IndexFile& index) {
  Json releases = Json::array();
  for (const ReleaseItem& r : index.Releases) {
    releases.push_back(Json{{key::kVersion, r.Version}, {key::kManifest, r.Manifest}, {key::kCreatedAt, r.CreatedAt}});
  }
  return dump(Json{{key::kLatest, index.Latest}, {key::kReleases, std::move(releases)}});
}

}  // namespace norv
