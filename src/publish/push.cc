#include "publish/push.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "common/digest_text.h"
#include "common/path.h"
#include "common/threads.h"
#include "release/layout.h"
#include "release/records.h"

namespace norv::publish {

namespace {

constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kShortLived = "public, max-age=30";

// One object of the release: its name below the prefix and where its bytes are.
struct Object {
  std::string name;
  Path path;
  uint64_t size = 0;
};

// What the folder holds that the index makes players read.
struct LocalRelease {
  std::string latest;
  std::vector<Object> chunks;     // sorted by name
  std::vector<Object> manifests;  // each release's manifest and signature, in index order
  std::vector<Object> fallback;   // manifest.json, manifest.sig
  Object index;
};

Result<Object> localObject(Env& env, const Path& dir, const std::string& name) {
  const Path path = joinPath(dir, toHostPath(name));
  auto info = env.stat(path);
  if (!info.ok()) return Error::wrap("the release folder lacks " + name, info.error());
  return Object{name, path, info->size};
}

// Adds the chunks of the manifest `bytes` (of `manifestFile`) to `chunks`.
Error addChunksOf(const Object& manifestFile, std::string_view bytes, std::map<std::string, uint64_t>& chunks) {
  auto manifest = parseManifest(bytes);
  if (!manifest.ok()) return Error::wrap(manifestFile.path + " does not read as a manifest", manifest.error());
  for (const FileEntry& f : manifest->Files) {
    for (const Chunk& c : f.Chunks) {
      if (c.SHA256.str().size() < 2 || c.Size < 0) {
        return Error::make(manifestFile.path + ": bad chunk " + c.SHA256.str());
      }
      chunks[c.SHA256.str()] = static_cast<uint64_t>(c.Size);
    }
  }
  return {};
}

Result<LocalRelease> readLocalRelease(Env& env, const Path& dir) {
  LocalRelease out;
  auto index = localObject(env, dir, kIndexFileName);
  if (!index.ok()) return index.error();
  out.index = *index;
  auto indexBytes = readFile(env, index->path);
  if (!indexBytes.ok()) return indexBytes.error();
  auto parsed = parseIndex(*indexBytes);
  if (!parsed.ok()) return Error::wrap(index->path + " does not read as a release index", parsed.error());
  if (parsed->Latest.empty()) return Error::make(index->path + " names no latest release");
  out.latest = parsed->Latest;

  std::vector<std::string> versions;
  for (const ReleaseItem& r : parsed->Releases) versions.push_back(r.Version);
  if (std::find(versions.begin(), versions.end(), parsed->Latest) == versions.end()) {
    versions.push_back(parsed->Latest);
  }
  std::map<std::string, uint64_t> chunks;
  std::string latestBytes;
  for (const std::string& version : versions) {
    auto manifest = localObject(env, dir, manifestFileName(version));
    if (!manifest.ok()) return manifest.error();
    auto signature = localObject(env, dir, signatureFileName(version));
    if (!signature.ok()) return signature.error();
    auto bytes = readFile(env, manifest->path);
    if (!bytes.ok()) return bytes.error();
    if (Error err = addChunksOf(*manifest, *bytes, chunks)) return err;
    if (version == out.latest) latestBytes = std::move(*bytes);
    out.manifests.push_back(*manifest);
    out.manifests.push_back(*signature);
  }
  for (const char* name : {kFallbackManifestName, kFallbackSignatureName}) {
    auto object = localObject(env, dir, name);
    if (!object.ok()) return object.error();
    out.fallback.push_back(*object);
  }
  // The fallback manifest is the latest one's copy, whose chunks are counted already.
  auto fallbackBytes = readFile(env, out.fallback[0].path);
  if (!fallbackBytes.ok()) return fallbackBytes.error();
  if (*fallbackBytes != latestBytes) {
    if (Error err = addChunksOf(out.fallback[0], *fallbackBytes, chunks)) return err;
  }
  for (const auto& [digest, size] : chunks) {
    auto chunk = localObject(env, dir, chunkRelativePath(digest));
    if (!chunk.ok()) return chunk.error();
    if (chunk->size != size) {
      return Error::make("the release folder's " + chunk->name + " holds " + std::to_string(chunk->size) +
                         " bytes, listed " + std::to_string(size));
    }
    out.chunks.push_back(*chunk);
  }
  return out;
}

std::string contentTypeOf(const std::string& name) {
  return name.ends_with(".json") ? "application/json" : "text/plain";
}

// One object to write and how; `listed` is what the bucket's listing said of its name, if anything.
struct Upload {
  const Object* object;
  PutOptions options;
  const S3Bucket::Listed* listed = nullptr;
};

std::string md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return lowerHex({md, len});
}

// Counts what an upload did, from several threads.
class Tally {
 public:
  void uploaded(uint64_t bytes) {
    std::lock_guard lock(mu_);
    ++summary_.uploaded;
    summary_.bytesUploaded += bytes;
  }
  void skipped(uint64_t bytes) {
    std::lock_guard lock(mu_);
    ++summary_.skipped;
    summary_.bytesSkipped += bytes;
  }
  PushSummary take() { return summary_; }

