// Settings fixed when the updater is built (CMake cache variables NORV_*). Each updater executable
// links exactly one set, generated from build_settings.cc.in and embed_pubkey.cc.in; runConfig()
// is their one reader, and everything else gets them from the run's configuration.
#pragma once

#include <chrono>
#include <string_view>

namespace norv::build {

// Absolute https URL of the release server's root folder, without a trailing '/'.
extern const std::string_view baseURL;
// The text after "Base : " in the banner.
extern const std::string_view displayHost;
// This updater's version, shown in the banner.
extern const std::string_view updaterVersion;
// Number of parallel chunk download workers (at least 1).
extern const int parallel;
// Whole-request time-out of the HTTP client.
extern const std::chrono::milliseconds httpTimeout;
// Whether an update takes the chunks it needs from the player's files first (on by default; off
// only in builds made to measure what that saves).
extern const bool reuseLocalChunks;
// Base64 text of the Ed25519 public key that every manifest must verify against.
extern const std::string_view embeddedPubKey;

}  // namespace norv::build
