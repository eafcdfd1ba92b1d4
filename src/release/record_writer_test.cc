/*
 * Pins the exact bytes of the manifest layout and checks that the reader accepts them. Each case
 * is written once and compared with a literal text, then parsed and written again, which must give
 * the same text. The cases cover a manifest with its optional parts filled and one with no files,
 * "self" or "chunking".
 */
#include "release/record_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv {
namespace {

// Digest-length texts of different letters, so that a digest written in the wrong place shows up
// in the comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The two files differ where the output branches: the first has chunks of 4 and 3 bytes making up
// its 7 and no mode, the second has no chunks and a mode. The second path also holds non-ASCII
// text, a quote and a backslash, so only the last two may come out escaped.
Manifest twoFiles() {
  Manifest m;
  m.AppID = "norv";
  m.Version = "1.2.0";
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.Files.push_back(
      FileEntry{"data/a.pak", 7, DigestText(kA), {Chunk{DigestText(kB), 4}, Chunk{DigestText(kC), 3}}, ""});
  m.Files.push_back(FileEntry{"名前/\"q\\.txt", 0, DigestText(kC), {}, "0755"});
  m.Self = SelfInfo{"1.0.3", "Updater.exe", kA, 15};
  m.Chunking = ChunkingInfo{"norv-gear-cdc", 1, 32768, 131072, 524288};
  return m;
}

// The whole text, so that a change of layout (which changes every signature) is a decision.
TEST(ManifestJson, PutsEachFileOnALineOfItsOwnAndEachTopLevelKeyOnItsOwnLine) {
  struct Case {
    std::string name;
    Manifest manifest;
    std::string want;
  };
  // The lines of each text as they are written.
  // clang-format off
  const std::vector<Case> cases = {
      {"files, self and chunking", twoFiles(),
       "{\n"
       "  \"app_id\": \"norv\",\n"
       "  \"version\": \"1.2.0\",\n"
       "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
       "  \"files\": [\n"
       "    {\"path\":\"data/a.pak\",\"size\":7,\"sha256\":\"" + kA + "\",\"chunks\":[{\"sha256\":\"" + kB +
           "\",\"size\":4},{\"sha256\":\"" + kC + "\",\"size\":3}]},\n"
           "    {\"path\":\"名前/\\\"q\\\\.txt\",\"size\":0,\"sha256\":\"" + kC +
           "\",\"chunks\":[],\"mode\":\"0755\"}\n"
           "  ],\n"
           "  \"self\": {\"version\":\"1.0.3\",\"path\":\"Updater.exe\",\"sha256\":\"" + kA +
           "\",\"size\":15},\n"
           "  \"chunking\": {\"algorithm\":\"norv-gear-cdc\",\"gear_table\":1,\"min_size\":32768,"
           "\"avg_size\":131072,\"max_size\":524288}\n"
           "}\n"},
      {"no files, no self, no chunking", Manifest{"", "1", "t", {}, std::nullopt, std::nullopt},
       "{\n"
       "  \"app_id\": \"\",\n"
       "  \"version\": \"1\",\n"
       "  \"created_at\": \"t\",\n"
       "  \"files\": []\n"
       "}\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = manifestJson(c.manifest);
    EXPECT_EQ(text, c.want);
    // What is written reads back as the same records.
    auto back = parseManifest(text);
    // Stops the test here on a failed parse, before the result is dereferenced below.
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing rewritten text stands in for comparing records: a value the reader lost or changed
    // would alter the second text.
    EXPECT_EQ(manifestJson(*back), text);
  }
}

}  // namespace
}  // namespace norv
