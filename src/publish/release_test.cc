/*
 * Publishes small game folders for real and checks the result from the reader's side: records are
 * parsed or authenticated, chunks are hashed, and checkReleaseFolder must list no problems.
 * Several tests publish, change the game or release folder, then publish again and compare the
 * summary and the bytes on disk. A stopped run is imitated by publishing a version and putting the
 * earlier index.json back, since the index is written last. Some manifest entries are picked by
 * position, which relies on the sorted order of paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/sha256.h"
#include "publish/keys.h"
#include "publish/release_check.h"
#include "publish/release_fixture_test.h"
#include "publish/release_writer.h"
#include "release/chunking.h"
#include "release/record_writer.h"
#include "release/records.h"
#include "release/sign.h"
#include "release/verify.h"
#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

TEST_F(Release, WritesTheServerLayoutThatTheReaderAccepts) {
  ReleaseProgress progress;
  auto summary = publishRelease(defaultEnv(), options("1.0.0", out_.path()), key_.seed, &progress);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(progress.totalBytes.load(), summary->totalBytes);
  // Both counters end at the sum of the file sizes: 6291456 + 5 + 0 + 6 + 15 = 6291482 bytes.
  EXPECT_EQ(progress.doneBytes.load(), summary->totalBytes);
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(summary->totalBytes, 6 * kMiB + 5 + 6 + 15);
  EXPECT_EQ(summary->chunksReused, 0u);
  EXPECT_EQ(summary->chunksWritten, chunkFiles(out_.path()).size());
  EXPECT_EQ(summary->previousVersion, "");

  const std::string manifestBytes = out_.read("manifest-1.0.0.json");
  const std::string sigText = out_.read("manifest-1.0.0.sig");
  EXPECT_EQ(out_.read("manifest.json"), manifestBytes);
  EXPECT_EQ(out_.read("manifest.sig"), sigText);
  // An Ed25519 signature is 64 bytes, which base64 turns into 22 groups of four characters.
  EXPECT_EQ(sigText.size(), 89u);  // 88 characters of base64 and a line feed
  auto manifest = authenticateManifest(key_.publicText, sigText, manifestBytes);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->AppID, "norv");
  EXPECT_EQ(manifest->Version, "1.0.0");
  EXPECT_EQ(manifest->CreatedAt, "2025-01-02T03:04:05Z");
  EXPECT_FALSE(manifest->Self.has_value());
  std::vector<std::string> paths;
  for (const FileEntry& f : manifest->Files) paths.push_back(f.Path);
  // Paths sort by byte value: 'U' (0x55) before '_' (0x5F) before the lower-case letters. The
  // positions 2, 3 and 4 used below depend on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"Updater.exe", "_self/helper.dll", "data/big.pak", "data/small.txt",
                                             "empty.dat"}));
  const FileEntry& big = manifest->Files[2];
  EXPECT_EQ(big.SHA256, sha256Hex(game_.read("data/big.pak")));
  EXPECT_EQ(big.Size, static_cast<int64_t>(6 * kMiB));
  EXPECT_GE(big.Chunks.size(), 2u);
  std::string joined;
  // A chunk lies in a folder named by the first two hex digits of its digest. Joined in manifest
  // order, the chunks must give back the whole file.
  for (const Chunk& c : big.Chunks) {
    const std::string bytes = out_.read("chunks/" + c.SHA256.str().substr(0, 2) + "/" + c.SHA256.str());
    EXPECT_EQ(sha256Hex(bytes), c.SHA256);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), c.Size);
    joined += bytes;
  }
  EXPECT_EQ(joined, game_.read("data/big.pak"));
  // An empty file has no chunk to fetch, but its entry still carries the digest of zero bytes.
  EXPECT_TRUE(manifest->Files[4].Chunks.empty());
  EXPECT_EQ(manifest->Files[4].SHA256, sha256Hex(""));
  EXPECT_EQ(manifest->Files[3].Chunks.size(), 1u);

  EXPECT_EQ(out_.read("index.json"),
            "{\n"
            "  \"latest\": \"1.0.0\",\n"
            "  \"releases\": [\n"
            "    {\n"
            "      \"version\": \"1.0.0\",\n"
            "      \"manifest\": \"manifest-1.0.0.json\",\n"
            "      \"created_at\": \"2025-01-02T03:04:05Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Nothing but the layout: no temporary files left behind.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(out_.path())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  // '-' sorts before '.', so the versioned pair comes ahead of the fallback pair. The lock is
  // taken on the folder itself and adds no entry.
  EXPECT_EQ(top, (std::vector<std::string>{"chunks", "index.json", "manifest-1.0.0.json", "manifest-1.0.0.sig",
                                           "manifest.json", "manifest.sig"}));
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, SecondReleaseReusesChunksAndReportsTheUpdateCost) {
  ASSERT_TRUE(publish("1.0.0").ok());
  const auto firstChunks = chunkFiles(out_.path());
  // An insertion in the middle of the big file, a new file and a changed file.
  std::string big = game_.read("data/big.pak");
  // Everything behind the insertion moves by 14 bytes. With cuts at fixed offsets, the 3 MiB + 14
  // bytes from here on would count as new and break the limit on updateBytesCached below.
  big.insert(3 * kMiB, "inserted bytes");
  game_.write("data/big.pak", big);
  game_.write("data/new.txt", "new");
  game_.write("_self/helper.dll", "helper v2");

  auto summary = publish("1.0.1");
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->previousVersion, "1.0.0");
  EXPECT_GT(summary->chunksReused, 0u);
  const auto bothChunks = chunkFiles(out_.path());
  // The chunks of the first release stay, so the folder grows by exactly the number written.
  EXPECT_EQ(bothChunks.size(), firstChunks.size() + summary->chunksWritten);
  EXPECT_TRUE(std::includes(bothChunks.begin(), bothChunks.end(), firstChunks.begin(), firstChunks.end()));

  // The client fetches every chunk of big.pak and new.txt with an empty cache (the _self change
  // costs nothing), and only the chunks around the insertion plus new.txt with a warm one.
  EXPECT_EQ(summary->updateBytes, big.size() + 3);
  EXPECT_LT(summary->updateBytesCached, 3 * kMiB);
  // More than the 3 bytes of new.txt, so at least one chunk of big.pak is new.
  EXPECT_GT(summary->updateBytesCached, 3u);

  auto index = parseIndex(out_.read("index.json"));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->Latest, "1.0.1");
  ASSERT_EQ(index->Releases.size(), 2u);
  // New releases are appended, so the oldest comes first.
  EXPECT_EQ(index->Releases[0].Version, "1.0.0");
  EXPECT_EQ(index->Releases[1].Manifest, "manifest-1.0.1.json");
  EXPECT_EQ(out_.read("manifest.json"), out_.read("manifest-1.0.1.json"));
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, UpdateCostLeavesOutWhatTheUpdaterSkips) {
  // The updater trims Unicode white space before it looks for "_self": these are its own files.
  const std::string selfFiles[] = {"\xE3\x80\x80_self/tool.dll", "\xC2\xA0_SELF/x.dat"};  // U+3000, U+00A0
  for (const std::string& path : selfFiles) game_.write(path, "v1");
  ASSERT_TRUE(publish("1.0.0").ok());
  // Both files held the same text and shared one chunk. Now each holds its own path, which gives
  // the two new chunks counted below.
  for (const std::string& path : selfFiles) game_.write(path, "v2 of " + path);
  auto summary = publish("1.0.1");
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->chunksWritten, 2u);
  // The new chunks are stored, yet updaterSkips drops both files before their chunks are added to
  // the cost.
  EXPECT_EQ(summary->updateChunks, 0u);
  EXPECT_EQ(summary->updateBytes, 0u);
}

TEST_F(Release, RewritesAStoredChunkWhoseContentIsDamaged) {
  ASSERT_TRUE(publish("1.0.0").ok());
  auto manifest = parseManifest(out_.read("manifest-1.0.0.json"));
  ASSERT_TRUE(manifest.ok());
  const std::vector<Chunk>& big = manifest->Files[2].Chunks;
  ASSERT_GE(big.size(), 2u);
  auto chunkPath = [](const Chunk& c) { return "chunks/" + c.SHA256.str().substr(0, 2) + "/" + c.SHA256.str(); };
  // One byte flipped in place (the size stays right), and one chunk cut short.
  std::string flipped = out_.read(chunkPath(big[0]));
  // The file names stay right under both kinds of damage. A test of names would miss both, and a
  // test of sizes would miss this one.
  flipped[flipped.size() / 2] ^= 0x01;
  out_.write(chunkPath(big[0]), flipped);
  out_.write(chunkPath(big[1]), out_.read(chunkPath(big[1])).substr(1));
  // Counts files whatever they contain, so the two damaged ones are included; that is why chunks -
  // 2 are reused below.
  const size_t chunks = chunkFiles(out_.path()).size();

  auto summary = publish("1.0.1");
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  std::vector<Path> damaged = {out_ / chunkPath(big[0]), out_ / chunkPath(big[1])};
  std::sort(damaged.begin(), damaged.end());
  EXPECT_EQ(summary->repairedChunks, damaged);
  // A repaired chunk counts neither as written nor as reused.
  EXPECT_EQ(summary->chunksWritten, 0u);
  EXPECT_EQ(summary->chunksReused, chunks - 2);
  for (const Chunk& c : {big[0], big[1]}) {
    SCOPED_TRACE(c.SHA256);
    EXPECT_EQ(sha256Hex(out_.read(chunkPath(c))), c.SHA256);
  }
  EXPECT_EQ(chunkFiles(out_.path()).size(), chunks);  // no temporary file left beside them
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, RefusesARepeatedOrBadVersionAndLeavesTheFolderAsItWas) {
  ASSERT_TRUE(publish("1.0.0").ok());
  const std::string index = out_.read("index.json");
  const std::string manifest = out_.read("manifest.json");
  game_.write("data/small.txt", "changed");
  EXPECT_EQ(publish("1.0.0").error().message(), "version 1.0.0 already exists in " + (out_ / "index.json"));
  // checkVersion runs first of all, before the version becomes part of a file name.
  EXPECT_EQ(publish("../x").error().message(),
            "bad version \"../x\": only letters, digits, '.', '-', '_' and '+' are allowed");

  // A signed manifest that a stopped run left, with other content than this run makes: players
  // reading the fallback pair may have seen it.
  ASSERT_TRUE(publish("2.0").ok());
  const std::string signedBefore = out_.read("manifest-2.0.json");
  // With the old index back, 2.0 is no longer listed, so the next run gets past the index check
  // and meets the signed manifest-2.0.json.
  out_.write("index.json", index);
  out_.write("manifest.json", manifest);
  game_.write("data/small.txt", "changed once more");
  // created_at is the same in both runs, so the changed file alone makes the records differ. The
  // chunks are stored by then; the checks below look at the records.
  EXPECT_EQ(publish("2.0").error().message(), "version 2.0 already exists: " + (out_ / "manifest-2.0.json"));
  EXPECT_EQ(out_.read("index.json"), index);
  EXPECT_EQ(out_.read("manifest.json"), manifest);
  EXPECT_EQ(out_.read("manifest-2.0.json"), signedBefore);
}

TEST_F(Release, SameRecordsThatAStoppedOlderPublisherLeftInItsLayoutKeepTheirBytes) {
  ASSERT_TRUE(publish("1.0.0").ok());
  const std::string index = out_.read("index.json");
  // small.txt must not change again before the second run of 2.0: other content would give other
  // records, and publishRelease would refuse the version.
  game_.write("data/small.txt", "changed");
  ASSERT_TRUE(publish("2.0").ok());
  // Every level indented, as the publisher once wrote it, and signed: the run stopped before the
  // index named it.
  const std::string older = nlohmann::ordered_json::parse(out_.read("manifest-2.0.json")).dump(2) + "\n";
  ASSERT_NE(older, out_.read("manifest-2.0.json"));
  // A signature covers the exact bytes, so this text needs one of its own. A pair that does not
  // verify would be ignored and written anew.
  const std::string olderSig = encodeBase64(signEd25519(key_.seed, older).value()) + "\n";
  for (const char* name : {"manifest-2.0.json", "manifest.json"}) out_.write(name, older);
  for (const char* name : {"manifest-2.0.sig", "manifest.sig"}) out_.write(name, olderSig);
  out_.write("index.json", index);

  ASSERT_TRUE(publish("2.0").ok());
  EXPECT_EQ(out_.read("manifest-2.0.json"), older);
  EXPECT_EQ(out_.read("manifest.json"), older);
  // Ed25519 signing is deterministic: the same bytes and key give the same text again.
  EXPECT_EQ(out_.read("manifest-2.0.sig"), olderSig);
  EXPECT_EQ(parseIndex(out_.read("index.json")).value().Latest, "2.0");
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, ManifestThatNoIndexNamesAndNoSignatureVouchesForIsWrittenAnew) {
  // One manifest has no signature file and the other has one that does not verify.
  // readFolderForNewVersion treats both as absent, so neither version is refused.
  out_.write("manifest-2.0.json", "{}");
  out_.write("manifest-3.0.json", "{}");
  out_.write("manifest-3.0.sig", "not a signature\n");
  ASSERT_TRUE(publish("2.0").ok());
  ASSERT_TRUE(publish("3.0").ok());
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, ChunkSizesAreTheOperatorsToChooseAndTheManifestNamesThem) {
  // The unit letters count in either case: this gives 16384, 65536 and 262144 bytes.
  auto limits = parseChunkSizes("16K:64k:256K");
  ASSERT_TRUE(limits.ok()) << limits.error().message();
  ReleaseOptions o = options("1.0.0", out_.path());
  o.chunking = *limits;
  ASSERT_TRUE(publishRelease(defaultEnv(), o, key_.seed).ok());
  auto manifest = parseManifest(out_.read("manifest-1.0.0.json"));
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(manifest->Chunking.has_value());
  EXPECT_EQ(chunkLimitsOf(*manifest->Chunking)->avgSize, size_t{64} << 10);
  for (const FileEntry& f : manifest->Files) {
    for (size_t i = 0; i < f.Chunks.size(); ++i) {
      EXPECT_LE(f.Chunks[i].Size, 256 << 10);
      // The last chunk takes what is left of the file and may be shorter than MIN, like the 5
      // bytes of small.txt.
      if (i + 1 < f.Chunks.size()) {
        EXPECT_GT(f.Chunks[i].Size, 16 << 10);
      }
    }
  }
  for (const FileEntry& f : manifest->Files) {
    if (f.Path == "data/big.pak") {
      // With at most 256 KiB in a chunk, 6 MiB need at least 24 of them.
      EXPECT_GE(f.Chunks.size(), 6 * kMiB / (256 << 10));
    }
  }
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(Release, SameInputGivesByteIdenticalOutput) {
  testkit::TempDir other;
  ASSERT_TRUE(publish("3.1").ok());
  ReleaseOptions serial = options("3.1", other.path());
  serial.workers = 1;  // the order in which workers finish must not show in the output
  ASSERT_TRUE(publishRelease(defaultEnv(), serial, key_.seed).ok());
  for (const char* name : {"manifest-3.1.json", "manifest-3.1.sig", "manifest.json", "index.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(out_.read(name), other.read(name));
  }
  // Chunk files are named by the digest of their content, so equal lists of names stand for equal
  // chunks.
  EXPECT_EQ(chunkFiles(out_.path()), chunkFiles(other.path()));
}

TEST_F(Release, SelfRecordDescribesTheUpdaterProgram) {
  ReleaseOptions o = options("1.0.0", out_.path());
  o.selfPath = "Updater.exe";
  o.selfVersion = "1.0.3";
  ASSERT_TRUE(publishRelease(defaultEnv(), o, key_.seed).ok());
  auto manifest = parseManifest(out_.read("manifest.json"));
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(manifest->Self.has_value());
  EXPECT_EQ(manifest->Self->Path, "Updater.exe");
  EXPECT_EQ(manifest->Self->Version, "1.0.3");
  EXPECT_EQ(manifest->Self->SHA256, sha256Hex("updater program"));
  EXPECT_EQ(manifest->Self->Size, 15);
  EXPECT_NE(out_.read("manifest.json").find("\n  \"self\": {\"version\":\"1.0.3\",\"path\":\"Updater.exe\""),
            std::string::npos);

  // Both refusals come from listCheckedFiles, before the release folder is touched: the missing
  // file after the game folder is listed, the bad path before.
  o.version = "1.0.1";
  o.selfPath = "missing.exe";
  EXPECT_EQ(publishRelease(defaultEnv(), o, key_.seed).error().message(),
            "--self missing.exe: no such file in " + game_.path());
  o.selfPath = "../x";
  EXPECT_EQ(publishRelease(defaultEnv(), o, key_.seed).error().message(),
            "--self: bad game path \"../x\": '..' element");
}

TEST_F(Release, RefusesNestedFolders) {
  // The out folder itself does get made, because the comparison uses canonical(), which needs an
  // existing path. The refusal comes before any record is written.
  EXPECT_EQ(publishRelease(defaultEnv(), options("1", game_ / "out"), key_.seed).error().message(),
            "the game folder " + game_.path() + " and the release folder " + (game_ / "out") +
                " must not contain one another");
  EXPECT_FALSE(game_.exists("out/index.json"));
}

TEST_F(Release, RefusesNamesThatWindowsCannotHoldBeforeWritingAnything) {
  // Clashes with data/small.txt from SetUp. Holding both spellings needs a case-sensitive file
  // system under the test.
  game_.write("Data/Small.txt", "a second spelling");
  // U+00C4 and U+00E4 are an upper and lower case pair outside ASCII, which folding ASCII letters
  // alone would not catch.
  game_.write("maps/\xC3\x84.pak", "upper");
  game_.write("maps/\xC3\xA4.pak", "lower");
  game_.write("data/nul.txt", "device");
  const std::string refusal = "game folder " + game_.path() +
                              ": 3 problems with file names:\n"
                              "  bad game path \"data/nul.txt\": \"nul.txt\" is a Windows device name\n"
                              "  \"Data/Small.txt\" and \"data/small.txt\" differ only in letter case: one file "
                              "on Windows\n"
                              "  \"maps/\xC3\x84.pak\" and \"maps/\xC3\xA4.pak\" differ only in letter case: one "
                              "file on Windows";
  // A new release folder is not even made.
  EXPECT_EQ(publishRelease(defaultEnv(), options("1.0.0", out_ / "new"), key_.seed).error().message(), refusal);
  EXPECT_FALSE(out_.exists("new"));
  EXPECT_EQ(snapshot(out_.path()), (std::map<std::string, std::string>{}));

  // An existing release folder keeps every byte: no chunk, manifest or index change.
  testkit::TempDir fine;
  fine.write("a.txt", "a");
  ReleaseOptions first = options("1.0.0", out_.path());
  first.gameDir = fine.path();
  ASSERT_TRUE(publishRelease(defaultEnv(), first, key_.seed).ok());
  const auto before = snapshot(out_.path());
  // The names are refused before the folder is locked or searched for leftovers, so the two
  // snapshots must match to the byte.
  EXPECT_EQ(publish("1.0.1").error().message(), refusal);
  EXPECT_EQ(snapshot(out_.path()), before);
}

}  // namespace
}  // namespace norv::publish
