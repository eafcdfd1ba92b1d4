#include "publish/push.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "common/path.h"
#include "common/threads.h"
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

Error addChunksOf(Env& env, const Object& manifestFile, std::map<std::string, uint64_t>& chunks) {
  auto bytes = readFile(env, manifestFile.path);
  if (!bytes.ok()) return bytes.error();
  auto manifest = parseManifest(*bytes);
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
  auto index = localObject(env, dir, "index.json");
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
  for (const std::string& version : versions) {
    auto manifest = localObject(env, dir, manifestFileName(version));
    if (!manifest.ok()) return manifest.error();
    auto signature = localObject(env, dir, signatureFileName(version));
    if (!signature.ok()) return signature.error();
    if (Error err = addChunksOf(env, *manifest, chunks)) return err;
    out.manifests.push_back(*manifest);
    out.manifests.push_back(*signature);
  }
  for (const char* name : {"manifest.json", "manifest.sig"}) {
    auto object = localObject(env, dir, name);
    if (!object.ok()) return object.error();
    out.fallback.push_back(*object);
  }
  if (Error err = addChunksOf(env, out.fallback[0], chunks)) return err;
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

// Uploads `objects` on `connections` threads, first failure wins.
Error uploadAll(Env& env, const S3Bucket& bucket, const std::vector<const Object*>& objects, unsigned connections,
                PushProgress* progress) {
  std::atomic<size_t> next{0};
  FirstError failure;
  runOnThreads(threadCount(connections, objects.size()), [&] {
    CurlSession session;
    for (size_t i; !failure.failed() && (i = next.fetch_add(1)) < objects.size();) {
      const Object& o = *objects[i];
      auto bytes = readFile(env, o.path);
      if (!bytes.ok()) {
        failure.record(bytes.error());
        return;
      }
      auto put = bucket.put(session, o.name, *bytes, {"application/octet-stream", kImmutable, false});
      if (!put.ok()) {
        failure.record(put.error());
        return;
      }
      if (progress != nullptr) progress->doneBytes += o.size;
    }
  });
  return failure.take();
}

std::string contentTypeOf(const std::string& name) {
  return name.ends_with(".json") ? "application/json" : "text/plain";
}

}  // namespace

Result<PushSummary> pushRelease(Env& env, const PushOptions& options, const S3Bucket& bucket,
                                PushProgress* progress) {
  auto local = readLocalRelease(env, options.releaseDir);
  if (!local.ok()) return local.error();
  PushSummary summary;
  summary.latest = local->latest;

  CurlSession session;
  auto listed = bucket.list(session, "chunks/");
  if (!listed.ok()) return listed.error();
  std::vector<const Object*> missing;
  uint64_t missingBytes = 0;
  for (const Object& chunk : local->chunks) {
    auto it = listed->find(chunk.name);
    if (it != listed->end() && it->second == chunk.size) {
      ++summary.skipped;
      summary.bytesSkipped += chunk.size;
      continue;
    }
    missing.push_back(&chunk);
    missingBytes += chunk.size;
  }
  uint64_t total = missingBytes + local->index.size;
  for (const Object& o : local->manifests) total += o.size;
  for (const Object& o : local->fallback) total += o.size;
  if (progress != nullptr) progress->totalBytes = total;

  if (Error err = uploadAll(env, bucket, missing, options.connections, progress)) return err;
  summary.uploaded += missing.size();
  summary.bytesUploaded += missingBytes;

  // Manifests and signatures are written once and never replaced: one that a player may have
  // read stays what it was.
  for (const Object& o : local->manifests) {
    auto bytes = readFile(env, o.path);
    if (!bytes.ok()) return bytes.error();
    auto put = bucket.put(session, o.name, *bytes, {contentTypeOf(o.name), kImmutable, true});
    if (!put.ok()) return put.error();
    if (*put == PutOutcome::kExisted) {
      auto there = bucket.get(session, o.name);
      if (!there.ok()) return there.error();
      if (*there != *bytes) {
        return Error::make(bucket.displayName(o.name) + ": exists in the bucket with other content; not replaced");
      }
      ++summary.skipped;
      summary.bytesSkipped += o.size;
    } else {
      ++summary.uploaded;
      summary.bytesUploaded += o.size;
    }
    if (progress != nullptr) progress->doneBytes += o.size;
  }

  // The fallback pair and then the index, which names everything above: replaced each release.
  std::vector<const Object*> last;
  for (const Object& o : local->fallback) last.push_back(&o);
  last.push_back(&local->index);
  for (const Object* o : last) {
    auto bytes = readFile(env, o->path);
    if (!bytes.ok()) return bytes.error();
    auto put = bucket.put(session, o->name, *bytes, {contentTypeOf(o->name), kShortLived, false});
    if (!put.ok()) return put.error();
    ++summary.uploaded;
    summary.bytesUploaded += o->size;
    if (progress != nullptr) progress->doneBytes += o->size;
  }
  return summary;
}

}  // namespace norv::publish
