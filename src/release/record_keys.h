// The JSON keys of the release index and manifests, for their reader and their writer alike.
#pragma once

#include <string_view>

namespace norv::key {

// Changing a spelling here changes reader and writer together, so a round trip still works, but
// documents already written with the old key would have that field ignored as unknown.
inline constexpr std::string_view kLatest = "latest";
inline constexpr std::string_view kReleases = "releases";
// Shared by release items, the manifest and its "self" object.
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kManifest = "manifest";
inline constexpr std::string_view kCreatedAt = "created_at";
inline constexpr std::string_view kAppID = "app_id";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kSelf = "self";
inline constexpr std::string_view kChunking = "chunking";
inline constexpr std::string_view kPath = "path";
// Files, chunks and "self" all use this key, so a new spelling reaches all three.
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kSHA256 = "sha256";
inline constexpr std::string_view kChunks = "chunks";
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kAlgorithm = "algorithm";
inline constexpr std::string_view kGearTable = "gear_table";
inline constexpr std::string_view kMinSize = "min_size";
inline constexpr std::string_view kAvgSize = "avg_size";
inline constexpr std::string_view kMaxSize = "max_size";

}  // namespace norv::key
