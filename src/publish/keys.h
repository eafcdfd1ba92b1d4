// The publisher's Ed25519 key file: PEM, PKCS#8, readable by its owner only.
#pragma once

#include <string>

#include "common/env.h"

namespace norv::publish {

// Makes a new Ed25519 key pair and writes the private key to `path` as PEM PKCS#8. The file is
// created with O_EXCL and permission 0600 in one step, so it is never readable by others and an
// existing file (or symlink) is never overwritten: that fails with "key file <path> exists;
// refusing to overwrite it". Returns the public key as 44 characters of standard base64. A
// failure after the file was created removes it. The private key is never returned or printed.
Result<std::string> createKeyFile(const Path& path);

// Reads the Ed25519 private key at `path` and returns its 32-byte seed. Refuses a key file that
// group or others may access (any of the permission bits 077), without reading it: "key file
// <path> is open to group or others (mode 0644); a private key must be readable by its owner
// only: chmod 600 <path>" (the second path quoted for a shell when it needs quoting). Other
// errors: the file system's, or "<path>: not a PEM Ed25519 private key".
Result<std::string> loadPrivateKey(const Path& path);

// The public key of the 32-byte seed `privateKey`, as 44 characters of standard base64.
Result<std::string> publicKeyText(const std::string& privateKey);

}  // namespace norv::publish
