#include "common/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace norv {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

std::string Sha256::finishHex() { return digestText(finish()); }

std::string digestText(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

Result<std::string> fileSha256Hex(Env& env, const Path& path) {
  auto file = env.open(path, OpenMode::kRead);
  if (!file.ok()) return file.error();
  std::unique_ptr<char[]> buf(new char[kHashBufferSize]);
  Sha256 h;
  for (;;) {
    auto n = (*file)->read({buf.get(), kHashBufferSize});
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.update({buf.get(), *n});
  }
  (void)(*file)->close();
  return h.finishHex();
}

}  // namespace norv
