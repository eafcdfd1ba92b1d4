#include "placement/copy_record.h"

#include <charconv>
#include <map>
#include <optional>
#include <string_view>

namespace norv {

namespace {

// One note a line, written whole:
//   "P <length> <path>\n"                   the file is about to be created under this name;
//   "C <device> <index> <length> <path>\n"  it was created and has this identity;
//   "X <length> <path>\n"                   the name was taken: the file there is not ours.
// The length lets a path hold any byte; a note cut short by a kill is recognised and ends the
// reading.
constexpr char kCreating = 'P';
constexpr char kCreated = 'C';
constexpr char kTaken = 'X';

bool readNumber(std::string_view& text, uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return true;
}

// What the record says of one path, after all its notes.
struct Fate {
  bool taken = false;
  std::optional<FileId> id;
};

// The paths of the whole notes of `text`, in the order of their first note.
std::vector<std::pair<Path, Fate>> readRecord(std::string_view text) {
  std::map<Path, size_t> seen;
  std::vector<std::pair<Path, Fate>> out;
  while (text.size() >= 2 && text[1] == ' ') {
    const char what = text[0];
    std::string_view rest = text.substr(2);
    FileId id;
    uint64_t length = 0;
    if (what == kCreated && (!readNumber(rest, id.device) || !readNumber(rest, id.index))) break;
    if ((what != kCreating && what != kCreated && what != kTaken) || !readNumber(rest, length)) break;
    if (rest.size() < length + 1 || rest[length] != '\n') break;
    Path path(rest.substr(0, length));
    text = rest.substr(length + 1);
    auto [it, fresh] = seen.emplace(path, out.size());
    if (fresh) out.emplace_back(std::move(path), Fate{});
    Fate& fate = out[it->second].second;
    if (what == kTaken) fate.taken = true;
    if (what == kCreated) fate.id = id;
  }
  return out;
}

}  // namespace

CopyRecord::CopyRecord(Env& env, Path recordFile, MakeAbsolute absolute)
    : env_(env), recordFile_(std::move(recordFile)), absolute_(std::move(absolute)) {}

CopyRecord::~CopyRecord() {
  if (file_) (void)file_->close();
}

void CopyRecord::creating(const Path& path) { note(kCreating, nullptr, path); }

void CopyRecord::created(const Path& path) {
  auto id = env_.fileId(path);
  if (id.ok()) note(kCreated, &*id, path);
}

void CopyRecord::notCreated(const Path& path) { note(kTaken, nullptr, path); }

void CopyRecord::note(char what, const FileId* id, const Path& path) {
  Path where = path;
  if (absolute_) {
    if (auto full = absolute_(path); full.ok()) where = *full;
  }
  std::string line(1, what);
  line += ' ';
  if (id != nullptr) line += std::to_string(id->device) + " " + std::to_string(id->index) + " ";
  line += std::to_string(where.size()) + " " + where + "\n";
  std::lock_guard lock(mu_);
  if (!file_) {
    auto opened = env_.open(recordFile_, OpenMode::kAppend);
    if (!opened.ok()) return;
    file_ = std::move(opened).value();
  }
  (void)file_->write(line);
}

std::vector<Path> removeRecordedCopies(Env& env, const Path& recordFile, const std::function<bool(const Path&)>& keep) {
  auto text = readFile(env, recordFile);
  if (!text.ok()) return {};
  std::vector<Path> removed;
  for (const auto& [path, fate] : readRecord(*text)) {
    if (fate.taken) continue;
    // A copy was renamed into place or removed after a failure, unless its run was killed: then it
    // is still there, the very file that was made.
    if (fate.id) {
      auto id = env.fileId(path);
      if (!id.ok() || !(*id == *fate.id)) continue;
    } else {
      auto info = env.stat(path);
      if (!info.ok() || info->isDir) continue;
    }
    if (keep && keep(path)) continue;
    if (!env.remove(path)) removed.push_back(path);
  }
  (void)env.remove(recordFile);
  return removed;
}

}  // namespace norv
