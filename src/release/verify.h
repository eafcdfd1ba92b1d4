// Authenticating a manifest with Ed25519 and reading it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "release/records.h"

namespace norv {

// The 32-byte key from its base64 text `b` (Unicode white space around it removed). Errors: the
// decoder's, unchanged, or "bad pubkey length: N" with the number of bytes decoded. Any thread.
Result<std::string> parseEd25519PubRaw(std::string_view b);

// Ed25519 (RFC 8032, pure form) check of `signature` over `message` with the raw 32-byte
// `publicKey`. False for a signature that is not 64 bytes, a key that is not a valid point, or a
// signature that does not match. Any thread.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Authenticates and reads a manifest, in this order, the first failure ending it: the key
// `pubKeyText` ("load pubkey: " + the parseEd25519PubRaw error, kept as the cause); the signature
// `sigB64`, trimmed of Unicode white space and decoded as base64 ("bad manifest .sig (base64): "
// + the decoder's error, kept as the cause); the check of the exact `manifestBytes` ("manifest
// signature invalid", whatever the reason); the read of the checked bytes ("manifest parse: " +
// the reader's error, kept as the cause). Bytes that fail the check are never read. Any thread.
Result<Manifest> authenticateManifest(std::string_view pubKeyText, std::string_view sigB64,
                                      std::string_view manifestBytes);
// The same for bytes that are not needed afterwards: their memory goes back to the system as
// they are read (parseManifestConsuming), and `manifestBytes` is emptied.
Result<Manifest> authenticateManifest(std::string_view pubKeyText, std::string_view sigB64,
                                      std::string&& manifestBytes);

}  // namespace norv
