// Making Ed25519 signatures, for the release publisher and for tests.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norv {

// The 64-byte Ed25519 (RFC 8032, pure form) signature of `message` made with the 32-byte private
// key seed `privateKey`. Fails with "bad private key length: N" for a seed of another length, or
// with a message naming the step that failed in the crypto library. Any thread.
Result<std::string> signEd25519(std::string_view privateKey, std::string_view message);

// The 32-byte public key of the 32-byte private key seed `privateKey`. Errors as for
// signEd25519. Any thread.
Result<std::string> ed25519PublicFromPrivate(std::string_view privateKey);

}  // namespace norv
