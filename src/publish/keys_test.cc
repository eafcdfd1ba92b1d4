#include "publish/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.h"
#include "release/sign.h"
#include "release/verify.h"
#include "testing/temp_dir.h"

namespace norv::publish {
namespace {

TEST(KeyFile, CreatedOwnerOnlyAndItsPublicKeyVerifiesItsSignatures) {
  testkit::TempDir dir;
  const Path path = dir / "release.key";
  const mode_t old = ::umask(0);  // the mode must not depend on a lenient umask
  auto pub = createKeyFile(path);
  ::umask(old);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(pub->back(), '=');

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = dir.read("release.key");
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 PEM expected";
  EXPECT_EQ(pem.find(*pub), std::string::npos);

  auto seed = loadPrivateKey(path);
  ASSERT_TRUE(seed.ok()) << seed.error().message();
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(publicKeyText(*seed).value(), *pub);
  auto sig = signEd25519(*seed, "message");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(verifyEd25519(parseEd25519PubRaw(*pub).value(), "message", *sig));
}

TEST(KeyFile, NeverOverwritesAFileOrFollowsALink) {
  testkit::TempDir dir;
  dir.write("taken.key", "precious");
  EXPECT_EQ(createKeyFile(dir / "taken.key").error().message(),
            "key file " + (dir / "taken.key") + " exists; refusing to overwrite it");
  EXPECT_EQ(dir.read("taken.key"), "precious");

  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "dangling.key").c_str()), 0);
  EXPECT_FALSE(createKeyFile(dir / "dangling.key").ok());
  EXPECT_FALSE(dir.exists("elsewhere"));

  EXPECT_EQ(createKeyFile(dir / "no/such/dir.key").error().message(),
            "create " + (dir / "no/such/dir.key") + ": no such file or directory");
}

TEST(KeyFile, LoadRefusesWhatIsNotAnEd25519Key) {
  testkit::TempDir dir;
  dir.write("garbage.key", "not a key", 0600);
  EXPECT_EQ(loadPrivateKey(dir / "garbage.key").error().message(),
            dir / "garbage.key" + ": not a PEM Ed25519 private key");
  EXPECT_TRUE(loadPrivateKey(dir / "missing.key").error().is(ErrorKind::kNotFound));
}

TEST(KeyFile, LoadRefusesAKeyThatGroupOrOthersMayAccess) {
  testkit::TempDir dir;
  const Path path = dir / "release.key";
  ASSERT_TRUE(createKeyFile(path).ok());
  const std::string fix = "; a private key must be readable by its owner only: chmod 600 ";
  struct Case {
    unsigned mode;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {0600, ""},
      {0400, ""},
      {0700, ""},
      {0644, "key file " + path + " is open to group or others (mode 0644)" + fix + path},
      {0640, "key file " + path + " is open to group or others (mode 0640)" + fix + path},
      {0604, "key file " + path + " is open to group or others (mode 0604)" + fix + path},
      {0620, "key file " + path + " is open to group or others (mode 0620)" + fix + path},
      {0601, "key file " + path + " is open to group or others (mode 0601)" + fix + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto seed = loadPrivateKey(path);
    EXPECT_EQ(seed.ok() ? "" : seed.error().message(), c.error);
  }

  // The command to fix it works when pasted into a shell, whatever the name.
  const Path odd = dir / "my key's.pem";
  ASSERT_TRUE(createKeyFile(odd).ok());
  ASSERT_EQ(::chmod(odd.c_str(), 0660), 0);
  EXPECT_EQ(loadPrivateKey(odd).error().message(), "key file " + odd + " is open to group or others (mode 0660)" + fix +
                                                       "'" + dir.path() + "/my key'\\''s.pem'");
}

}  // namespace
}  // namespace norv::publish