 private:
  std::mutex mu_;
  PushSummary summary_;
};

// Writes one object; an object that may not be replaced and exists already must hold the same.
Error uploadOne(Env& env, const S3Bucket& bucket, CurlSession& session, const Upload& upload, Tally& tally) {
  const Object& o = *upload.object;
  auto bytes = readFile(env, o.path);
  if (!bytes.ok()) return bytes.error();
  // Listed with this content already (its ETag is the MD5 of what one PUT wrote): nothing to send.
  if (upload.options.onlyIfAbsent && upload.listed != nullptr && upload.listed->size == o.size &&
      upload.listed->etag == md5Hex(*bytes)) {
    tally.skipped(o.size);
    return {};
  }
  auto put = bucket.put(session, o.name, *bytes, upload.options);
  if (!put.ok()) return put.error();
  if (*put == PutOutcome::kWritten) {
    tally.uploaded(o.size);
    return {};
  }
  auto there = bucket.get(session, o.name);
  if (!there.ok()) return there.error();
  if (*there != *bytes) {
    return Error::make(bucket.displayName(o.name) + ": exists in the bucket with other content; not replaced");
  }
  tally.skipped(o.size);
  return {};
}

// Writes `uploads` on up to `connections` threads, each with a connection of its own; the first
// failure stops the others from starting more and is returned once all have ended.
Error uploadAll(Env& env, const S3Bucket& bucket, const std::vector<Upload>& uploads, unsigned connections,
                Tally& tally, PushProgress* progress) {
  std::atomic<size_t> next{0};
  FirstError failure;
  runOnThreads(threadCount(connections, uploads.size()), [&] {
    CurlSession session;
    for (size_t i; !failure.failed() && (i = next.fetch_add(1)) < uploads.size();) {
      if (failure.record(uploadOne(env, bucket, session, uploads[i], tally))) return;
      if (progress != nullptr) progress->doneBytes += uploads[i].object->size;
    }
  });
  return failure.take();
}

// Everything below the prefix. A listing is read page after page, which on a bucket of many
// chunks takes longer than uploading a release's new ones: it is asked for in ranges at once,
// split where the chunks' first hex digit makes them about even.
Result<std::map<std::string, S3Bucket::Listed>> listBucket(const S3Bucket& bucket, unsigned connections) {
  const std::string chunks = std::string(kChunksFolderName) + "/";
  const std::string bounds[] = {"", chunks + "4", chunks + "8", chunks + "c", ""};
  const std::string startAfter[] = {"", chunks + "3~", chunks + "7~", chunks + "b~"};
  constexpr size_t kRanges = std::size(startAfter);
  std::array<std::map<std::string, S3Bucket::Listed>, kRanges> parts;
  std::atomic<size_t> next{0};
  FirstError failure;
  runOnThreads(threadCount(connections, kRanges), [&] {
    CurlSession session;
    for (size_t i; !failure.failed() && (i = next.fetch_add(1)) < kRanges;) {
      auto part = bucket.list(session, "", startAfter[i], bounds[i + 1]);
      if (!part.ok()) {
        failure.record(part.error());
        return;
      }
      parts[i] = std::move(*part);
    }
  });
  if (Error err = failure.take()) return err;
  std::map<std::string, S3Bucket::Listed> all;
  for (auto& part : parts) all.merge(part);
  return all;
}

}  // namespace

Result<PushSummary> pushRelease(Env& env, const PushOptions& options, const S3Bucket& bucket,
                                PushProgress* progress) {
  auto local = readLocalRelease(env, options.releaseDir);
  if (!local.ok()) return local.error();
  Tally tally;

  auto listed = listBucket(bucket, options.connections);
  if (!listed.ok()) return listed.error();
  auto listing = [&](const std::string& name) -> const S3Bucket::Listed* {
    auto it = listed->find(name);
    return it == listed->end() ? nullptr : &it->second;
  };
  // Three steps, each begun once everything of the one before is in the bucket.
  std::vector<Upload> chunks, manifests, index;
  uint64_t total = 0;
  for (const Object& chunk : local->chunks) {
    const S3Bucket::Listed* there = listing(chunk.name);
    if (there != nullptr && there->size == chunk.size) {
      tally.skipped(chunk.size);
      continue;
    }
    // A chunk's name is the digest of its content.
    chunks.push_back({&chunk, {"application/octet-stream", kImmutable, false, std::string(fileName(chunk.name))}});
    total += chunk.size;
  }
  // Manifests and signatures are written once and never replaced: one that a player may have read
  // stays what it was. The fallback pair, which no index names, changes with every release.
  for (const Object& o : local->manifests) {
    manifests.push_back({&o, {contentTypeOf(o.name), kImmutable, true, {}}, listing(o.name)});
  }
  for (const Object& o : local->fallback) manifests.push_back({&o, {contentTypeOf(o.name), kShortLived, false, {}}});
  index.push_back({&local->index, {contentTypeOf(local->index.name), kShortLived, false, {}}});
  for (const auto* step : {&manifests, &index}) {
    for (const Upload& u : *step) total += u.object->size;
  }
  if (progress != nullptr) progress->totalBytes = total;

  for (const auto* step : {&chunks, &manifests, &index}) {
    if (Error err = uploadAll(env, bucket, *step, options.connections, tally, progress)) return err;
  }
  PushSummary summary = tally.take();
  summary.latest = local->latest;
  return summary;
}

}  // namespace norv::publish
