#include "publish/release_writer.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base64.h"
#include "common/os_error.h"
#include "common/path.h"
#include "common/temp_file.h"
#include "common/threads.h"
#include "common/unicode.h"
#include "publish/chunk_store.h"
#include "publish/game_files.h"
#include "release/chunking.h"
#include "release/layout.h"
#include "release/record_writer.h"
#include "release/records.h"
#include "release/sign.h"
#include "release/verify.h"

namespace norv::publish {
namespace {

// What publishers before this one named their temporary files: ".<name>.<pid>.<counter>.tmp".
// A folder that one of them left such a file in still has it cleaned up.
constexpr std::string_view kLegacyTempSuffix = ".tmp";

bool isLegacyTempName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kLegacyTempSuffix)) return false;
  name.remove_suffix(kLegacyTempSuffix.size());
  for (int field = 0; field < 2; ++field) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1)) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, dot);
  }
  return name.size() > 1;  // the '.' and the name it stands for
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An exclusive advisory lock on the release folder itself, so that two publishers cannot both
// append to the index and lose one of the releases. No file is added to the folder for it.
Result<std::unique_ptr<FileLock>> lockReleaseFolder(Env& env, const Path& dir) {
  auto lock = env.lockFile(dir, LockWait::kNo);
  if (!lock.ok() && lock.error().is(ErrorKind::kBusy)) return Error::make("another norv-publish is writing to " + dir);
  return lock;
}

void addUpdateCost(ReleaseSummary& summary, const Manifest& current, const Manifest& previous,
                   const std::string& selfPath) {
  std::string previousSelf = previous.Self ? previous.Self->Path : std::string();
  std::unordered_map<std::string, std::string> previousDigest;  // path -> file digest
  std::unordered_set<std::string> previousChunks;
  for (const FileEntry& f : previous.Files) {
    if (updaterSkips(f.Path, previousSelf)) continue;
    previousDigest[f.Path] = f.SHA256;
    for (const Chunk& c : f.Chunks) previousChunks.insert(c.SHA256);
  }
  std::unordered_set<std::string> needed;
  for (const FileEntry& f : current.Files) {
    if (updaterSkips(f.Path, selfPath)) continue;
    auto it = previousDigest.find(f.Path);
    if (it != previousDigest.end() && it->second == f.SHA256) continue;
    for (const Chunk& c : f.Chunks) {
      if (!needed.insert(c.SHA256).second) continue;
      ++summary.updateChunks;
      summary.updateBytes += static_cast<uint64_t>(c.Size);
      if (previousChunks.count(c.SHA256) == 0) summary.updateBytesCached += static_cast<uint64_t>(c.Size);
    }
  }
}

// A release folder inside the game folder would publish its own chunks (while writing them), and a
// game folder inside the release folder would be served as part of it.
Error checkSeparateFolders(const Path& gameDir, const Path& releaseDir) {
  std::error_code ec;
  const std::filesystem::path game = std::filesystem::canonical(gameDir, ec);
  if (ec) return osError("game folder", gameDir, ec.value());
  const std::filesystem::path release = std::filesystem::canonical(releaseDir, ec);
  if (ec) return osError("release folder", releaseDir, ec.value());
  auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  if (within(release, game) || within(game, release)) {
    return Error::make("the game folder " + gameDir + " and the release folder " + releaseDir +
                       " must not contain one another");
  }
  return {};
}

Result<IndexFile> readIndex(Env& env, const Path& path) {
  auto bytes = readFile(env, path);
  if (!bytes.ok()) {
    if (bytes.error().is(ErrorKind::kNotFound)) return IndexFile{};
    return bytes.error();
  }
  auto index = parseIndex(*bytes);
  if (!index.ok()) return Error::wrap(path + " does not read as a release index", index.error());
  return index;
}

}  // namespace

Error checkChunking(const ChunkLimits& limits) {
  const std::string text =
      std::to_string(limits.minSize) + ":" + std::to_string(limits.avgSize) + ":" + std::to_string(limits.maxSize);
  const bool ordered = limits.minSize > 0 && limits.minSize <= limits.avgSize && limits.avgSize <= limits.maxSize &&
                       limits.maxSize <= static_cast<size_t>(kLargestChunkLimit);
  if (!ordered) return Error::make("bad chunk sizes " + text + ": need 0 < MIN <= AVG <= MAX <= 64M");
  if (!std::has_single_bit(limits.avgSize)) return Error::make("bad chunk sizes " + text + ": AVG is a power of two");
  return {};
}

