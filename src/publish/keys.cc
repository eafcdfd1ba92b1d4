#include "publish/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/base64.h"
#include "common/memory.h"
#include "common/os_error.h"
#include "release/sign.h"

namespace norv::publish {
namespace {

using PkeyPtr = FreedBy<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = FreedBy<BIO, BIO_free>;

// Without a callback OpenSSL would ask for a pass phrase on the terminal; this tool reads only
// unencrypted keys.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Key material is wiped from memory when it is no longer needed.
struct SecretBuffer {
  std::string bytes;
  ~SecretBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

Error writeAll(int fd, const Path& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// `text` as one word for a POSIX shell: as it is when it holds only characters that need no
// quoting, else in single quotes.
std::string shellWord(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Result<std::string> publicKeyText(const std::string& privateKey) {
  auto pub = ed25519PublicFromPrivate(privateKey);
  if (!pub.ok()) return pub.error();
  return encodeBase64(*pub);
}

Result<std::string> createKeyFile(const Path& path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error::make("keygen: Ed25519 key generation failed");
  SecretBuffer pem;
  {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return Error::make("keygen: encoding the private key failed");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    pem.bytes.assign(data, static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
  }
  SecretBuffer seed;
  seed.bytes.resize(32);
  size_t seedLen = seed.bytes.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.bytes.data()), &seedLen) != 1 ||
      seedLen != 32) {
    return Error::make("keygen: reading the new key failed");
  }
  auto pubText = publicKeyText(seed.bytes);
  if (!pubText.ok()) return Error::wrap("keygen", pubText.error());

  // O_EXCL with O_CREAT also refuses a dangling symlink, so nothing else can be written through.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return Error::make("key file " + path + " exists; refusing to overwrite it");
    return osError("create", path, errno);
  }
  Error err = writeAll(fd, path, pem.bytes);
  if (!err && ::fsync(fd) != 0) err = osError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = osError("close", path, errno);
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  return pubText;
}

Result<std::string> loadPrivateKey(const Path& path) {
  // A key that others can read may already be theirs. Errors of stat are left to the read below.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::make("key file " + path + " is open to group or others (mode " + mode +
                       "); a private key must be readable by its owner only: chmod 600 " + shellWord(path));
  }
  SecretBuffer pem;
  {
    auto text = readFile(defaultEnv(), path);
    if (!text.ok()) return text.error();
    pem.bytes = std::move(*text);
  }
  BioPtr bio(BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::make(path + ": not a PEM Ed25519 private key");
  }
  std::string seed(32, '\0');
  size_t seedLen = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &seedLen) != 1 ||
      seedLen != 32) {
    return Error::make(path + ": not a PEM Ed25519 private key");
  }
  return seed;
}

}  // namespace norv::publish
