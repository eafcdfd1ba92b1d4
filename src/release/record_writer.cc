/*
 * Turns the release records into JSON text. The index is built as one JSON value and indented by
 * the library, while the manifest is pieced together from compact values, because its layout mixes
 * indented lines with one-line objects. Both rely on a JSON type that keeps insertion order, so
 * the order of the statements and initializers here is the order of keys in the output.
 */
#include "release/record_writer.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/record_keys.h"

namespace norv {
namespace {

using Json = nlohmann::ordered_json;

// The replace handler turns invalid UTF-8 into U+FFFD where the library's default would throw; the
// false argument leaves non-ASCII text unescaped.
std::string dump(const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// `value` on one line, with no spaces.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends the top-level field `key` on a line of its own, after a comma when it is not the first.
void appendField(std::string& out, std::string_view key, const std::string& valueText) {
  // The text starts as "{\n", which is 2 bytes, so a greater size means a field is already there.
  if (out.size() > 2) out += ",\n";
  out += "  " + compact(Json(key)) + ": " + valueText;
}

Json fileJson(const FileEntry& f) {
  Json chunks = Json::array();
  for (const Chunk& c : f.Chunks) chunks.push_back(Json{{key::kSHA256, c.SHA256.str()}, {key::kSize, c.Size}});
  Json entry{
      {key::kPath, f.Path}, {key::kSize, f.Size}, {key::kSHA256, f.SHA256.str()}, {key::kChunks, std::move(chunks)}};
  // Added after the other keys, so it comes last in the object.
  if (!f.Mode.empty()) entry[std::string(key::kMode)] = f.Mode;
  return entry;
}

}  // namespace

std::string manifestJson(const Manifest& manifest) {
  std::string out = "{\n";
  appendField(out, key::kAppID, compact(manifest.AppID));
  appendField(out, key::kVersion, compact(manifest.Version));
  appendField(out, key::kCreatedAt, compact(manifest.CreatedAt));
  // Only the opening bracket goes in as the value; the loop below appends the elements straight to
  // the text.
  appendField(out, key::kFiles, "[");
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += compact(fileJson(manifest.Files[i]));
  }
  // An empty list closes on the same line, giving "files": [].
  out += manifest.Files.empty() ? "]" : "\n  ]";
  if (manifest.Self) {
    const SelfInfo& s = *manifest.Self;
    appendField(out, key::kSelf,
                compact(Json{
                    {key::kVersion, s.Version}, {key::kPath, s.Path}, {key::kSHA256, s.SHA256}, {key::kSize, s.Size}}));
  }
  if (manifest.Chunking) {
    const ChunkingInfo& c = *manifest.Chunking;
    appendField(out, key::kChunking,
                compact(Json{{key::kAlgorithm, c.Algorithm},
                             {key::kGearTable, c.GearTable},
                             {key::kMinSize, c.MinSize},
                             {key::kAvgSize, c.AvgSize},
                             {key::kMaxSize, c.MaxSize}}));
  }
  // The last field has no line end yet, since separators are written before a field, not after it.
  return out + "\n}\n";
}

std::string indexJson(const IndexFile& index) {
  Json releases = Json::array();
  for (const ReleaseItem& r : index.Releases) {
    releases.push_back(Json{{key::kVersion, r.Version}, {key::kManifest, r.Manifest}, {key::kCreatedAt, r.CreatedAt}});
  }
  return dump(Json{{key::kLatest, index.Latest}, {key::kReleases, std::move(releases)}});
}

}  // namespace norv
