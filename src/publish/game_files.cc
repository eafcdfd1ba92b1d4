#include "publish/game_files.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/quote.h"

namespace norv::publish {
namespace {

namespace fs = std::filesystem;

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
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
      if (Error err = checkGamePath(rel)) return err;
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
  const std::string head = "bad game path " + quoteString(path) + ": ";
  if (path.empty()) return Error::make(head + "empty");
  if (path.front() == '/') return Error::make(head + "absolute");
  if (!validUtf8(path)) return Error::make(head + "not valid UTF-8");
  for (char c : path) {
    if (c == '\0') return Error::make(head + "contains NUL");
    if (c == ':') return Error::make(head + "contains ':'");
    if (c == '\\') return Error::make(head + "contains '\\'");
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == ".") return Error::make(head + "empty or '.' element");
    if (part == "..") return Error::make(head + "'..' element");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<std::vector<GameFile>> listGameFiles(const Path& root) {
  std::vector<GameFile> files;
  Walker walker{fs::path(root)};
  if (Error err = walker.start(files)) return err;
  std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace norv::publish
