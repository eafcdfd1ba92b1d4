#include "driver/run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "common/console_out.h"
#include "common/path.h"
#include "common/unicode.h"
#include "driver/build_settings.h"
#include "driver/install.h"
#include "driver/run_lock.h"
#include "host/process.h"
#include "placement/copy_record.h"
#include "release/chunking.h"
#include "release/layout.h"
#include "release/names.h"
#include "release/verify.h"
#include "transfer/acquire.h"

namespace norv {

void (*runHookForTesting)(const std::string& remoteVersion) = nullptr;
Env& (*runEnvForTesting)(Env& real) = nullptr;

RunConfig runConfig() {
  RunConfig config;
  config.env = runEnvForTesting != nullptr ? &runEnvForTesting(defaultEnv()) : &defaultEnv();
  HttpOptions http;
  http.timeout = build::httpTimeout;
  config.http = &httpClient(http);
  config.baseURL = std::string(build::baseURL);
  config.pubKey = std::string(build::embeddedPubKey);
  config.displayHost = std::string(build::displayHost);
  config.updaterVersion = std::string(build::updaterVersion);
  config.parallel = build::parallel;
  config.areas = workAreas();
  config.reuseLocalChunks = build::reuseLocalChunks;
  if (auto exe = executablePath(); exe.ok()) config.exePath = *exe;
  return config;
}

namespace {

void printBanner(const RunConfig& config) {
  printLine(
      {"本版本為内部測試版本，僅管理員帳戶可下載，部分素材可能涉及侵權，僅供內部測試使用，請勿外傳或用於商業用途。"});
  printLine({"如透過非官方管道獲取此版本，請立即刪除，並下載正式版本。"});
  printLine({"NORV Updater(内部使用)"});
  printLine({"Base : " + config.displayHost});
  printLine({"Temp :", config.areas.tempRoot});
  if (!config.updaterVersion.empty() && config.updaterVersion != "1.1.0") {
    printLine({"This updater version:", config.updaterVersion});
  }
  printText("\n");
}

}  // namespace

Result<std::vector<FileEntry>> selectDifferingFiles(Env& env, const Manifest& manifest, const Path& gameDir,
                                                    const std::optional<FileId>& self,
                                                    std::vector<const FileEntry*>* upToDate,
                                                    const CheckOptions& check,
                                                    std::map<size_t, std::vector<uint32_t>>* oldPieces,
                                                    const DifferingHook& onDiffering) {
  std::vector<const FileEntry*> candidates;
  std::vector<FileToCheck> files;
  for (const FileEntry& fe : manifest.Files) {
    if (updaterSkips(fe.Path, manifest.Self ? std::string_view(manifest.Self->Path) : std::string_view())) continue;
    // Refuse the whole manifest before touching anything: one bad path means it is not to be trusted.
    if (Error err = checkManifestPath(fe.Path)) return err;
    candidates.push_back(&fe);
    files.push_back(FileToCheck{joinPath(gameDir, toHostPath(fe.Path)), &fe.SHA256,
                                static_cast<uint64_t>(std::max<int64_t>(fe.Size, 0))});
  }
  // The running updater is never replaced, whatever name (a link, a short name) leads to it. A
  // differing file's identity is asked for once, when it is first told about (main thread only).
  std::vector<int8_t> selfKnown(files.size(), -1);
  const auto isSelf = [&](size_t i) {
    if (!self) return false;
    if (selfKnown[i] < 0) {
      auto id = env.fileId(files[i].path);
      selfKnown[i] = id.ok() && *id == *self ? 1 : 0;
    }
    return selfKnown[i] == 1;
  };
  CheckOptions options = check;
  if (onDiffering) {
    options.onDiffers = [&](size_t i, const FileVerdict& verdict) {
      if (!isSelf(i)) onDiffering(*candidates[i], verdict);
    };
  }
  // Only the answers count: a file that cannot be read is simply replaced.
  CheckedFiles checked = checkFiles(env, files, options);
  const std::vector<bool>& same = checked.same;
  std::vector<FileEntry> needs;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (same[i]) {
      if (upToDate != nullptr) upToDate->push_back(candidates[i]);
      continue;
    }
    if (isSelf(i)) continue;
    if (oldPieces != nullptr) {
      if (auto cut = checked.pieces.find(i); cut != checked.pieces.end()) {
        oldPieces->emplace(needs.size(), std::move(cut->second));
      }
    }
    needs.push_back(*candidates[i]);
  }
  return needs;
}

