#include "publish/release_check.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/threads.h"
#include "common/unicode.h"
#include "publish/game_files.h"
#include "publish/release_json.h"
#include "publish/release_writer.h"
#include "release/records.h"
#include "release/verify.h"

namespace norv::publish {
namespace {

bool isDigestText(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One manifest to check: its file name and the version it should state.
struct Target {
  std::string manifestName;
  std::string signatureName;
  std::string version;  // empty: any
};

// A file entry as the chunk checks see it; entries equal in all of these are checked once.
struct FileKey {
  std::string sha256;
  int64_t size;
  std::vector<std::pair<std::string, int64_t>> chunks;
  auto operator<=>(const FileKey&) const = default;
};

struct FileJob {
  FileKey key;
  std::string where;  // "manifest-V.json: file <path>" of its first appearance
  std::string problem;
};

class Checker {
 public:
  Checker(Env& env, Path dir, std::string publicKey) : env_(env), dir_(std::move(dir)), key_(std::move(publicKey)) {}

  void checkManifest(const Target& t, CheckResult& result) {
    auto problem = [&](std::string text) { result.problems.push_back(std::move(text)); };
    auto bytes = readFile(env_, joinPath(dir_, t.manifestName));
    if (!bytes.ok()) {
      problem(t.manifestName + ": " + bytes.error().message());
      return;
    }
    ++result.manifests;
    auto sigText = readFile(env_, joinPath(dir_, t.signatureName));
    if (!sigText.ok()) {
      problem(t.signatureName + ": " + sigText.error().message());
    } else if (auto sig = decodeBase64(trimSpace(*sigText)); !sig.ok()) {
      problem(t.signatureName + ": not a base64 signature: " + sig.error().message());
    } else if (!verifyEd25519(key_, *bytes, *sig)) {
      problem(t.signatureName + ": signature does not verify " + t.manifestName + " with this public key");
    }
    auto manifest = parseManifest(*bytes);
    if (!manifest.ok()) {
      problem(t.manifestName + ": does not read as a manifest: " + manifest.error().message());
      return;
    }
    if (!t.version.empty() && manifest->Version != t.version) {
      problem(t.manifestName + ": states version \"" + manifest->Version + "\", expected \"" + t.version + "\"");
    }
    std::vector<std::string> paths;
    for (const FileEntry& f : manifest->Files) paths.push_back(f.Path);
    for (const std::string& path : paths) {
      if (Error err = checkGamePath(path)) problem(t.manifestName + ": " + err.message());
    }
    for (const std::string& collision : findCaseCollisions(paths)) problem(t.manifestName + ": " + collision);
    for (const FileEntry& f : manifest->Files) {
      const std::string where = t.manifestName + ": file " + f.Path;
      bool digestsOk = true;
      if (!isDigestText(f.SHA256.str())) {
        problem(where + ": bad digest text \"" + f.SHA256.str() + "\"");
        digestsOk = false;
      }
      FileKey key{f.SHA256, f.Size, {}};
      for (const Chunk& c : f.Chunks) {
        if (!isDigestText(c.SHA256.str())) {
          problem(where + ": bad chunk digest text \"" + c.SHA256.str() + "\"");
          digestsOk = false;
        }
        key.chunks.emplace_back(c.SHA256, c.Size);
      }
      if (!digestsOk) continue;
      if (seenFiles_.insert(key).second) jobs_.push_back({std::move(key), where, {}});
    }
  }

  // Reads every chunk of every distinct file entry, in parallel, and checks chunks and joins.
  void checkFiles(unsigned workers, CheckResult& result) {
    std::atomic<size_t> next{0};
    runOnThreads(threadCount(workers, jobs_.size()), [&] {
      for (size_t i = next.fetch_add(1); i < jobs_.size(); i = next.fetch_add(1)) checkFile(jobs_[i]);
    });
    // Report in manifest order, each chunk once, whatever order the workers finished in.
    std::set<std::string> reported;
    for (const FileJob& job : jobs_) {
      for (const auto& [digest, size] : job.key.chunks) {
        const std::string& problem = chunkProblem_.at(digest);
        if (!problem.empty() && reported.insert(digest).second) result.problems.push_back(problem);
      }
      if (!job.problem.empty()) result.problems.push_back(job.problem);
    }
    result.chunks = chunkProblem_.size();
    result.files = jobs_.size();
  }

 private:
  // Checks the chunk `digest` once; returns its bytes when they are good.
  std::optional<std::string> readChunk(const std::string& digest, int64_t size) {
    const Path path = joinPath(joinPath(joinPath(dir_, "chunks"), digest.substr(0, 2)), digest);
    auto bytes = readFile(env_, path);
    std::string problem;
    if (!bytes.ok()) {
      problem = bytes.error().is(ErrorKind::kNotFound) ? "chunk " + digest + ": missing (" + path + ")"
                                                       : "chunk " + digest + ": " + bytes.error().message();
    } else if (const std::string actual = sha256Hex(*bytes); actual != digest) {
      problem = "chunk " + digest + ": content has digest " + actual + " (" + path + ")";
    } else if (static_cast<int64_t>(bytes->size()) != size) {
      problem = "chunk " + digest + ": listed with size " + std::to_string(size) + ", holds " +
                std::to_string(bytes->size()) + " bytes";
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = chunkProblem_.emplace(digest, problem);
    if (!inserted && it->second.empty()) it->second = problem;  // a second size listed for it
    if (!problem.empty()) return std::nullopt;
    return std::move(*bytes);
  }

  void checkFile(FileJob& job) {
    Sha256 whole;
    int64_t total = 0;
    bool chunksOk = true;
    for (const auto& [digest, size] : job.key.chunks) {
      auto bytes = readChunk(digest, size);
      if (!bytes) {
        chunksOk = false;
        continue;
      }
      whole.update(*bytes);
      total += static_cast<int64_t>(bytes->size());
    }
    if (!chunksOk) return;  // the chunk's own problem says enough
    const std::string actual = whole.finishHex();
    if (actual != job.key.sha256) {
      job.problem = job.where + ": its chunks join to digest " + actual + ", listed " + job.key.sha256;
    } else if (total != job.key.size) {
      job.problem = job.where + ": its chunks join to " + std::to_string(total) + " bytes, listed " +
                    std::to_string(job.key.size);
    }
  }

  Env& env_;
  const Path dir_;
  const std::string key_;
  std::set<FileKey> seenFiles_;
  std::vector<FileJob> jobs_;
  std::mutex mu_;
  std::map<std::string, std::string> chunkProblem_;  // digest -> problem, empty when good
};

}  // namespace

namespace {

// The manifests to check, in order, each once.
class Targets {
 public:
  void add(const std::string& version) {
    for (const Target& t : list_) {
      if (t.version == version) return;
    }
    list_.push_back({manifestFileName(version), signatureFileName(version), version});
  }
  // `version` if it can name a release, else the problem reported as `context` + its message.
  void addChecked(std::string_view version, const std::string& context, CheckResult& result) {
    if (Error err = checkVersion(version)) {
      result.problems.push_back(context + err.message());
    } else {
      add(std::string(version));
    }
  }
  const std::vector<Target>& list() const { return list_; }

 private:
  std::vector<Target> list_;
};

std::optional<IndexFile> readIndexFile(Env& env, const Path& dir, CheckResult& result) {
  auto bytes = readFile(env, joinPath(dir, "index.json"));
  if (!bytes.ok()) {
    result.problems.push_back("index.json: " + bytes.error().message());
    return std::nullopt;
  }
  auto parsed = parseIndex(*bytes);
  if (!parsed.ok()) {
    result.problems.push_back("index.json: does not read as a release index: " + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Checks what the index says about its releases, and adds the manifests it names (all of them, or
// only `onlyVersion`'s) to `targets`.
void checkIndex(const IndexFile& index, std::string_view onlyVersion, Targets& targets, CheckResult& result) {
  auto problem = [&](std::string text) { result.problems.push_back(std::move(text)); };
  auto listed = [&](std::string_view v) {
    return std::any_of(index.Releases.begin(), index.Releases.end(),
                       [&](const ReleaseItem& r) { return r.Version == v; });
  };
  if (index.Latest.empty()) {
    problem("index.json: names no latest release; clients fall back to manifest.json");
  } else if (!listed(index.Latest)) {
    problem("index.json: latest release " + index.Latest + " is not among its releases");
  }
  if (!onlyVersion.empty()) {
    if (!listed(onlyVersion)) problem("index.json: does not list release " + std::string(onlyVersion));
    return;
  }
  for (const ReleaseItem& r : index.Releases) {
    if (Error err = checkVersion(r.Version)) {
      problem("index.json: " + err.message());
      continue;
    }
    if (r.Manifest != manifestFileName(r.Version)) {
      problem("index.json: release " + r.Version + " names manifest \"" + r.Manifest + "\", expected " +
              manifestFileName(r.Version));
    }
    targets.add(r.Version);
  }
  if (!index.Latest.empty()) targets.addChecked(index.Latest, "index.json: latest: ", result);
}

}  // namespace

CheckResult checkReleaseFolder(Env& env, const Path& dir, const std::string& publicKey, std::string_view onlyVersion,
                               unsigned workers) {
  CheckResult result;
  const std::optional<IndexFile> index = readIndexFile(env, dir, result);
  Targets targets;
  if (index) checkIndex(*index, onlyVersion, targets, result);
  if (!onlyVersion.empty()) targets.addChecked(onlyVersion, "", result);

  Checker checker(env, dir, publicKey);
  for (const Target& t : targets.list()) checker.checkManifest(t, result);
  if (onlyVersion.empty()) {
    // The fallback pair is what a client reads when the index fails; it should be the latest.
    const std::string latest = index ? index->Latest : std::string();
    checker.checkManifest({"manifest.json", "manifest.sig", latest}, result);
  }
  checker.checkFiles(workers, result);
  // They would be uploaded with the folder.
  for (const Path& leftover : findLeftovers(env, dir)) {
    result.problems.push_back(leftover + ": temporary file of a stopped norv-publish (the next release removes it)");
  }
  return result;
}

}  // namespace norv::publish
