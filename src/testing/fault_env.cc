/*
 * Puts a scripted layer between code under test and a real Env. A typical call appends a line to
 * the call log, asks the rule list for an injected error, and reaches the target only when there
 * is none; opened files come back wrapped, so their later operations take the same path. The log,
 * rules and counters share one non-recursive mutex, which the recording and checking helpers take
 * themselves. Code that holds it must therefore release it before calling either helper, and it is
 * not held during calls to the target.
 */
#include "testing/fault_env.h"

#include <cstdio>

namespace norv::testkit {

namespace {

// These words end the recorded open lines, and createdNew() finds its files by the word "new", so
// both must change together.
const char* modeName(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return "read";
    case OpenMode::kCreateTruncate: return "create";
    case OpenMode::kCreateNew: return "new";
    case OpenMode::kAppend: return "append";
  }
  return "?";
}

// A rule's path matches itself, or with a trailing '*' every path that starts with the rest.
bool matches(const Path& pattern, const Path& path) {
  // The star is left out of the comparison: "/d/a*" compares four characters and so matches
  // "/d/a.part". An empty path, which check() passes when a call has no second path, never matches
  // a starred pattern.
  if (!pattern.empty() && pattern.back() == '*') {
    return !path.empty() && path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// Pads to four digits, so 0644 gives "0644" and 0 gives "0000". Even a full 32-bit value needs
// only 11 digits and fits the buffer.
std::string octal(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

}  // namespace

// Wraps a file opened through the FaultEnv so that its reads, writes, syncs and closes can fail
// on demand and its close (or the lack of one) is recorded.
class FaultEnv::RecordingFile final : public File {
 public:
  // Keeps a reference to the FaultEnv, which must outlive every file it opened.
  RecordingFile(FaultEnv& env, std::unique_ptr<File> inner, Path path)
      : env_(env), inner_(std::move(inner)), path_(std::move(path)) {}

  ~RecordingFile() override {
    // A file that was never closed leaves the open count here, and its "drop" line is what still
    // tells it apart from a closed one. The inner file is destroyed afterwards with the members.
    if (!closed_) {
      env_.record("drop " + path_);
      std::lock_guard<std::mutex> lock(env_.mu_);
      --env_.openFiles_;
    }
  }

  Result<size_t> read(std::span<char> buf) override {
    if (Error err = env_.check(Op::kRead, path_)) {
      // Only injected failures get this line; an error from the inner file is returned without
      // one.
      env_.record("read-fail " + path_);
      return err;
    }
    return counted(inner_->read(buf));
  }

  Result<size_t> readAt(uint64_t offset, std::span<char> buf) override {
    if (Error err = env_.check(Op::kRead, path_)) {
      env_.record("read-fail " + path_);
      return err;
    }
    return counted(inner_->readAt(offset, buf));
  }

  Result<uint64_t> size() override { return inner_->size(); }

  Error write(std::string_view data) override {
    if (Error err = env_.check(Op::kWrite, path_)) {
      env_.record("write-fail " + path_);
      return err;
    }
    return inner_->write(data);
  }

  Error sync() override {
    // Recorded before the check, so a sync that is made to fail appears in the log too.
    env_.record("sync " + path_);
    if (Error err = env_.check(Op::kSync, path_)) return err;
    return inner_->sync();
  }

  void startWriteback() override { inner_->startWriteback(); }

  Error close() override {
    env_.record("close " + path_);
    // A repeated close is logged but returns before check(), so it uses up no rule and lowers the
    // open count no further.
    if (closed_) {
      std::lock_guard<std::mutex> lock(env_.mu_);
      ++env_.extraCloses_;
      return Error::make("close " + path_ + ": already closed");
    }
    // The injected error is held back until the inner file has really been closed, and then takes
    // precedence over the inner result.
    Error injected = env_.check(Op::kClose, path_);
    closed_ = true;
    {
      std::lock_guard<std::mutex> lock(env_.mu_);
      --env_.openFiles_;
    }
    Error err = inner_->close();
    return injected ? injected : err;
  }

 private:
  // Adds only successful reads, under the path given at opening, even if the file has been renamed
  // since.
  Result<size_t> counted(Result<size_t> n) {
    if (n.ok()) {
      std::lock_guard<std::mutex> lock(env_.mu_);
      env_.bytesRead_[path_] += *n;
    }
    return n;
  }

  FaultEnv& env_;
  std::unique_ptr<File> inner_;
  Path path_;
  bool closed_ = false;
};

void FaultEnv::fail(Op op, Path path, std::string message, int times, ErrorKind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{op, std::move(path), std::move(message), times, kind});
}

void FaultEnv::clearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

std::vector<Millis> FaultEnv::pauses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pauses_;
}

std::vector<std::string> FaultEnv::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FaultEnv::callsOf(std::string_view verb) const {
  const std::string prefix = std::string(verb) + " ";
  std::vector<std::string> out;
  // calls() returns a copy, so the loop needs no lock. The space in the prefix keeps "sync" from
  // also matching "syncdir /d".
  for (const std::string& line : calls()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::vector<Path> FaultEnv::setModeCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return setModePaths_;
}

int FaultEnv::count(Op op, const Path& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Counted& c : counted_) {
    if (c.op == op && (path.empty() || c.path == path)) ++n;
  }
  return n;
}

int FaultEnv::extraCloses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return extraCloses_;
}

