/*
 * Damages a healthy two-release folder in one way per test and compares the whole list of problems
 * that the check returns. The fixture publishes 1.0.0 and 1.0.1 and keeps the one file entry that
 * differs between them, which later tests break or copy into manifests of their own. Comparing
 * full lists pins the wording and the order, and also shows that one fault does not raise further
 * messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "publish/release_check.h"
#include "publish/release_fixture_test.h"
#include "release/record_writer.h"
#include "release/records.h"
#include "release/sign.h"

namespace norv::publish {
namespace {

class Doctor : public Release {
 protected:
  void SetUp() override {
    Release::SetUp();
    ASSERT_TRUE(publish("1.0.0").ok());
    game_.write("data/small.txt", "hello again");
    ASSERT_TRUE(publish("1.0.1").ok());
    auto manifest = parseManifest(out_.read("manifest-1.0.1.json"));
    ASSERT_TRUE(manifest.ok());
    // The index depends on the order of entries in the manifest; the path check below stops the
    // tests if that order changes.
    small_ = manifest->Files[3];
    ASSERT_EQ(small_.Path, "data/small.txt");
  }
  // Builds the name by hand: a digest starting "ab12" lies at "chunks/ab/ab12...".
  std::string chunkPath(const std::string& digest) const { return "chunks/" + digest.substr(0, 2) + "/" + digest; }
  // The entry as 1.0.1 lists it, with the content "hello again" (11 bytes). 1.0.0 has other
  // content there and does not use this chunk.
  FileEntry small_;
};

TEST_F(Doctor, HealthyFolderHasNoProblems) {
  const CheckResult result = checkReleaseFolder(defaultEnv(), out_.path(), key_.publicRaw, "", 2);
  EXPECT_EQ(result.problems, std::vector<std::string>{});
  EXPECT_EQ(result.manifests, 3u);  // two releases and the fallback
  EXPECT_EQ(result.files, 6u);      // five entries of 1.0.0, plus the changed one of 1.0.1
}

TEST_F(Doctor, NamesTheLeftoversOfAStoppedPublisher) {
  // Today's temporary names, and those that publishers before wrote.
  const std::vector<std::string> leftovers = {".manifest-1.1.sig.4242.3.tmp", "chunks/ab/.abcdef.4242.0.tmp",
                                              "chunks/ab/abcdef.0badc0de.part", "manifest-1.1.json.cafebabe.part"};
  for (const std::string& name : leftovers) out_.write(name, "half");
  // These two look similar but do not have the form of a publisher's temporary name, so they must
  // be neither reported nor removed by the next release.
  out_.write(".hidden-but-not-ours.tmp", "kept");
  out_.write("notes.part", "kept");
  std::vector<std::string> want;
  for (const std::string& name : leftovers) {
    want.push_back((out_ / name) + ": temporary file of a stopped norv-publish (the next release removes it)");
  }
  // The check gives leftovers in sorted order, so the expected lines are sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(check(), want);
  ASSERT_TRUE(publish("1.0.2").ok());
  EXPECT_EQ(check(), std::vector<std::string>{});
  EXPECT_TRUE(out_.exists(".hidden-but-not-ours.tmp"));
  EXPECT_TRUE(out_.exists("notes.part"));
}

TEST_F(Doctor, FindsAMissingChunk) {
  const std::string digest = small_.Chunks[0].SHA256;
  fs::remove(out_ / chunkPath(digest));
  // One line only: the fallback manifest shares the entry with 1.0.1, and a file with a missing
  // chunk gets no join message of its own.
  EXPECT_EQ(check(), std::vector<std::string>{"chunk " + digest + ": missing (" + (out_ / chunkPath(digest)) + ")"});
  // The older release does not use it.
  EXPECT_EQ(check("1.0.0"), std::vector<std::string>{});
}

TEST_F(Doctor, FindsACorruptedChunk) {
  const std::string digest = small_.Chunks[0].SHA256;
  // The same length as "hello again", so only the digest can show the change.
  out_.write(chunkPath(digest), "hello agaiN");
  EXPECT_EQ(check(), std::vector<std::string>{"chunk " + digest + ": content has digest " + sha256Hex("hello agaiN") +
                                              " (" + (out_ / chunkPath(digest)) + ")"});
}

TEST_F(Doctor, FindsAChangedManifestByte) {
  std::string bytes = out_.read("manifest-1.0.0.json");
  // Changes one letter inside a string, so the manifest still parses and the signature is the only
  // thing that fails.
  bytes[bytes.find("\"norv\"") + 1] = 'N';
  out_.write("manifest-1.0.0.json", bytes);
  EXPECT_EQ(check(), std::vector<std::string>{
                         "manifest-1.0.0.sig: signature does not verify manifest-1.0.0.json with this public key"});
}

TEST_F(Doctor, FindsAWrongKeyAndABrokenSignatureFile) {
  TestKey other;
  // Limited to one version; otherwise each manifest, the fallback included, would add its own
  // signature line.
  const CheckResult result = checkReleaseFolder(defaultEnv(), out_.path(), other.publicRaw, "1.0.1", 1);
  EXPECT_EQ(result.problems,
            std::vector<std::string>{
                "manifest-1.0.1.sig: signature does not verify manifest-1.0.1.json with this public key"});

  out_.write("manifest.sig", "not*base64");
  // The position counts from 0: 'n', 'o' and 't' are good and '*' is byte 3. The manifest itself
  // still parses, so nothing else is reported.
  EXPECT_EQ(check(),
            std::vector<std::string>{"manifest.sig: not a base64 signature: illegal base64 data at input byte 3"});
}

TEST_F(Doctor, FindsIndexProblems) {
  fs::remove(out_ / "manifest-1.0.1.json");
  out_.write("index.json", R"({"latest": "1.0.1", "releases": [{"version": "1.0.0", "manifest": "m.json"}]})");
  // 1.0.0 is still checked under its expected name and is in order. 1.0.1 is checked only because
  // it is the latest, which is how its missing manifest comes to light.
  EXPECT_EQ(check(),
            (std::vector<std::string>{
                "index.json: latest release 1.0.1 is not among its releases",
                "index.json: release 1.0.0 names manifest \"m.json\", expected manifest-1.0.0.json",
                "manifest-1.0.1.json: open " + (out_ / "manifest-1.0.1.json") + ": no such file or directory"}));

  out_.write("index.json", "{\"latest\": 1}");
  // A single problem, since a version asked for by name is checked even without a readable index.
  EXPECT_EQ(check("1.0.0").size(), 1u);
  EXPECT_TRUE(check("1.0.0")[0].starts_with("index.json: does not read as a release index: ")) << check("1.0.0")[0];
}

TEST_F(Doctor, FindsFilesWhoseChunksDoNotJoinAndPathsTheUpdaterRefuses) {
  Manifest m;
  m.Version = "9";
  // The three entries share one good chunk, so each fault lies in the entry and not in the stored
  // data.
  FileEntry wrong = small_;
  wrong.SHA256 = sha256Hex("something else");
  FileEntry shortSize = small_;
  shortSize.Path = "short.txt";
  shortSize.Size = 3;
  FileEntry escape = small_;
  escape.Path = "../escape.txt";
  m.Files = {wrong, shortSize, escape};
  const std::string bytes = manifestJson(m);
  out_.write("manifest-9.json", bytes);
  // Signed with the right key, so that no signature problem joins the expected ones.
  out_.write("manifest-9.sig", encodeBase64(signEd25519(key_.seed, bytes).value()));
  // Index and path problems come while manifests are read, joins only afterwards. "short.txt"
  // passes the digest comparison and fails on 11 bytes against 3; the escaping entry equals the
  // original in content, so only its path is reported.
  EXPECT_EQ(check("9"),
            (std::vector<std::string>{"index.json: does not list release 9",
                                      "manifest-9.json: bad game path \"../escape.txt\": '..' element",
                                      "manifest-9.json: file data/small.txt: its chunks join to digest " +
                                          small_.SHA256.str() + ", listed " + wrong.SHA256.str(),
                                      "manifest-9.json: file short.txt: its chunks join to 11 bytes, listed 3"}));
}

TEST_F(Doctor, FindsNamesThatWindowsCannotHold) {
  Manifest m;
  m.Version = "9";
  for (const char* path :
       {"Maps/\xC3\x84.pak", "maps/\xC3\xA4.pak", "con.txt", "what?.txt", "x", "X/y", "ok/a", "OK/b"}) {
    FileEntry f = small_;
    f.Path = path;
    m.Files.push_back(f);
  }
  const std::string bytes = manifestJson(m);
  out_.write("manifest-9.json", bytes);
  out_.write("manifest-9.sig", encodeBase64(signEd25519(key_.seed, bytes).value()));
  EXPECT_EQ(check("9"),
            (std::vector<std::string>{
                "index.json: does not list release 9",
                "manifest-9.json: bad game path \"con.txt\": \"con.txt\" is a Windows device name",
                "manifest-9.json: bad game path \"what?.txt\": contains '?'",
                "manifest-9.json: \"Maps/\xC3\x84.pak\" and \"maps/\xC3\xA4.pak\" differ only in letter case: one "
                "file on Windows",
                "manifest-9.json: \"x\" is a file, but \"X/y\" needs a folder \"X\" in its place"}));
}

}  // namespace
}  // namespace norv::publish
