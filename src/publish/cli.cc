/*
 * Turns the words of a norv-publish command line into one of four actions: making a key file,
 * writing a release, checking a release or pushing one to a bucket. publishMain picks the action
 * by the first word and tells parseArgs which options it knows; the action's run function then
 * checks the values, does the work through the other publish modules and prints the result. What
 * comes back is the exit status: 0 for success, 1 when the work failed or a check found problems,
 * 2 for a wrong command line. Results go to `out`, error messages to `err`.
 */
#include "publish/cli.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include <openssl/crypto.h>

#include "common/env.h"
#include "publish/keys.h"
#include "publish/progress.h"
#include "publish/push.h"
#include "publish/release_check.h"
#include "publish/release_writer.h"
#include "release/verify.h"

namespace norv::publish {
namespace {

// Parsed words: options by name ("--key"; a flag has an empty value) and the words that are not
// options, in order.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Accepts "--name value" and "--name=value" for the names in `known`, and "--name" alone for the
// names in `flags`; anything else, a missing value or a repeated option is a usage error, returned
// as its message.
std::optional<std::string> parseArgs(const std::vector<std::string>& words, size_t first,
                                     const std::vector<std::string>& known, Args& out,
                                     const std::vector<std::string>& flags = {}) {
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A word with a single dash, such as "-x", is positional too and is left to the command to
    // refuse.
    if (!w.starts_with("--")) {
      out.positional.push_back(w);
      continue;
    }
    // Flags match only as a whole word. "--deep=1" passes this test by, is split below into
    // "--deep" and "1", and ends as an unknown option because flags are not in `known`.
    if (std::find(flags.begin(), flags.end(), w) != flags.end()) {
      if (!out.options.emplace(w, "").second) return "option " + w + " given twice";
      continue;
    }
    std::string name = w;
    std::optional<std::string> value;
    // Only the first "=" splits, so "--app-id=a=b" gives the value "a=b". "--out=" gives an empty
    // value, which still counts as given and does not take the next word.
    if (const size_t eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) return "unknown option " + name;
    if (!value) {
      if (i + 1 >= words.size()) return "option " + name + " needs a value";
      // The next word is the value whatever it looks like, even if it starts with "--"; moving `i`
      // on keeps it from being read again as an option or a positional word.
      value = words[++i];
    }
    // emplace leaves an existing entry alone and returns false, which is how a repetition is
    // noticed.
    if (!out.options.emplace(name, *value).second) return "option " + name + " given twice";
  }
  return std::nullopt;
}

// Returns the exit status, so that callers can report and leave in one statement; failure() below
// does the same with 1 and without the usage text.
int usageError(std::ostream& err, const std::string& message) {
  err << "norv-publish: " << message << "\n" << usageText();
  return 2;
}

int failure(std::ostream& err, const Error& error) {
  err << "norv-publish: " << error.message() << "\n";
  return 1;
}

int runKeygen(const Args& args, std::ostream& out, std::ostream& err) {
  if (!args.positional.empty()) return usageError(err, "unexpected argument " + args.positional.front());
  auto it = args.options.find("--out");
  if (it == args.options.end() || it->second.empty()) return usageError(err, "keygen needs --out KEYFILE");
  auto publicKey = createKeyFile(it->second);
  if (!publicKey.ok()) return failure(err, publicKey.error());
  // The key stands alone on `out`, so a script can capture it; the advice for a person goes to
  // `err`.
  out << *publicKey << "\n" << std::flush;
  err << "Private key written to " << it->second
      << " (mode 0600; keep it secret). Build the updater with -DNORV_PUBKEY=" << *publicKey << "\n";
  return 0;
}

int runRelease(const Args& args, std::ostream& out, std::ostream& err, bool terminal) {
  if (!args.positional.empty()) return usageError(err, "unexpected argument " + args.positional.front());
  for (const char* required : {"--key", "--version", "--from", "--to"}) {
    if (args.options.count(required) == 0) return usageError(err, std::string("release needs ") + required);
  }
  // An option that is absent and one given with an empty value both come out as empty text here.
  auto get = [&](const std::string& name, std::string fallback = {}) {
    auto it = args.options.find(name);
    return it == args.options.end() ? fallback : it->second;
  };
  ReleaseOptions options;
  options.version = get("--version");
  options.gameDir = get("--from");
  options.releaseDir = get("--to");
  options.selfPath = get("--self");
  options.selfVersion = get("--self-version");
  options.appId = get("--app-id");
  options.createdAt = get("--created-at");
  if (!options.selfVersion.empty() && options.selfPath.empty()) {
    return usageError(err, "--self-version needs --self");
  }
  // Tested by presence, not by content: an empty --chunk-size goes to the parser instead of
  // quietly meaning the default sizes.
  if (args.has("--chunk-size")) {
    auto limits = parseChunkSizes(get("--chunk-size"));
    if (!limits.ok()) return usageError(err, limits.error().message());
    options.chunking = *limits;
  }

  // Read only after the options have been checked, so a usage error returns without the private
  // key ever being loaded.
  auto key = loadPrivateKey(get("--key"));
  if (!key.ok()) return failure(err, key.error());
  ReleaseProgress progress;
  // A placeholder that the block below overwrites. It is declared outside so that the outcome
  // outlives the progress bar, which must be gone before the report is written to the same stream.
  Result<ReleaseSummary> summary = Error();
  {
    std::optional<ProgressBar> bar;
    if (terminal) bar.emplace(out, progress.doneBytes, progress.totalBytes);
    summary = publishRelease(defaultEnv(), options, *key, &progress);
  }
  // Wiped before the outcome is looked at, so that a failed release clears the key from this
  // buffer as well. OPENSSL_cleanse is used because a plain memset of memory not read again may be
  // optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  if (!summary.ok()) return failure(err, summary.error());

  const ReleaseSummary& s = *summary;
  for (const Path& chunk : s.repairedChunks) {
    out << "Repaired chunk " << chunk << ": its content did not match its name; rewritten\n";
  }
  out << "Published " << options.version << " to " << options.releaseDir << "\n";
  out << "Files: " << s.files << ", " << s.totalBytes << " bytes (" << humanBytes(s.totalBytes) << ")\n";
  out << "Chunks: " << s.chunksWritten << " written (" << humanBytes(s.bytesWritten) << "), " << s.chunksReused
      << " reused";
  if (!s.repairedChunks.empty()) out << ", " << s.repairedChunks.size() << " repaired";
  out << "\n";
  if (s.previousVersion.empty()) {
    out << "Update download: no previous release; a new client fetches what it lacks\n";
  } else {
    out << "Update download from " << s.previousVersion << ": " << s.updateBytes << " bytes ("
        << humanBytes(s.updateBytes) << ") in " << s.updateChunks << " chunks; " << s.updateBytesCached << " bytes ("
        << humanBytes(s.updateBytesCached) << ") with " << s.previousVersion << "'s chunks already cached\n";
  }
  out << std::flush;
  return 0;
}

// Compares exact lower-case prefixes; any other text is taken as a folder path.
bool isWebAddress(const std::string& text) { return text.starts_with("https://") || text.starts_with("http://"); }

int runVerify(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 1) return usageError(err, "verify needs one RELEASEDIR or URL");
  auto it = args.options.find("--pubkey");
  if (it == args.options.end()) return usageError(err, "verify needs --pubkey KEY");
  // The key is its base64 text, or a file that holds it (as keygen printed it).
  std::string keyText = it->second;
  // The file is tried first, so a readable file of that name wins over the text itself. If reading
  // fails, the argument stays as it is and is parsed as the key.
  if (auto fromFile = readFile(defaultEnv(), keyText); fromFile.ok()) keyText = *fromFile;
  auto publicKey = parseEd25519PubRaw(keyText);
  if (!publicKey.ok()) return failure(err, Error::wrap("--pubkey", publicKey.error()));
  const auto version = args.options.find("--version");
  const std::string onlyVersion = version == args.options.end() ? "" : version->second;
  const std::string& where = args.positional.front();
  // A folder is always read whole; a server, chunk by chunk only with --deep.
  const CheckResult result =
      isWebAddress(where) ? checkRelease(*releaseAtURL(where), *publicKey, onlyVersion, args.has("--deep"))
                          : checkReleaseFolder(defaultEnv(), where, *publicKey, onlyVersion);
  // Problems are the result of the check, not a failure of the command, so they go to `out`; the
  // status is 1 all the same.
  for (const std::string& p : result.problems) out << p << "\n";
  if (!result.problems.empty()) {
    out << result.problems.size() << (result.problems.size() == 1 ? " problem" : " problems") << " found\n"
        << std::flush;
    return 1;
  }
  out << "OK: " << result.manifests << " manifests, " << result.files << " files, " << result.chunks
      << " chunks checked\n"
      << std::flush;
  return 0;
}

