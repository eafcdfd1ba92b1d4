/*
 * Checks that a manifest was signed with the expected key, and parses it only after that. Both
 * authenticateManifest overloads send their input through checkManifest and stop at its first
 * error; they differ in whether the parser borrows the bytes or consumes them.
 */
#include "release/verify.h"

#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/memory.h"
#include "common/unicode.h"

namespace norv {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;


const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> parseEd25519PubRaw(std::string_view b) {
  Result<std::string> raw = decodeBase64(trimSpace(b));
  if (!raw.ok()) return raw.error();
  // Well-formed base64 can still hold the wrong number of bytes, so the length is checked after
  // decoding.
  if (raw->size() != kPublicKeySize) {
    return Error::make("bad pubkey length: " + std::to_string(raw->size()));
  }
  return raw;
}

// Failures inside OpenSSL give false as well, so a caller cannot tell them from a signature that
// does not match.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  FreedBy<EVP_PKEY, EVP_PKEY_free> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
  if (!key) return false;
  FreedBy<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest: pure Ed25519 over the whole message, no pre-hashing and no context.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors. The comparison with 1 matters: a negative result converted to bool would be true.
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
}

namespace {

// The checks before the parse; no error when `manifestBytes` may be read.
Error checkManifest(std::string_view pubKeyText, std::string_view sigB64, std::string_view manifestBytes) {
  Result<std::string> key = parseEd25519PubRaw(pubKeyText);
  if (!key.ok()) return Error::wrap("load pubkey", key.error());
  Result<std::string> signature = decodeBase64(trimSpace(sigB64));
  if (!signature.ok()) return Error::wrap("bad manifest .sig (base64)", signature.error());
  if (!verifyEd25519(*key, manifestBytes, *signature)) {
    return Error::make("manifest signature invalid");
  }
  // An empty Error tests as false, which lets the callers go on to the parse.
  return {};
}

}  // namespace

Result<Manifest> authenticateManifest(std::string_view pubKeyText, std::string_view sigB64,
                                      std::string_view manifestBytes) {
  if (Error err = checkManifest(pubKeyText, sigB64, manifestBytes)) return err;
  Result<Manifest> manifest = parseManifest(manifestBytes);
  if (!manifest.ok()) return Error::wrap("manifest parse", manifest.error());
  return manifest;
}

Result<Manifest> authenticateManifest(std::string_view pubKeyText, std::string_view sigB64,
                                      std::string&& manifestBytes) {
  // The check sees the string through a view. It is given away only in the parse below, so a
  // failed check leaves the caller's bytes in place.
  if (Error err = checkManifest(pubKeyText, sigB64, manifestBytes)) return err;
  Result<Manifest> manifest = parseManifestConsuming(std::move(manifestBytes));
  if (!manifest.ok()) return Error::wrap("manifest parse", manifest.error());
  return manifest;
}

}  // namespace norv