Result<ChunkLimits> parseChunkSizes(std::string_view text) {
  const Error bad = Error::make("bad chunk sizes \"" + std::string(text) + "\": expected MIN:AVG:MAX, e.g. 64K:256K:1M");
  size_t values[3] = {0, 0, 0};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const size_t colon = i < 2 ? rest.find(':') : rest.size();
    if (colon == std::string_view::npos) return bad;
    std::string_view part = rest.substr(0, colon);
    rest = i < 2 ? rest.substr(colon + 1) : std::string_view();
    size_t unit = 1;
    if (!part.empty() && (part.back() == 'K' || part.back() == 'k')) unit = size_t{1} << 10;
    if (!part.empty() && (part.back() == 'M' || part.back() == 'm')) unit = size_t{1} << 20;
    if (unit != 1) part.remove_suffix(1);
    if (part.empty() || part.size() > 9) return bad;
    size_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    values[i] = v * unit;
  }
  if (!rest.empty()) return bad;
  const ChunkLimits limits{values[0], values[1], values[2]};
  if (Error err = checkChunking(limits)) return err;
  return limits;
}

std::vector<Path> findLeftovers(Env& env, const Path& releaseDir) {
  std::vector<Path> found;
  auto collect = [&](const Path& dir) {
    auto entries = env.listDir(dir);
    if (!entries.ok()) return;
    for (const DirEntry& e : *entries) {
      if (!e.isDir && !e.isLink && (isTempName(e.name) || isLegacyTempName(e.name))) {
        found.push_back(joinPath(dir, e.name));
      }
    }
  };
  collect(releaseDir);
  const Path chunksDir = joinPath(releaseDir, kChunksFolderName);
  if (auto prefixes = env.listDir(chunksDir); prefixes.ok()) {
    for (const DirEntry& e : *prefixes) {
      if (e.isDir && !e.isLink) collect(joinPath(chunksDir, e.name));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

Error replaceFile(Env& env, const Path& path, std::string_view data) {
  return replaceFileWith(env, path, data, /*flush=*/true);
}

namespace {

// The game folder's files, listed and checked before anything is written (a folder that no
// player could hold leaves the release folder as it was), and the index of the --self file.
Result<std::vector<GameFile>> listCheckedFiles(const ReleaseOptions& options, std::optional<size_t>* selfIndex) {
  if (Error err = checkVersion(options.version)) return err;
  if (Error err = checkChunking(options.chunking)) return err;
  if (!options.selfPath.empty()) {
    if (Error err = checkGamePath(options.selfPath)) return Error::wrap("--self", err);
  }
  auto files = listGameFiles(options.gameDir);
  if (!files.ok()) return files.error();
  if (!options.selfPath.empty()) {
    for (size_t i = 0; i < files->size(); ++i) {
      if ((*files)[i].path == options.selfPath) *selfIndex = i;
    }
    if (!*selfIndex) return Error::make("--self " + options.selfPath + ": no such file in " + options.gameDir);
  }
  return files;
}

// The release folder as this run finds it: its index, which does not list the new version, and the
// signed manifest of that version that an interrupted run left, if there is one.
struct FoundRelease {
  IndexFile index;
  std::optional<std::string> interruptedManifest;  // its bytes
  std::string interruptedCreatedAt;
};

Result<FoundRelease> readFolderForNewVersion(Env& env, const ReleaseOptions& options, const std::string& publicKey) {
  const Path indexPath = joinPath(options.releaseDir, kIndexFileName);
  auto index = readIndex(env, indexPath);
  if (!index.ok()) return index.error();
  for (const ReleaseItem& r : index->Releases) {
    if (r.Version == options.version) {
      return Error::make("version " + options.version + " already exists in " + indexPath);
    }
  }
  FoundRelease found{std::move(*index), std::nullopt, {}};
  // A manifest that no index names is what a stopped run left. Unsigned, or signed by someone
  // else, no player would take it: it is simply written anew.
  auto bytes = readFile(env, joinPath(options.releaseDir, manifestFileName(options.version)));
  auto sigText = readFile(env, joinPath(options.releaseDir, signatureFileName(options.version)));
  if (!bytes.ok() || !sigText.ok()) return found;
  auto signature = decodeBase64(trimSpace(*sigText));
  if (!signature.ok() || !verifyEd25519(publicKey, *bytes, *signature)) return found;
  auto manifest = parseManifest(*bytes);
  if (!manifest.ok()) return found;
  found.interruptedCreatedAt = manifest->CreatedAt;
  found.interruptedManifest = std::move(*bytes);
  return found;
}

// The manifest's bytes and its signature file's text, checked as a client would check them.
struct SignedManifest {
  std::string bytes;
  std::string signatureText;
};

Result<SignedManifest> signManifestBytes(std::string bytes, const std::string& privateKey,
                                         const std::string& publicKey) {
  SignedManifest out{std::move(bytes), {}};
  // Never publish what a client would refuse: the manifest must read back by the reading rules
  // and the signature must verify with the key's public half.
  if (auto check = parseManifest(out.bytes); !check.ok()) {
    return Error::wrap("the new manifest does not read back", check.error());
  }
  auto signature = signEd25519(privateKey, out.bytes);
  if (!signature.ok()) return Error::wrap("sign manifest", signature.error());
  if (!verifyEd25519(publicKey, out.bytes, *signature)) {
    return Error::make("sign manifest: the signature does not verify");
  }
  out.signatureText = encodeBase64(*signature) + "\n";
  return out;
}

// Writes the manifests and then the index. Order matters: the versioned pair before the fallback
// pair, both before the index that names them, with the folder flushed in between so that a crash
// cannot reorder them on disk.
Error writeRelease(Env& env, const ReleaseOptions& options, const SignedManifest& signedManifest, IndexFile& index) {
  const Path& dir = options.releaseDir;
  const std::string manifestName = manifestFileName(options.version);
  const std::pair<std::string, const std::string*> files[] = {
      {manifestName, &signedManifest.bytes},
      {signatureFileName(options.version), &signedManifest.signatureText},
      {kFallbackManifestName, &signedManifest.bytes},
      {kFallbackSignatureName, &signedManifest.signatureText},
  };
  for (const auto& [name, content] : files) {
    if (Error err = replaceFile(env, joinPath(dir, name), *content)) return err;
  }
  if (Error err = env.syncDir(dir)) return err;
  index.Latest = options.version;
  index.Releases.push_back({options.version, manifestName, options.createdAt});
  if (Error err = replaceFile(env, joinPath(dir, kIndexFileName), indexJson(index))) return err;
  return env.syncDir(dir);
}

}  // namespace

Result<ReleaseSummary> publishRelease(Env& env, const ReleaseOptions& givenOptions, const std::string& privateKey,
                                      ReleaseProgress* progress) {
  ReleaseOptions options = givenOptions;
  std::optional<size_t> selfIndex;
  auto files = listCheckedFiles(options, &selfIndex);
  if (!files.ok()) return files.error();
  auto publicKey = ed25519PublicFromPrivate(privateKey);
  if (!publicKey.ok()) return Error::wrap("signing key", publicKey.error());

  if (Error err = ensureDir(env, options.releaseDir)) return err;
  const auto lock = lockReleaseFolder(env, options.releaseDir);
  if (!lock.ok()) return lock.error();
  if (Error err = checkSeparateFolders(options.gameDir, options.releaseDir)) return err;
  // What a stopped run left half-written goes first; no other publisher writes here now.
  for (const Path& leftover : findLeftovers(env, options.releaseDir)) (void)env.remove(leftover);
  auto found = readFolderForNewVersion(env, options, *publicKey);
  if (!found.ok()) return found.error();
  IndexFile* index = &found->index;
  if (options.createdAt.empty()) {
    options.createdAt = found->interruptedManifest ? found->interruptedCreatedAt : utcNow();
  }

  ReleaseSummary summary;
  summary.files = files->size();
  for (const GameFile& f : *files) summary.totalBytes += f.size;
  if (progress != nullptr) progress->totalBytes = summary.totalBytes;
  auto stored = storeChunks(env, *files, joinPath(options.releaseDir, kChunksFolderName), options.chunking,
                            threadCount(options.workers, files->size()),
                            progress != nullptr ? &progress->doneBytes : nullptr);
  if (!stored.ok()) return stored.error();
  summary.chunksWritten = stored->written;
  summary.chunksReused = stored->reused;
  summary.bytesWritten = stored->bytesWritten;
  summary.repairedChunks = std::move(stored->repaired);

  Manifest manifest;
  manifest.AppID = options.appId;
  manifest.Version = options.version;
  manifest.CreatedAt = options.createdAt;
  manifest.Files.assign(std::make_move_iterator(stored->entries.begin()),
                        std::make_move_iterator(stored->entries.end()));
  // Updaters that know this chunking find the release's chunks in a player's old files.
  manifest.Chunking = describeChunking(options.chunking);
  if (selfIndex) {
    const FileEntry& self = manifest.Files[*selfIndex];
    manifest.Self = SelfInfo{options.selfVersion, self.Path, self.SHA256.str(), self.Size};
  }
  auto signedManifest = signManifestBytes(manifestJson(manifest), privateKey, *publicKey);
  if (!signedManifest.ok()) return signedManifest.error();
  if (found->interruptedManifest && *found->interruptedManifest != signedManifest->bytes) {
    // The same records that an older publisher wrote in its own layout keep their bytes: players
    // reading the fallback pair, and caches, may hold them already.
    auto earlier = parseManifest(*found->interruptedManifest);
    if (!earlier.ok() || manifestJson(*earlier) != signedManifest->bytes) {
      return Error::make("version " + options.version +
                         " already exists: " + joinPath(options.releaseDir, manifestFileName(options.version)));
    }
    signedManifest = signManifestBytes(std::move(*found->interruptedManifest), privateKey, *publicKey);
    if (!signedManifest.ok()) return signedManifest.error();
  }
  const std::string previousVersion = index->Latest;
  if (Error err = writeRelease(env, options, *signedManifest, *index)) return err;

  if (!previousVersion.empty()) {
    auto previousBytes = readFile(env, joinPath(options.releaseDir, manifestFileName(previousVersion)));
    auto previous = previousBytes.ok() ? parseManifest(*previousBytes) : Result<Manifest>(previousBytes.error());
    if (previous.ok()) {
      summary.previousVersion = previousVersion;
      addUpdateCost(summary, manifest, *previous, options.selfPath);
    }
  }
  return summary;
}

}  // namespace norv::publish
