#include "publish/game_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/quote.h"
#include "common/unicode.h"
#include "release/layout.h"
#include "release/names.h"

namespace norv::publish {
namespace {

namespace fs = std::filesystem;

// Characters that Windows does not allow in a name. ':' is refused by the updater's own rule,
// '\\' is a separator there, and control characters are refused separately.
constexpr std::string_view kWindowsForbidden = "<>\"|?*";

// NTFS holds names of at most this many UTF-16 code units.
constexpr size_t kMaxElementUnits = 255;

// The rules a Linux folder does not enforce but every player's file system needs, on top of the
// updater's (manifestPathProblem): text that is UTF-8, no character that Windows refuses in a
// name, and elements that NTFS can hold.
std::string windowsNameProblem(std::string_view path) {
  size_t units = 0;  // UTF-16 code units of the element read so far
  while (!path.empty()) {
    size_t width = 0;
    const char32_t c = decodeRune(path, &width);
    if (c == kReplacementChar && width == 1) return "not valid UTF-8";
    path.remove_prefix(width);
    if (c == '/') {
      units = 0;
      continue;
    }
    if (c == '\\') return "contains '\\'";
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("contains control character ") + code;
    }
    if (c < 0x80 && kWindowsForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("contains '") + static_cast<char>(c) + "'";
    }
    units += c >= 0x10000 ? 2 : 1;
    if (units > kMaxElementUnits) {
      return "an element is longer than " + std::to_string(kMaxElementUnits) +
             " UTF-16 code units, the most NTFS holds";
    }
  }
  return {};
}

std::string quotedList(const std::vector<std::string_view>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += i + 1 == texts.size() ? " and " : ", ";
    out += quoteString(texts[i]);
  }
  return out;
}

std::string errText(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  Error walk(const fs::path& dir, const std::string& prefix, std::vector<GameFile>& out) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return Error::make("read folder " + dir.string() + ": " + errText(ec));
    if (!active_.insert(real).second) {
      return Error::make("game folder: symlink loop at " + quoteString(prefix));
    }
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) return Error::make("read folder " + dir.string() + ": " + errText(ec));
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      fs::file_status st = entry.symlink_status(ec);
      if (ec) return Error::make("stat " + entry.path().string() + ": " + errText(ec));
      if (fs::is_symlink(st)) {
        const fs::path target = fs::canonical(entry.path(), ec);
        if (ec) return Error::make("game folder: symlink " + quoteString(rel) + ": " + errText(ec));
        if (!isWithin(target, rootReal_)) {
          return Error::make("game folder: symlink " + quoteString(rel) + " leads outside the folder");
        }
        st = fs::status(target, ec);
        if (ec) return Error::make("stat " + target.string() + ": " + errText(ec));
      }
      if (fs::is_directory(st)) {
        if (Error err = walk(entry.path(), rel, out)) return err;
      } else if (fs::is_regular_file(st)) {
        const uintmax_t size = fs::file_size(entry.path(), ec);
        if (ec) return Error::make("stat " + entry.path().string() + ": " + errText(ec));
        out.push_back({rel, entry.path().string(), static_cast<uint64_t>(size)});
      } else {
        return Error::make("game folder: " + quoteString(rel) + " is not a regular file or folder");
      }
    }
    active_.erase(real);
    return {};
  }

  Error start(std::vector<GameFile>& out) {
    std::error_code ec;
    rootReal_ = fs::canonical(root_, ec);
    if (ec) return Error::make("game folder " + root_.string() + ": " + errText(ec));
    if (!fs::is_directory(rootReal_, ec)) return Error::make("game folder " + root_.string() + ": not a folder");
    return walk(root_, "", out);
  }

 private:
  fs::path root_;
  fs::path rootReal_;
  std::set<fs::path> active_;  // real paths of the folders being walked, to catch link loops
};

}  // namespace

Error checkVersion(std::string_view version) {
  const std::string head = "bad version " + quoteString(version) + ": ";
  if (version.empty()) return Error::make(head + "empty");
  if (version == "." || version == "..") return Error::make(head + "not a file name");
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return Error::make(head + "only letters, digits, '.', '-', '_' and '+' are allowed");
  }
  return {};
}

Error checkGamePath(std::string_view path) {
  std::string problem = manifestPathProblem(path);
  if (problem.empty()) problem = windowsNameProblem(path);
  if (problem.empty()) return {};
  return Error::make("bad game path " + quoteString(path) + ": " + problem);
}

std::vector<std::string> findCaseCollisions(const std::vector<std::string>& paths) {
  // Paths are compared as the updater compares them (samePath): '\\' as '/', then simply folded.
  // A '/' is never part of a longer UTF-8 sequence and folds to itself, so the n-th '/' of a
  // folded path is the n-th '/' of its spelling.
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  std::unordered_map<std::string, size_t> groupOf;  // folded path -> index in `groups`
  std::vector<std::vector<size_t>> groups;          // indices of `paths`, first appearance first
  // Folded folder -> the first path below it and the length of that folder's spelling in it.
  std::unordered_map<std::string, std::pair<size_t, size_t>> folders;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string slashed = paths[i];
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    keys.push_back(simpleFold(slashed));
    const std::string& key = keys.back();
    auto [group, added] = groupOf.emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[group->second].push_back(i);
    for (size_t k = key.find('/'), s = slashed.find('/'); k != std::string::npos;
         k = key.find('/', k + 1), s = slashed.find('/', s + 1)) {
      folders.emplace(key.substr(0, k), std::pair(i, s));
    }
  }
  std::vector<std::string> out;
  for (const std::vector<size_t>& members : groups) {
    const std::string& first = paths[members.front()];
    if (members.size() > 1) {
      std::vector<std::string_view> spellings;
      for (size_t i : members) {
        if (std::find(spellings.begin(), spellings.end(), paths[i]) == spellings.end()) spellings.push_back(paths[i]);
      }
      if (spellings.size() == 1) {
        out.push_back(quoteString(first) + " is listed " + std::to_string(members.size()) + " times");
      } else {
        out.push_back(quotedList(spellings) + " differ only in letter case: one file on Windows");
      }
    }
    if (auto folder = folders.find(keys[members.front()]); folder != folders.end()) {
      const std::string& below = paths[folder->second.first];
      out.push_back(quoteString(first) + " is a file, but " + quoteString(below) + " needs a folder " +
                    quoteString(std::string_view(below).substr(0, folder->second.second)) + " in its place");
    }
  }
  return out;
}

Result<std::vector<GameFile>> listGameFiles(const Path& root) {
  std::vector<GameFile> files;
  Walker walker{fs::path(root)};
  if (Error err = walker.start(files)) return err;
  std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  // Every problem at once: an operator who renames one file per run would need a run per file.
  std::vector<std::string> problems;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const GameFile& f : files) {
    if (Error err = checkGamePath(f.path)) problems.push_back(err.message());
    paths.push_back(f.path);
  }
  for (std::string& collision : findCaseCollisions(paths)) problems.push_back(std::move(collision));
  if (problems.empty()) return files;
  if (problems.size() == 1) return Error::make(problems.front());
  std::string text = "game folder " + root + ": " + std::to_string(problems.size()) + " problems with file names:";
  for (const std::string& problem : problems) text += "\n  " + problem;
  return Error::make(text);
}

}  // namespace norv::publish
