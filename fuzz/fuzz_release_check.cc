// Checks release folders made from arbitrary bytes, as `norv-publish verify` reads them.
//
// The input lists the files of the folder, each introduced by a header line; a file's bytes run
// up to the line feed before the next header line, or to the end of the input:
//   --- <name>           the file <name> at the top of the folder
//   --- signed <name>    the same, and beside it its signature made with the fuzz key, named as
//                        the publisher names it ("manifest-1.0.json" -> "manifest-1.0.sig")
//   --- chunk            a chunk, stored under chunks/ by the digest of its bytes
//   --- chunk <name>     a chunk stored under the name given (chunks/<first two characters>/<name>),
//                        whatever its bytes
//   --- only <version>   checks only that release (no bytes of its own)
// A name is letters, digits and ". - _ +", not beginning with '.'; a header with any other name,
// and bytes before the first header, are skipped. A later file of the same name replaces the
// earlier one. Each input gets a fresh folder, removed afterwards.
//
// With NORV_FUZZ_DEBUG set, each input's result is printed: the counts and every problem.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/env.h"
#include "common/sha256.h"
#include "fuzz_key.h"
#include "publish/release_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "--- ";

// Where the scratch folder goes: TMPDIR when set, else /dev/shm, whose memory-backed folder
// makes and removes the files of each input several times faster than a disk, else /tmp.
fs::path scratchParent() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// A private folder for this process, removed when it exits normally.
class ScratchRoot {
 public:
  ScratchRoot() {
    std::string base = (scratchParent() / "norv-fuzz-release-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) std::abort();
    path_ = base;
  }
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Writes `bytes` to `path`, making its folders. A file the input's own names make impossible (a
// chunk when a file named "chunks" exists) is left out.
void writeBytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string signatureName(std::string_view name) {
  constexpr std::string_view kJson = ".json";
  if (name.size() > kJson.size() && name.substr(name.size() - kJson.size()) == kJson) {
    name.remove_suffix(kJson.size());
  }
  return std::string(name) + ".sig";
}

// Writes the files that `input` describes into `dir`; returns the version of an "only" header,
// or an empty text.
std::string buildFolder(std::string_view input, const fs::path& dir) {
  constexpr std::string_view kNextHeader = "\n--- ";
  std::string only;
  size_t pos = input.substr(0, kHeader.size()) == kHeader ? 0 : input.find(kNextHeader);
  if (pos != 0 && pos != std::string_view::npos) ++pos;
  while (pos != std::string_view::npos) {
    // input[pos] begins a header line.
    const size_t lineEnd = input.find('\n', pos);
    const size_t nameAt = pos + kHeader.size();
    const std::string_view header =
        input.substr(nameAt, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - nameAt);
    const size_t start = lineEnd == std::string_view::npos ? input.size() : lineEnd + 1;
    // A header right after this one shares its line feed: the file is then empty.
    const size_t cut = lineEnd == std::string_view::npos ? std::string_view::npos : input.find(kNextHeader, lineEnd);
    const std::string_view bytes =
        cut == std::string_view::npos ? input.substr(start) : input.substr(start, cut > start ? cut - start : 0);
    pos = cut == std::string_view::npos ? cut : cut + 1;

    if (header == "chunk") {
      const std::string digest = norv::sha256Hex(bytes);
      writeBytes(dir / "chunks" / digest.substr(0, 2) / digest, bytes);
    } else if (header.substr(0, 6) == "chunk " && header.size() >= 8 && isPlainName(header.substr(6))) {
      const std::string_view name = header.substr(6);
      writeBytes(dir / "chunks" / name.substr(0, 2) / name, bytes);
    } else if (header.substr(0, 5) == "only ") {
      only = std::string(header.substr(5));
    } else if (header.substr(0, 7) == "signed " && isPlainName(header.substr(7))) {
      const std::string_view name = header.substr(7);
      writeBytes(dir / name, bytes);
      writeBytes(dir / signatureName(name), norv::fuzzing::signText(bytes) + "\n");
    } else if (isPlainName(header)) {
      writeBytes(dir / header, bytes);
    }
  }
  return only;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchRoot root;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path dir = root.path() / "release";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec || !fs::create_directory(dir, ec) || ec) std::abort();

  const std::string only = buildFolder(input, dir);
  const norv::publish::CheckResult result =
      norv::publish::checkReleaseFolder(norv::defaultEnv(), dir.string(), norv::fuzzing::fuzzPubKeyRaw(), only, 1);

  if (std::getenv("NORV_FUZZ_DEBUG") != nullptr) {
    std::fprintf(stderr, "checked: %zu manifests, %zu chunks, %zu files\n", result.manifests, result.chunks,
                 result.files);
    for (const std::string& problem : result.problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
  }
  // Every problem says something, and a folder without problems had a manifest to check.
  for (const std::string& problem : result.problems) {
    if (problem.empty()) std::abort();
  }
  if (result.problems.empty() && result.manifests == 0) std::abort();

  fs::remove_all(dir, ec);
  return 0;
}
