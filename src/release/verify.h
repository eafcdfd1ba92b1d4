// Authenticating a manifest with Ed25519 and reading it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "release/records.h"

namespace norv {

// The 32-byte key from its base64 text `b` (white space around it removed). Errors: the
// decoder's, or "bad pubkey length: N".
Result<std::string> parseEd25519PubRaw(std::string_view b);

// Ed25519 (RFC 8032, pure form) check of `signature` over `message` with the raw 32-byte
// `publicKey`. False for a signature that is not 64 bytes, a key that is not a valid point, or a
// signature that does not match.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Authenticates and reads a manifest, in this order: the key ("load pubkey: %w"), the
// signature's base64 ("bad manifest .sig (base64): %w"), the check ("manifest signature
// invalid"), the read ("manifest parse: %w").
Result<Manifest> authenticateManifest(std::string_view pubKeyText, std::string_view sigB64,
                                      std::string_view manifestBytes);

}  // namespace norv