// The open count alone is not enough: a dropped file lowers it as well, so the log is searched for
// "drop" lines.
bool FaultEnv::everyFileClosedOnce() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (openFiles_ != 0 || extraCloses_ != 0) return false;
  for (const std::string& line : calls_) {
    if (line.starts_with("drop ")) return false;
  }
  return true;
}

uint64_t FaultEnv::bytesRead(const Path& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bytesRead_.find(path);
  return it == bytesRead_.end() ? 0 : it->second;
}

int FaultEnv::openFiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openFiles_;
}

Error FaultEnv::check(Op op, const Path& path, const Path& other) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counting comes before the rules, so calls that are made to fail are included.
  counted_.push_back(Counted{op, path});
  if (!other.empty()) counted_.push_back(Counted{op, other});
  for (Rule& rule : rules_) {
    // Used-up rules stay in the list with 0 remaining and are skipped.
    if (rule.op != op || rule.remaining == 0) continue;
    if (!rule.path.empty() && !matches(rule.path, path) && !matches(rule.path, other)) continue;
    // With times = 2 the count goes 2, 1, 0 and the third call falls through to later rules; -1 is
    // never lowered. Only the first matching rule is charged, as the loop returns at once.
    if (rule.remaining > 0) --rule.remaining;
    return Error::make(rule.message, rule.kind);
  }
  return {};
}

void FaultEnv::record(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(line));
}

Result<std::unique_ptr<File>> FaultEnv::open(const Path& path, OpenMode mode) {
  record("open " + path + " " + modeName(mode));
  if (Error err = check(Op::kOpen, path)) return err;
  auto file = target().open(path, mode);
  if (!file.ok()) return file.error();
  {
    // Reached only after the target opened the file, so failed opens never raise the count that
    // close or destruction lowers.
    std::lock_guard<std::mutex> lock(mu_);
    ++openFiles_;
  }
  return std::unique_ptr<File>(new RecordingFile(*this, std::move(file).value(), path));
}

Error FaultEnv::rename(const Path& from, const Path& to) {
  record("rename " + from + " " + to);
  // Passing both names lets a rule on either the source or the destination match.
  if (Error err = check(Op::kRename, from, to)) return err;
  return target().rename(from, to);
}

Error FaultEnv::remove(const Path& path) {
  record("remove " + path);
  if (Error err = check(Op::kRemove, path)) return err;
  return target().remove(path);
}

Result<FileInfo> FaultEnv::stat(const Path& path) {
  // Not logged, but check() still counts it, so count(Op::kStat) sees it.
  if (Error err = check(Op::kStat, path)) return err;
  return target().stat(path);
}

Error FaultEnv::setMode(const Path& path, uint32_t mode) {
  record("setMode " + path + " " + octal(mode));
  {
    // The lock ends with this block because check() takes the same mutex next.
    std::lock_guard<std::mutex> lock(mu_);
    setModePaths_.push_back(path);
  }
  if (Error err = check(Op::kSetMode, path)) return err;
  return target().setMode(path, mode);
}

Error FaultEnv::touch(const Path& path) {
  record("touch " + path);
  if (Error err = check(Op::kTouch, path)) return err;
  return target().touch(path);
}

Error FaultEnv::makeDir(const Path& path) {
  record("mkdir " + path);
  if (Error err = check(Op::kMakeDir, path)) return err;
  return target().makeDir(path);
}

Result<std::vector<DirEntry>> FaultEnv::listDir(const Path& path) {
  if (Error err = check(Op::kListDir, path)) return err;
  return target().listDir(path);
}

Result<FileId> FaultEnv::fileId(const Path& path) {
  if (Error err = check(Op::kFileId, path)) return err;
  return target().fileId(path);
}

Result<std::unique_ptr<FileLock>> FaultEnv::lockFile(const Path& path, LockWait wait) {
  record("lock " + path);
  if (Error err = check(Op::kLock, path)) return err;
  return target().lockFile(path, wait);
}

Error FaultEnv::syncDir(const Path& path) {
  record("syncdir " + path);
  if (Error err = check(Op::kSyncDir, path)) return err;
  return target().syncDir(path);
}

std::vector<Path> FaultEnv::createdNew() const {
  std::vector<Path> out;
  for (const std::string& line : callsOf("open")) {
    // Cuts the four characters of " new": "/d/a new" gives "/d/a".
    if (line.ends_with(" new")) out.push_back(line.substr(0, line.size() - 4));
  }
  return out;
}

void FaultEnv::sleepFor(Millis pause) {
  // Must come before the lock below, since record() locks the same mutex.
  record("sleep " + std::to_string(pause.count()));
  std::lock_guard<std::mutex> lock(mu_);
  pauses_.push_back(pause);
}

}  // namespace norv::testkit