int runPush(const Args& args, std::ostream& out, std::ostream& err, bool terminal) {
  if (args.positional.size() != 2) return usageError(err, "push needs RELEASEDIR and s3://BUCKET[/PREFIX]");
  auto location = parseS3Location(args.positional[1]);
  if (!location.ok()) return usageError(err, location.error().message());
  PushOptions options;
  options.releaseDir = args.positional[0];
  options.to = *location;
  if (auto it = args.options.find("--connections"); it != args.options.end()) {
    const int n = std::atoi(it->second.c_str());
    // Converting the number back and comparing refuses text that atoi reads only in part or that
    // is written oddly: "8x" and "08" both give 8, whose text is "8".
    if (n < 1 || n > 64 || std::to_string(n) != it->second) {
      return usageError(err, "--connections takes a number from 1 to 64");
    }
    options.connections = static_cast<unsigned>(n);
  }
  auto it = args.options.find("--endpoint");
  // Comes after the checks of the arguments, so a bad --connections is reported as a usage error
  // before the environment is consulted. An empty endpoint stands for an option not given.
  auto access = S3Access::fromEnvironment(it == args.options.end() ? "" : it->second);
  if (!access.ok()) return failure(err, access.error());
  const S3Bucket bucket(*location, *access);

  PushProgress progress;
  // As in runRelease, the outcome is declared outside the block so that the bar ends before
  // anything else is printed.
  Result<PushSummary> summary = Error();
  {
    std::optional<ProgressBar> bar;
    if (terminal) bar.emplace(out, progress.doneBytes, progress.totalBytes);
    summary = pushRelease(defaultEnv(), options, bucket, &progress);
  }
  if (!summary.ok()) return failure(err, summary.error());
  const PushSummary& s = *summary;
  out << "Pushed " << s.latest << " to " << bucket.displayName("") << "\n";
  out << "Objects: " << s.uploaded << " uploaded (" << humanBytes(s.bytesUploaded) << "), " << s.skipped
      << " already there (" << humanBytes(s.bytesSkipped) << ")\n"
      << std::flush;
  return 0;
}

}  // namespace

