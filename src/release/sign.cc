/*
 * Makes Ed25519 signatures and derives public keys with OpenSSL. Both public functions load the
 * seed through privateKeyOf, pass its error on unchanged, and then let OpenSSL write into a string
 * that already has its final size.
 */
#include "release/sign.h"

#include <openssl/evp.h>

#include <memory>

#include "common/memory.h"

namespace norv {
namespace {

constexpr std::size_t kSeedSize = 32;

using Pkey = FreedBy<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = FreedBy<EVP_MD_CTX, EVP_MD_CTX_free>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length is checked before OpenSSL sees the seed, so a seed of 31 bytes gives "bad private key
// length: 31" and not a general loading error.
Result<Pkey> privateKeyOf(std::string_view seed) {
  if (seed.size() != kSeedSize) {
    return Error::make("bad private key length: " + std::to_string(seed.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
  if (!key) return Error::make("ed25519: cannot load the private key");
  return key;
}

}  // namespace

Result<std::string> signEd25519(std::string_view privateKey, std::string_view message) {
  Result<Pkey> key = privateKeyOf(privateKey);
  if (!key.ok()) return key.error();
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 hashes the message itself; OpenSSL then takes the
  // message in one call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Error::make("ed25519: cannot start signing");
  }
  std::string signature(64, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message),
                     message.size()) != 1 ||
      length != signature.size()) {
    return Error::make("ed25519: signing failed");
  }
  return signature;
}

Result<std::string> ed25519PublicFromPrivate(std::string_view privateKey) {
  Result<Pkey> key = privateKeyOf(privateKey);
  if (!key.ok()) return key.error();
  std::string publicKey(32, '\0');
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length) != 1 ||
      length != publicKey.size()) {
    return Error::make("ed25519: cannot derive the public key");
  }
  return publicKey;
}

}  // namespace norv
