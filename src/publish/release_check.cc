/*
 * Checks a published release through a ReleaseSource and collects what is wrong as lines of text
 * instead of stopping at the first problem. checkRelease reads the index, gathers the manifests to
 * look at in Targets and hands them one by one to Checker::checkManifest, which queues each
 * distinct file entry as a job. checkFiles then works through the jobs on several threads and
 * reports in job order, so it must run after the last checkManifest call. The workers share one
 * map of chunk results behind a mutex. The two sources at the end supply the bytes, from a folder
 * through Env or from a server by GET and HEAD requests.
 */
#include "publish/release_check.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
#include "publish/curl_session.h"
#include "publish/game_files.h"
#include "publish/release_writer.h"
#include "release/layout.h"
#include "release/record_writer.h"
#include "release/records.h"
#include "release/verify.h"

namespace norv::publish {
namespace {

// Accepts exactly 64 lower-case hex digits. Digests are later compared as plain text and turned
// into chunk paths, so the same value in upper case would be a different name and is refused here.
bool isDigestText(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One manifest to check: its file name and the version it should state.
struct Target {
  std::string manifestName;
  std::string signatureName;
  // Stays empty for the fallback pair when the index cannot be read or names no latest release;
  // the version comparison is then left out.
  std::string version;  // empty: any
};

// A file entry as the chunk checks see it; entries equal in all of these are checked once.
struct FileKey {
  // The path is not part of the key, so a file that is renamed, or carried unchanged into the next
  // release, is still one entry.
  std::string sha256;
  int64_t size;
  // Digest and size in joining order. The order counts: the same chunks in another order make
  // another file.
  std::vector<std::pair<std::string, int64_t>> chunks;
  // Supplies the ordering that std::set needs for seenFiles_.
  auto operator<=>(const FileKey&) const = default;
};

// One distinct file entry. Each job is claimed by a single worker, which is why `problem` is
// written without a lock.
struct FileJob {
  FileKey key;
  std::string where;  // "manifest-V.json: file <path>" of its first appearance
  // Set only by the deep check, when the chunks are good one by one but their join has the wrong
  // digest or size.
  std::string problem;
};

class Checker {
 public:
  Checker(ReleaseSource& source, std::string publicKey, bool deep)
      : source_(source), key_(std::move(publicKey)), deep_(deep) {}

  // A manifest that cannot be read or parsed ends the check of this target. A missing or wrong
  // signature does not, so one run also shows what is wrong with the content.
  void checkManifest(const Target& t, CheckResult& result) {
    auto problem = [&](std::string text) { result.problems.push_back(std::move(text)); };
    auto bytes = source_.read(t.manifestName);
    if (!bytes.ok()) {
      problem(t.manifestName + ": " + bytes.error().message());
      return;
    }
    // Counted as soon as it is read, so a manifest that fails to parse below is included.
    ++result.manifests;
    auto sigText = source_.read(t.signatureName);
    // The signature covers the bytes exactly as read, not the parsed form, so even a change of
    // white space in the manifest fails. White space around the base64 text is trimmed first.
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
    // The paths are gathered first because a clash of names shows only when the whole list is
    // compared.
    std::vector<std::string> paths;
    for (const FileEntry& f : manifest->Files) paths.push_back(f.Path);
    for (const std::string& path : paths) {
      if (Error err = checkGamePath(path)) problem(t.manifestName + ": " + err.message());
    }
    for (const std::string& collision : findCaseCollisions(paths)) problem(t.manifestName + ": " + collision);
    for (const FileEntry& f : manifest->Files) {
      const std::string where = t.manifestName + ": file " + f.Path;
      // Cleared instead of leaving the loop at once, so that each bad digest text of the entry is
      // reported before the entry is dropped.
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
      // An entry with a bad digest text is not queued: chunkRelativePath would have to build a
      // name from that text.
      if (!digestsOk) continue;
      // The set keeps a copy and the job takes the key itself. An entry equal to an earlier one
      // adds no job, so a fallback manifest listing the same files as the latest release costs no
      // further chunk reads, and `where` names the manifest that came first.
      if (seenFiles_.insert(key).second) jobs_.push_back({std::move(key), where, {}});
    }
  }

  // Reads every chunk of every distinct file entry, in parallel, and checks chunks and joins.
  void checkFiles(unsigned workers, CheckResult& result) {
    // Workers claim jobs by raising this counter: one gets 0, the next 1, and so on until the
    // index reaches the number of jobs. No two workers get the same job.
    std::atomic<size_t> next{0};
    runOnThreads(threadCount(workers, jobs_.size()), [&] {
      for (size_t i = next.fetch_add(1); i < jobs_.size(); i = next.fetch_add(1)) checkFile(jobs_[i]);
    });
    // Report in manifest order, each chunk once, whatever order the workers finished in.
    std::set<std::string> reported;
    for (const FileJob& job : jobs_) {
      for (const auto& [digest, size] : job.key.chunks) {
        // at() relies on checkFile having noted each chunk of each job, including those after a
        // bad one; a chunk left out would make it throw here.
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
    // A listed size that does not match also gives nullopt, though the content is right, and so
    // keeps the file's join from being checked.
    const std::string name = chunkRelativePath(digest);
    auto bytes = source_.read(name);
    std::string problem;
    if (!bytes.ok()) {
      problem = missingOr(digest, name, bytes.error());
    } else if (const std::string actual = sha256Hex(*bytes); actual != digest) {
      problem = "chunk " + digest + ": content has digest " + actual + " (" + source_.where(name) + ")";
    } else {
      problem = sizeProblem(digest, size, bytes->size());
    }
    noteChunk(digest, problem);
    if (!problem.empty()) return std::nullopt;
    return std::move(*bytes);
  }

  // Checks that the chunk `digest` is there with `size` bytes, without reading it.
  void sizeChunk(const std::string& digest, int64_t size) {
    const std::string name = chunkRelativePath(digest);
    auto actual = source_.size(name);
    noteChunk(digest, actual.ok() ? sizeProblem(digest, size, *actual) : missingOr(digest, name, actual.error()));
  }

  std::string missingOr(const std::string& digest, const std::string& name, const Error& err) const {
    // Only kNotFound is called missing. Other failures, such as a server error, keep their own
    // text, since they do not show that the chunk is absent.
    return err.is(ErrorKind::kNotFound) ? "chunk " + digest + ": missing (" + source_.where(name) + ")"
                                        : "chunk " + digest + ": " + err.message();
  }

  static std::string sizeProblem(const std::string& digest, int64_t listed, uint64_t actual) {
    if (static_cast<int64_t>(actual) == listed) return {};
    return "chunk " + digest + ": listed with size " + std::to_string(listed) + ", holds " + std::to_string(actual) +
           " bytes";
  }

  // Merges what different entries find for one digest: a problem replaces an earlier good result,
  // and a good result never clears a problem. If an 11-byte chunk is listed with size 11 in one
  // entry and 12 in another, and both are compared, the size problem stays whichever comes first.
  void noteChunk(const std::string& digest, const std::string& problem) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = chunkProblem_.emplace(digest, problem);
    if (!inserted && it->second.empty()) it->second = problem;  // a second size listed for it
  }

  void checkFile(FileJob& job) {
    // Without the content there is nothing to join, so a shallow check ends with the chunks'
    // presence and sizes and leaves job.problem empty.
    if (!deep_) {
      for (const auto& [digest, size] : job.key.chunks) {
        // The lock is released before sizeChunk, because noteChunk takes the same non-recursive
        // mutex and a slow request would hold up the other workers. Two workers may thus ask for
        // the same chunk; noteChunk merges their answers.
        bool seen;
        {
          std::lock_guard<std::mutex> lock(mu_);
          seen = chunkProblem_.count(digest) != 0;
        }
        if (!seen) sizeChunk(digest, size);
      }
      return;
    }
    Sha256 whole;
    int64_t total = 0;
    bool chunksOk = true;
    for (const auto& [digest, size] : job.key.chunks) {
      auto bytes = readChunk(digest, size);
      if (!bytes) {
        chunksOk = false;
        // Goes on to the remaining chunks although the join is lost, so that they are checked and
        // noted too.
        continue;
      }
      whole.update(*bytes);
      total += static_cast<int64_t>(bytes->size());
    }
    if (!chunksOk) return;  // the chunk's own problem says enough
    const std::string actual = whole.finishHex();
    // The size is compared only when the digest matches, so a size message means that the listed
    // size is wrong, not the content. An entry without chunks has to list the digest of empty
    // input and size 0.
    if (actual != job.key.sha256) {
      job.problem = job.where + ": its chunks join to digest " + actual + ", listed " + job.key.sha256;
    } else if (total != job.key.size) {
      job.problem = job.where + ": its chunks join to " + std::to_string(total) + " bytes, listed " +
                    std::to_string(job.key.size);
    }
  }

  ReleaseSource& source_;
  const std::string key_;
  const bool deep_;
  std::set<FileKey> seenFiles_;
  // Must not grow while checkFiles runs: the workers hold references to its elements.
  std::vector<FileJob> jobs_;
  // Guards chunkProblem_ while the workers run; after they have ended it is read without the lock.
  std::mutex mu_;
  std::map<std::string, std::string> chunkProblem_;  // digest -> problem, empty when good
};

}  // namespace

namespace {

// The manifests to check, in order, each once.
class Targets {
 public:
  // Keeps the order of first appearance, which becomes the order of the problems. A latest release
  // that the index also lists is added once.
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

// Returns nullopt after noting the problem, so that the caller can still check the fallback pair
// or a version asked for by name.
std::optional<IndexFile> readIndexFile(ReleaseSource& source, CheckResult& result) {
  auto bytes = source.read(kIndexFileName);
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
    // No target is added on this path. checkRelease adds `onlyVersion` itself, so that it is
    // checked even when the index does not read.
    return;
  }
  for (const ReleaseItem& r : index.Releases) {
    if (Error err = checkVersion(r.Version)) {
      problem("index.json: " + err.message());
      continue;
    }
    // A wrong manifest name is reported, but the release is still checked under the file name that
    // its version calls for.
    if (r.Manifest != manifestFileName(r.Version)) {
      problem("index.json: release " + r.Version + " names manifest \"" + r.Manifest + "\", expected " +
              manifestFileName(r.Version));
    }
    targets.add(r.Version);
  }
  // Adds the latest release even when the list above lacks it, so that its manifest is checked as
  // well.
  if (!index.Latest.empty()) targets.addChecked(index.Latest, "index.json: latest: ", result);
}

}  // namespace

CheckResult checkRelease(ReleaseSource& source, const std::string& publicKey, std::string_view onlyVersion, bool deep,
                         unsigned workers) {
  CheckResult result;
  const std::optional<IndexFile> index = readIndexFile(source, result);
  Targets targets;
  if (index) checkIndex(*index, onlyVersion, targets, result);
  // The context is empty because this version comes from the caller and not from the index.
  if (!onlyVersion.empty()) targets.addChecked(onlyVersion, "", result);

  Checker checker(source, publicKey, deep);
  for (const Target& t : targets.list()) checker.checkManifest(t, result);
  if (onlyVersion.empty()) {
    // The fallback pair is what a client reads when the index fails; it should be the latest.
    const std::string latest = index ? index->Latest : std::string();
    // With latest "1.0.1", manifest.json has to state version 1.0.1 too. A check of a single
    // version leaves the pair out, as it may belong to another release.
    checker.checkManifest({kFallbackManifestName, kFallbackSignatureName, latest}, result);
  }
  checker.checkFiles(workers, result);
  // They would be uploaded with the folder.
  for (const std::string& leftover : source.leftovers()) {
    result.problems.push_back(leftover + ": temporary file of a stopped norv-publish (the next release removes it)");
  }
  return result;
}

namespace {

// Object names use '/' on each platform; toHostPath turns them into the host's form before they
// are joined to the folder.
class FolderSource final : public ReleaseSource {
 public:
  FolderSource(Env& env, Path dir) : env_(env), dir_(std::move(dir)) {}
  std::string where(const std::string& name) const override { return joinPath(dir_, toHostPath(name)); }
  Result<std::string> read(const std::string& name) override { return readFile(env_, where(name)); }
  Result<uint64_t> size(const std::string& name) override {
    // Takes the size from the folder's metadata, without opening the file.
    auto info = env_.stat(where(name));
    if (!info.ok()) return info.error();
    return info->size;
  }
  std::vector<std::string> leftovers() override { return findLeftovers(env_, dir_); }

 private:
  Env& env_;
  const Path dir_;
};

class UrlSource final : public ReleaseSource {
 public:
  // Drops trailing slashes, since where() puts one between base and name; otherwise a base ending
  // in '/' would give URLs with "//".
  explicit UrlSource(std::string base) : base_(std::move(base)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  std::string where(const std::string& name) const override { return base_ + "/" + name; }
  Result<std::string> read(const std::string& name) override {
    auto answer = ask("GET", name);
    if (!answer.ok()) return answer.error();
    return std::move(answer->body);
  }
  Result<uint64_t> size(const std::string& name) override {
    auto answer = ask("HEAD", name);
    if (!answer.ok()) return answer.error();
    const auto length = answer->headers.find("content-length");
    if (length == answer->headers.end()) return Error::make("HEAD " + where(name) + ": no Content-Length");
    return std::strtoull(length->second.c_str(), nullptr, 10);
  }
  std::vector<std::string> leftovers() override { return {}; }  // a server's folders cannot be listed

 private:
  // Any status but 200 is an error, so a partial answer or a redirect that reaches this point is
  // not taken for the object.
  Result<HttpAnswer> ask(const std::string& method, const std::string& name) {
    std::unique_ptr<CurlSession> session = takeSession();
    HttpRequest request;
    request.method = method;
    request.url = where(name);
    auto answer = session->perform(request, uint64_t{1} << 30);
    // The session goes back before the answer is looked at, so a failed request does not lose it.
    giveBack(std::move(session));
    if (!answer.ok()) return answer.error();
    if (answer->status == 200) return answer;
    const std::string text = method + " " + request.url + ": " + std::to_string(answer->status);
    // A store that hides its listing says 403 for what it does not have.
    const bool missing = answer->status == 404 || answer->status == 403;
    return Error::make(text, missing ? ErrorKind::kNotFound : ErrorKind::kOther);
  }

  // Sessions keep their connections: one per thread at a time, kept for the next request.
  std::unique_ptr<CurlSession> takeSession() {
    // The lock covers only the list, not the request, so requests run side by side. A new session
    // is made only when none is idle, so the list grows no longer than the largest number of
    // requests that were under way at once.
    std::lock_guard lock(mu_);
    if (sessions_.empty()) return std::make_unique<CurlSession>();
    auto s = std::move(sessions_.back());
    sessions_.pop_back();
    return s;
  }
  void giveBack(std::unique_ptr<CurlSession> session) {
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
  }

  std::string base_;
  // Guards sessions_. base_ needs no lock, as it does not change after the constructor.
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlSession>> sessions_;
};

}  // namespace

// Always the deep check: each distinct chunk is read and hashed, and each file's join is compared.
CheckResult checkReleaseFolder(Env& env, const Path& dir, const std::string& publicKey, std::string_view onlyVersion,
                               unsigned workers) {
  FolderSource source(env, dir);
  return checkRelease(source, publicKey, onlyVersion, true, workers);
}

std::unique_ptr<ReleaseSource> releaseAtURL(std::string baseURL) { return std::make_unique<UrlSource>(std::move(baseURL)); }

}  // namespace norv::publish
