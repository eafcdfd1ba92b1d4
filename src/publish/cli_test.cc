/*
 * Drives the command line inside the test process: publishMain gets a word list and two string
 * streams, and the tests compare exit status and printed text, mostly to the last character. The
 * S3Location tests stand apart and call parseS3Location and percentEncode directly. The longer
 * tests build a game folder in a temporary directory, create a key there, then publish and check
 * releases, so their steps depend on the files that earlier steps left. Rewording a compared
 * message means changing the expected text here too.
 */
#include "publish/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "common/sha256.h"
#include "publish/curl_session.h"
#include "publish/s3.h"
#include "release/records.h"
#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

// `out` and `err` are kept apart because the tests also check which stream a text went to.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Passes false for `terminal`, so no progress bar gets into `out` and it can be compared as a
// whole.
CliRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = publishMain(args, out, err, false);
  return {status, out.str(), err.str()};
}

TEST(PublishCli, BadArgumentsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Once all three chunk sizes are read, the message repeats them in bytes: 1M:256K:4M comes back
  // as 1048576:262144:4194304 and fails because MIN is above AVG, while 100K is 102400, which lies
  // between 65536 and 131072 and so is no power of two. 64K:256K has only two parts and is quoted
  // as typed. `--out a --out=b` counts as given twice, since both spellings set the same option.
  const Case cases[] = {
      {{}, "no command given"},
      {{"publish"}, "unknown command publish"},
      {{"keygen"}, "keygen needs --out KEYFILE"},
      {{"keygen", "--out"}, "option --out needs a value"},
      {{"keygen", "--out", "a", "--out=b"}, "option --out given twice"},
      {{"keygen", "--out", "a", "extra"}, "unexpected argument extra"},
      {{"release", "--key", "k", "--version", "1", "--from", "g"}, "release needs --to"},
      {{"release", "--key", "k", "--version", "1", "--from", "g", "--to", "r", "--force"}, "unknown option --force"},
      {{"release", "--key", "k", "--version", "1", "--from", "g", "--to", "r", "--self-version", "2"},
       "--self-version needs --self"},
      {{"verify", "dir"}, "verify needs --pubkey KEY"},
      {{"verify", "--pubkey", "x"}, "verify needs one RELEASEDIR or URL"},
      {{"verify", "--pubkey", "x", "d", "--deep", "--deep"}, "option --deep given twice"},
      {{"release", "--key", "k", "--version", "1", "--from", "g", "--to", "r", "--chunk-size", "64K:256K"},
       "bad chunk sizes \"64K:256K\": expected MIN:AVG:MAX, e.g. 64K:256K:1M"},
      {{"release", "--key", "k", "--version", "1", "--from", "g", "--to", "r", "--chunk-size", "1M:256K:4M"},
       "bad chunk sizes 1048576:262144:4194304: need 0 < MIN <= AVG <= MAX <= 64M"},
      {{"release", "--key", "k", "--version", "1", "--from", "g", "--to", "r", "--chunk-size", "16K:100K:1M"},
       "bad chunk sizes 16384:102400:1048576: AVG is a power of two"},
      {{"push", "dir"}, "push needs RELEASEDIR and s3://BUCKET[/PREFIX]"},
      {{"push", "dir", "https://bucket/x"}, "not an s3:// location: https://bucket/x"},
      {{"push", "dir", "s3://Bad_Bucket"}, "bad bucket name in s3://Bad_Bucket"},
      {{"push", "dir", "s3://bucket//x"}, "bad prefix in s3://bucket//x"},
      {{"push", "dir", "s3://bucket", "--connections", "0"}, "--connections takes a number from 1 to 64"},
      {{"push", "dir", "s3://bucket", "--connections", "4x"}, "--connections takes a number from 1 to 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "norv-publish: " + c.message + "\n" + usageText());
  }
}

TEST(S3Location, BucketAndPrefix) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* prefix;
  };
  // A slash at the end is dropped from the prefix, so the first two locations come out the same.
  const Case cases[] = {
      {"s3://releases", "releases", ""},
      {"s3://releases/", "releases", ""},
      {"s3://my.bucket-1/game/live/", "my.bucket-1", "game/live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto location = parseS3Location(c.url);
    ASSERT_TRUE(location.ok()) << location.error().message();
    EXPECT_EQ(location->bucket, c.bucket);
    EXPECT_EQ(location->prefix, c.prefix);
  }
  // Refused in turn: a bucket name of two characters (S3 wants at least three), capitals, no
  // bucket, a single slash after the scheme, and an underscore.
  for (const char* bad : {"s3://ab", "s3://UPPER", "s3://", "s3:/x/y", "s3://b_b/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseS3Location(bad).ok());
  }
}

// With true, '/' stays as the separator inside an object name; with false it becomes %2F. '+' is
// 2B in hex and a space is 20, while '~' is unreserved and stays.
TEST(S3Location, NamesArePercentEncodedAsTheyAreSigned) {
  EXPECT_EQ(percentEncode("chunks/ab/ab12", true), "chunks/ab/ab12");
  EXPECT_EQ(percentEncode("manifest-1.0+b 2~x.json", true), "manifest-1.0%2Bb%202~x.json");
  EXPECT_EQ(percentEncode("a/b", false), "a%2Fb");
}

// Unsets both variables for the whole test process, so credentials in the developer's environment
// cannot change the result. The arguments themselves are fine, hence status 1 and no usage text.
TEST(PublishCli, PushNeedsCredentialsAndNamesTheMissingOnes) {
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  const CliRun r = run({"push", "dir", "s3://bucket"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "norv-publish: no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY\n");
}

TEST(PublishCli, KeygenReleaseVerifyRoundTrip) {
  testkit::TempDir dir;
  dir.write("game/a.txt", "alpha");
  dir.write("game/sub/b.bin", std::string(1000, 'b'));

  const CliRun keygen = run({"keygen", "--out", dir / "release.key"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The key text has 44 characters, the length of 32 bytes in Base64, and a line feed follows it.
  ASSERT_EQ(keygen.out.size(), 45u);
  const std::string pub = keygen.out.substr(0, 44);
  EXPECT_EQ(keygen.err, "Private key written to " + (dir / "release.key") +
                            " (mode 0600; keep it secret). Build the updater with -DNORV_PUBKEY=" + pub + "\n");
  // The refusal matters to the rest of the test: the releases below are signed with this key file
  // and verified against `pub`.
  EXPECT_EQ(run({"keygen", "--out", dir / "release.key"}).err,
            "norv-publish: key file " + (dir / "release.key") + " exists; refusing to overwrite it\n");

  // Index 4 is the version, which the second release replaces.
  const std::vector<std::string> release = {
      "release",    "--key", dir / "release.key", "--version",        "1.0.0",    "--from",
      dir / "game", "--to",  dir / "www",         "--created-at=now", "--app-id", "demo"};
  const CliRun first = run(release);
  ASSERT_EQ(first.status, 0) << first.err;
  // 5 bytes of "alpha" and 1000 of b.bin make 1005; each file is small enough to be one chunk.
  EXPECT_EQ(first.out, "Published 1.0.0 to " + (dir / "www") +
                           "\n"
                           "Files: 2, 1005 bytes (1005 B)\n"
                           "Chunks: 2 written (1005 B), 0 reused\n"
                           "Update download: no previous release; a new client fetches what it lacks\n");
  const CliRun again = run(release);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "norv-publish: version 1.0.0 already exists in " + (dir / "www/index.json") + "\n");

  // Only a.txt changes, so its 7 bytes are the one new chunk and b.bin's chunk is reused.
  dir.write("game/a.txt", "alpha 2");
  std::vector<std::string> second = release;
  second[4] = "1.0.1";
  const CliRun next = run(second);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Chunks: 1 written (7 B), 1 reused\n"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("Update download from 1.0.0: 7 bytes (7 B) in 1 chunks; 7 bytes (7 B) with 1.0.0's "
                          "chunks already cached\n"),
            std::string::npos)
      << next.out;

  const CliRun ok = run({"verify", "--pubkey", pub, dir / "www"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  // The three chunks are "alpha", "alpha 2" and the 1000 letters b that both releases share.
  EXPECT_EQ(ok.out, "OK: 3 manifests, 3 files, 3 chunks checked\n");
  // The key may also come from a file holding its text.
  dir.write("pub.txt", pub + "\n");
  EXPECT_EQ(run({"verify", "--pubkey", dir / "pub.txt", "--version", "1.0.0", dir / "www"}).status, 0);

  // Must come after the successful checks, as the signature stays spoiled. Problems found in a
  // release are listed on `out`, whereas the unusable key below is an error on `err`; both give
  // status 1.
  dir.write("www/manifest-1.0.0.sig", "AAAA");
  const CliRun bad = run({"verify", "--pubkey", pub, dir / "www"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "manifest-1.0.0.sig: signature does not verify manifest-1.0.0.json with this public key\n"
            "1 problem found\n");

  // "AAAA" is well-formed Base64 for three bytes, so it is the length that gets refused.
  const CliRun badKey = run({"verify", "--pubkey", "AAAA", dir / "www"});
  EXPECT_EQ(badKey.status, 1);
  EXPECT_EQ(badKey.err, "norv-publish: --pubkey: bad pubkey length: 3\n");
}

TEST(PublishCli, ReleaseNamesTheChunksItRepaired) {
  testkit::TempDir dir;
  dir.write("game/a.txt", "alpha");
  dir.write("game/b.txt", "bravo");
  ASSERT_EQ(run({"keygen", "--out", dir / "k"}).status, 0);
  auto release = [&](const std::string& version) {
    return run({"release", "--key", dir / "k", "--version", version, "--from", dir / "game", "--to", dir / "www"});
  };
  ASSERT_EQ(release("1").status, 0);
  const std::string digest = sha256Hex("alpha");
  // A chunk is stored under the SHA-256 of its content, in a folder named after the first two hex
  // digits. The five-byte file is a single chunk, so the hash of the file is also the chunk's
  // name.
  const std::string chunk = "www/chunks/" + digest.substr(0, 2) + "/" + digest;
  // As long as the right content, so comparing sizes would not reveal the damage.
  dir.write(chunk, "alphA");

  const CliRun second = release("2");
  ASSERT_EQ(second.status, 0) << second.err;
  // The chunk of b.txt is the one reused and that of a.txt the one repaired, which counts as
  // neither written nor reused. The game folder is the same in both versions, so the update is 0
  // bytes.
  EXPECT_EQ(second.out, "Repaired chunk " + (dir / chunk) +
                            ": its content did not match its name; rewritten\n"
                            "Published 2 to " +
                            (dir / "www") +
                            "\n"
                            "Files: 2, 10 bytes (10 B)\n"
                            "Chunks: 0 written (0 B), 1 reused, 1 repaired\n"
                            "Update download from 1: 0 bytes (0 B) in 0 chunks; 0 bytes (0 B) with 1's chunks "
                            "already cached\n");
  EXPECT_EQ(dir.read(chunk), "alpha");
}

}  // namespace
}  // namespace norv::publish