namespace {

// "2.1 GB/s": `bytes` over `elapsed` in decimal units, one decimal.
std::string rateText(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  double shown = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  static constexpr const char* kUnits[] = {"B/s", "kB/s", "MB/s", "GB/s"};
  size_t unit = 0;
  while (shown >= 1000 && unit + 1 < std::size(kUnits)) {
    shown /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", shown, kUnits[unit]);
  return text;
}

}  // namespace

std::string formatCheckProgress(const CheckProgress& progress) {
  return "Checking files: " + std::to_string(progress.done) + "/" + std::to_string(progress.total) + " (" +
         rateText(progress.bytes, progress.elapsed) + ")";
}

std::string formatReuseProgress(const LocalChunkProgress& progress) {
  constexpr uint64_t kMB = 1'000'000;
  return "Reusing local chunks: " + std::to_string(progress.bytes / kMB) + "/" +
         std::to_string((progress.total + kMB - 1) / kMB) + " MB (" + rateText(progress.bytes, progress.elapsed) + ")";
}

namespace {

// The authenticated, parsed manifest of the current release, with its lines printed.
Result<Manifest> obtainManifest(const RunConfig& config) {
  auto fetched = fetchVersionedManifest(*config.http, config.baseURL);
  if (!fetched.ok()) return fetched.error();
  printLine({"Using manifest:", fetched->manifestName});
  // The records are all that is needed from here on: the bytes go as they are read.
  auto manifest = authenticateManifest(config.pubKey, fetched->sigB64, std::move(fetched->manifestBytes));
  if (!manifest.ok()) return manifest.error();
  printLine({"Remote game version:", manifest->Version});
  if (runHookForTesting != nullptr) runHookForTesting(manifest->Version);
  return manifest;
}

// One update at a time per game folder (the lock sits on the updater's own file there) and per
// work area, each taken in that order by every updater; a second updater waits here, with a line
// on a console, and then typically finds nothing left to do.
std::unique_ptr<RunLock> lockRun(Env& env, const Path& file) {
  TransientLine waiting;
  auto lock = lockUpdate(env, {file}, [&] { waiting.show("Another update is running; waiting for it to finish..."); });
  waiting.clear();
  return lock;
}

// Removes the temporary copies beside game files that a killed run left, by the record in the work
// area, never a file that the manifest lists.
void removeLeftoverCopies(Env& env, const RunConfig& config, const Manifest& manifest) {
  std::unordered_set<Path> listed;
  bool listedKnown = false;
  (void)removeRecordedCopies(env, joinPath(config.areas.tempRoot, kCopyRecordName), [&](const Path& path) {
    if (!listedKnown) {
      for (const FileEntry& fe : manifest.Files) {
        auto full = absolutePath(joinPath(config.gameDir, toHostPath(fe.Path)));
        if (full.ok()) listed.insert(*full);
      }
      listedKnown = true;
    }
    return listed.count(path) != 0;
  });
}

// The differing files, with a progress line on a console while the files are checked. When the
// player's files may give chunks, the check also cuts the old versions whose size changed.
Result<std::vector<FileEntry>> findDifferingFiles(Env& env, const RunConfig& config, const Manifest& manifest,
                                                  std::vector<const FileEntry*>* upToDate,
                                                  std::map<size_t, std::vector<uint32_t>>* oldPieces,
                                                  Installer& installer) {
  std::optional<FileId> self;
  if (!config.exePath.empty()) {
    if (auto id = env.fileId(config.exePath); id.ok()) self = *id;
  }
  TransientLine checking;
  CheckOptions check;
  if (checking.enabled()) {
    check.onProgress = [&](const CheckProgress& progress) { checking.show(formatCheckProgress(progress)); };
  }
  if (config.reuseLocalChunks && manifest.Chunking) check.cutWhenSizeDiffers = chunkLimitsOf(*manifest.Chunking);
  auto needs = selectDifferingFiles(env, manifest, config.gameDir, self, upToDate, check, oldPieces,
                                    [&](const FileEntry& fe, const FileVerdict& verdict) { installer.differs(fe, verdict); });
  checking.clear();
  return needs;
}

}  // namespace

Error run(const RunConfig& config) {
  Env& env = *config.env;
  printBanner(config);
  // Before the index is read: an updater that waited for another one in this folder installs the
  // release that is newest once the other is done, never the one it read before it waited.
  const auto gameLock = lockRun(env, config.exePath);
  auto manifest = obtainManifest(config);
  if (!manifest.ok()) return manifest.error();

  if (Error err = ensureDir(env, config.areas.cacheDir)) return err;
  if (Error err = ensureDir(env, config.areas.stageDir)) return err;
  const auto workAreaLock = lockRun(env, joinPath(config.areas.tempRoot, kRunLockName));
  removeLeftoverCopies(env, config, *manifest);

  // Chunks are fetched from the moment the check finds the first changed file.
  Installer installer(env, config, *manifest);
  std::vector<const FileEntry*> upToDate;
  std::map<size_t, std::vector<uint32_t>> oldPieces;
  auto needs = findDifferingFiles(env, config, *manifest, &upToDate, &oldPieces, installer);
  if (!needs.ok()) return needs.error();
  if (needs->empty()) {
    printLine({"Already up to date (game data)."});
    return {};
  }
  return installer.install(*needs, std::move(upToDate), oldPieces);
}

}  // namespace norv
