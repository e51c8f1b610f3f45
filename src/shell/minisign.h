// Verification of minisign signatures (Ed25519): the plain ("Ed") and the
// prehashed ("ED", BLAKE2b-512) forms, with the trusted comment's global
// signature. One checker serves the update packages and the engine package;
// each caller words the failures for its own users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvio::shell {

// Decodes standard base64, ignoring line breaks and spaces.
std::optional<std::vector<uint8_t>> base64_decode(const std::string& text);

enum class MinisignFault {
  Init,                // the crypto library could not start
  KeyInvalid,          // the public key file is not a minisign Ed25519 key
  SignatureMalformed,  // the .minisig text is not a minisign signature
  Unsupported,         // an algorithm the caller does not take
  WrongKey,            // signed with another key
  Mismatch,            // the signature does not fit the data
  CommentTampered,     // the trusted comment was changed
  ReadFailed,          // the file could not be read (`error` holds errno)
};

struct MinisignFailure {
  MinisignFault fault;
  int error = 0;
};

// nullopt when `signature_file` (the text of a .minisig file) is a valid
// signature of `data` by the key of `public_key_file` (the text of a minisign
// public key file); otherwise what failed, as an update-package text. On
// success the verified trusted comment goes to `trusted_comment` when given.
std::optional<std::string> minisign_verify(const uint8_t* data, size_t size, const std::string& signature_file,
                                           const std::string& public_key_file,
                                           std::string* trusted_comment = nullptr);

// The same check over a file, streamed (only the prehashed form, so the file
// is never held in memory).
std::optional<MinisignFailure> minisign_check_file(const std::string& path, const std::string& signature_file,
                                                   const std::string& public_key_file);

}  // namespace sorvio::shell
