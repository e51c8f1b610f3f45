// Verification of minisign signatures (Ed25519): the plain ("Ed") and the
// prehashed ("ED", BLAKE2b-512) forms, with the trusted comment's global
// signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvio::shell {

// Decodes standard base64, ignoring line breaks and spaces.
std::optional<std::vector<uint8_t>> base64_decode(const std::string& text);

// nullopt when `signature_file` (the text of a .minisig file) is a valid
// signature of `data` by the key of `public_key_file` (the text of a minisign
// public key file); otherwise the reason, as a user-facing text.
std::optional<std::string> minisign_verify(const uint8_t* data, size_t size, const std::string& signature_file,
                                           const std::string& public_key_file);

}  // namespace sorvio::shell