// Printed to `out` when help is asked for and to `err` after a usage error. The options named here
// are kept in step by hand with the lists in publishMain.
std::string usageText() {
  return "usage:\n"
         "  norv-publish keygen --out KEYFILE\n"
         "  norv-publish release --key KEYFILE --version V --from GAMEDIR --to RELEASEDIR\n"
         "                       [--self PATH [--self-version V]] [--app-id ID] [--created-at TIME]\n"
         "                       [--chunk-size MIN:AVG:MAX]\n"
         "  norv-publish verify --pubkey KEY RELEASEDIR|URL [--version V] [--deep]\n"
         "  norv-publish push RELEASEDIR s3://BUCKET[/PREFIX] [--endpoint URL] [--connections N]\n";
}

// `args` starts with the command, without the program name, so the options are parsed from index
// 1. `terminal` decides whether release and push draw a progress bar on `out`.
int publishMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal) {
  if (args.empty()) return usageError(err, "no command given");
  const std::string& command = args.front();
  if (command == "-h" || command == "--help" || command == "help") {
    out << usageText();
    return 0;
  }
  Args parsed;
  std::optional<std::string> problem;
  if (command == "keygen") {
    problem = parseArgs(args, 1, {"--out"}, parsed);
    if (!problem) return runKeygen(parsed, out, err);
  } else if (command == "release") {
    problem = parseArgs(
        args, 1,
        {"--key", "--version", "--from", "--to", "--self", "--self-version", "--app-id", "--created-at", "--chunk-size"},
        parsed);
    if (!problem) return runRelease(parsed, out, err, terminal);
  } else if (command == "verify") {
    // --deep is passed as a flag so that it does not take the next word as its value: in "verify
    // --deep DIR", DIR stays positional.
    problem = parseArgs(args, 1, {"--pubkey", "--version"}, parsed, {"--deep"});
    if (!problem) return runVerify(parsed, out, err);
  } else if (command == "push") {
    problem = parseArgs(args, 1, {"--endpoint", "--connections"}, parsed);
    if (!problem) return runPush(parsed, out, err, terminal);
  } else {
    problem = "unknown command " + command;
  }
  // Each command returns from its own branch once its words parse, so `problem` is set whenever
  // this line is reached.
  return usageError(err, *problem);
}

}  // namespace norv::publish
