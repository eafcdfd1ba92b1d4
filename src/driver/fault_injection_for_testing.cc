// Linked only into a test build of the updater: a manifest whose version names a fault makes the
// run raise it, so that tests can watch the fault report and its aftermath from the outside.
//   "fault-exception"      an exception on the main thread, right after the version is printed;
//   "fault-segv"           a segmentation fault there;
//   "...fault-in-download" a segmentation fault on a download worker, once two chunks are in;
//   "...kill-in-copy"      the process killed while it copies a file into the game folder (a move
//                          across drives), after the first bytes of the copy are written.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/env.h"
#include "common/path.h"
#include "driver/run.h"
#include "driver/work_areas.h"

namespace norv {
namespace {

enum class Mode { kNone, kFaultInDownload, kKillInCopy };
std::atomic<Mode> mode{Mode::kNone};

void raiseNamedFault(const std::string& version) {
  if (version.ends_with("fault-in-download")) mode = Mode::kFaultInDownload;
  if (version.ends_with("kill-in-copy")) mode = Mode::kKillInCopy;
  if (version == "fault-exception") throw std::runtime_error("injected fault for testing");
  // The signal a stray pointer raises; raised directly so that sanitizer builds see the same fault.
  if (version == "fault-segv") std::raise(SIGSEGV);
}

bool under(const Path& path, const Path& root) { return path.starts_with(root + pathSeparator()); }

// Ends the process at once, as a kill does: no clean-up of any kind runs.
[[noreturn]] void killNow() {
#ifdef SIGKILL
  std::raise(SIGKILL);
#endif
  std::_Exit(137);
}

// Kills the process at the first write of a copy into the game folder, half of it written.
class KillingFile final : public FileWrapper {
 public:
  using FileWrapper::FileWrapper;
  Error write(std::string_view data) override {
    (void)FileWrapper::write(data.substr(0, data.size() / 2));
    killNow();
  }
};

class FaultingEnv final : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  Result<std::unique_ptr<File>> open(const Path& path, OpenMode how) override {
    auto file = EnvWrapper::open(path, how);
    const bool copyIntoGame = how == OpenMode::kCreateNew && !under(path, workAreas().tempRoot);
    if (!file.ok() || mode != Mode::kKillInCopy || !copyIntoGame) return file;
    return std::unique_ptr<File>(new KillingFile(std::move(file).value()));
  }

  Error rename(const Path& from, const Path& to) override {
    Error err = EnvWrapper::rename(from, to);
    // A downloaded chunk takes its place in the cache by a rename on its worker's thread.
    if (!err && mode == Mode::kFaultInDownload && under(to, workAreas().cacheDir) && ++chunksIn_ == 2) {
      std::raise(SIGSEGV);
    }
    return err;
  }

 private:
  std::atomic<int> chunksIn_{0};
};

Env& faultingEnv(Env& real) {
  static FaultingEnv env(real);
  return env;
}

const bool installed = [] {
  runHookForTesting = raiseNamedFault;
  runEnvForTesting = faultingEnv;
  return true;
}();

}  // namespace
}  // namespace norv
