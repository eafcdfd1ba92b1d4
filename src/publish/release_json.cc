/*
 * Turns the manifest and index records into the JSON text that the publisher writes to disk. Both
 * functions build an ordered_json, which keeps keys in insertion order, and pass it to dump(), so
 * equal records give equal bytes. publishRelease relies on that when it compares a new manifest
 * with one that a stopped run left.
 */
#include "publish/release_json.h"

#include <nlohmann/json.hpp>

namespace norv::publish {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string manifestJson(const Manifest& manifest) {
  Json files = Json::array();
  for (const FileEntry& f : manifest.Files) {
    // Made an array up front, so that a file without bytes gets [] here and not null.
    Json chunks = Json::array();
    for (const Chunk& c : f.Chunks) chunks.push_back(Json{{"sha256", c.SHA256.str()}, {"size", c.Size}});
    Json entry{{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256.str()}, {"chunks", std::move(chunks)}};
    // An empty mode leaves the key out, as an absent self or chunking record does below.
    if (!f.Mode.empty()) entry["mode"] = f.Mode;
    files.push_back(std::move(entry));
  }
  Json doc{{"app_id", manifest.AppID},
           {"version", manifest.Version},
           {"created_at", manifest.CreatedAt},
           {"files", std::move(files)}};
  if (manifest.Self) {
    const SelfInfo& s = *manifest.Self;
    doc["self"] = Json{{"version", s.Version}, {"path", s.Path}, {"sha256", s.SHA256}, {"size", s.Size}};
  }
  if (manifest.Chunking) {
    const ChunkingInfo& c = *manifest.Chunking;
    doc["chunking"] = Json{{"algorithm", c.Algorithm},
                           {"gear_table", c.GearTable},
                           {"min_size", c.MinSize},
                           {"avg_size", c.AvgSize},
                           {"max_size", c.MaxSize}};
  }
  return dump(doc);
}

std::string indexJson(const IndexFile& index) {
  Json releases = Json::array();
  for (const ReleaseItem& r : index.Releases) {
    releases.push_back(Json{{"version", r.Version}, {"manifest", r.Manifest}, {"created_at", r.CreatedAt}});
  }
  return dump(Json{{"latest", index.Latest}, {"releases", std::move(releases)}});
}

}  // namespace norv::publish
