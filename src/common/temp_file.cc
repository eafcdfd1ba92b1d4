/*
 * Creates uniquely named files beside a target, replaces a target by renaming such a file onto it,
 * and recognises or removes the ones left behind. createTempBeside builds the name that
 * isTempNameOf takes apart, so both depend on the same suffix and token length. sweepTemps is
 * broader and goes by the suffix alone.
 */
#include "common/temp_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "common/path.h"

namespace norv {

namespace {

constexpr std::string_view kTempSuffix = ".part";
// Must match the %08x in nextToken, which also fills a buffer of this size plus the NUL.
constexpr size_t kTokenLength = 8;
constexpr int kCreateTries = 16;

// Tokens start at a random number in every process and count up, so that two processes (and two
// threads of one) rarely try the same name; the exclusive create settles the rare clash.
std::string nextToken() {
  static const uint32_t start = [] {
    std::random_device seed;
    return static_cast<uint32_t>(seed());
  }();
  static std::atomic<uint32_t> counter{0};
  char buf[kTokenLength + 1];
  // The unsigned sum wraps, so ffffffff is followed by 00000000, still eight digits.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(start + counter.fetch_add(1)));
  return buf;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Result<TempFile> createTempBeside(Env& env, const Path& target, TempFileNotes* notes) {
  Error last;
  for (int i = 0; i < kCreateTries; ++i) {
    Path path = target + "." + nextToken() + std::string(kTempSuffix);
    if (notes != nullptr) notes->creating(path);
    auto file = env.open(path, OpenMode::kCreateNew);
    if (file.ok()) {
      if (notes != nullptr) notes->created(path);
      return TempFile{std::move(path), std::move(file).value()};
    }
    if (notes != nullptr) notes->notCreated(path);
    last = file.error();
    // Only a name that is taken is worth another try; the folder's own problems are not.
    if (!env.stat(path).ok()) break;
  }
  return last;
}

bool isTempNameOf(std::string_view name, std::string_view targetName) {
  // The exact length comes first, as it keeps the index and substr below in range: for a.bin it is
  // 5 + 1 + 8 + 5 = 19.
  if (name.size() != targetName.size() + 1 + kTokenLength + kTempSuffix.size()) return false;
  if (!name.starts_with(targetName) || name[targetName.size()] != '.' || !name.ends_with(kTempSuffix)) {
    return false;
  }
  for (char c : name.substr(targetName.size() + 1, kTokenLength)) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool isTempName(std::string_view name) {
  const size_t tail = 1 + kTokenLength + kTempSuffix.size();
  // Strictly longer than the tail of 14, so the target's name is not empty.
  return name.size() > tail && isTempNameOf(name, name.substr(0, name.size() - tail));
}

Error replaceFileWith(Env& env, const Path& path, std::string_view data, bool flush) {
  auto temp = createTempBeside(env, path);
  if (!temp.ok()) return temp.error();
  File& file = *temp->file;
  Error err = file.write(data);
  if (!err && flush) err = file.sync();
  // Closed even after a failed write, before the rename or removal; the first error is the one
  // kept.
  if (Error closeErr = file.close(); !err) err = closeErr;
  if (!err) err = env.rename(temp->path, path);
  if (err) (void)env.remove(temp->path);
  return err;
}

void sweepTemps(Env& env, const Path& root) {
  auto entries = env.listDir(root);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    // Tested before isDir, so that a link to a folder is not entered.
    if (entry.isLink) continue;
    if (entry.isDir) {
      sweepTemps(env, joinPath(root, entry.name));
    } else if (entry.name.ends_with(kTempSuffix)) {
      (void)env.remove(joinPath(root, entry.name));
    }
  }
}

}  // namespace norv
