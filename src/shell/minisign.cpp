/*
 * Runs one minisign check for two callers: minisign_verify hands over bytes in memory,
 * minisign_check_file a path that is read in chunks. Both wrap their data in a feed callback for
 * check(), which tests the key, the signature's layout, its algorithm, the key id, the data
 * signature and the comment signature in that order and stops at the first failure. An empty
 * optional means success there, the reverse of base64_decode, where it means failure.
 */
#include "minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

namespace sorvio::shell {

namespace {

// Drops empty lines and the CR of CRLF files, so callers can count lines by position whatever the
// line endings or blank lines between them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads calling. It returns 1 when the
  // library was already initialized, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Feeds the signed data to `update`, chunk by chunk; a read failure's errno.
using DataFeed = std::function<std::optional<int>(const std::function<void(const uint8_t*, size_t)>& update)>;

// A view that owns nothing; the caller's buffer must outlive the check.
struct Bytes {
  const uint8_t* data;
  size_t size;
};

// The whole check. Plain signatures need the data whole (`whole`, when given).
std::optional<MinisignFailure> check(const DataFeed& feed, const Bytes* whole, const std::string& signature_file,
                                     const std::string& public_key_file, std::string* trusted_comment = nullptr) {
  if (!sodium_ready()) return MinisignFailure{MinisignFault::Init};
  auto key_lines = lines_of(public_key_file);
  if (key_lines.empty()) return MinisignFailure{MinisignFault::KeyInvalid};
  // The key is taken from the last line, so a file with its comment line and a bare key line both
  // work. Decoded, it is 2 bytes of algorithm, 8 of key id and 32 of public key, 42 in all.
  auto key = base64_decode(key_lines.back());
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || std::memcmp(key->data(), "Ed", 2) != 0)
    return MinisignFailure{MinisignFault::KeyInvalid};

  auto sig_lines = lines_of(signature_file);
  // The size test comes first because the indexes up to 3 below rely on it.
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return MinisignFailure{MinisignFault::SignatureMalformed};
  auto sig = base64_decode(sig_lines[1]);
  auto global_sig = base64_decode(sig_lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global_sig || global_sig->size() != crypto_sign_BYTES)
    return MinisignFailure{MinisignFault::SignatureMalformed};
  bool prehashed = std::memcmp(sig->data(), "ED", 2) == 0;
  // The plain form signs the data itself, not a digest, so it cannot be checked in chunks.
  // minisign_check_file passes no `whole` and gets Unsupported for it.
  if (!prehashed && (std::memcmp(sig->data(), "Ed", 2) != 0 || !whole))
    return MinisignFailure{MinisignFault::Unsupported};
  // The id only tells a wrong key from damaged data; the proof is the signature check below.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) return MinisignFailure{MinisignFault::WrongKey};
  const uint8_t* pk = key->data() + 10;
  const uint8_t* signature = sig->data() + 10;

  int ok;
  if (prehashed) {
    crypto_generichash_state state;
    // No key and the full 64-byte digest: the output length is part of BLAKE2b's parameters, so
    // another length would give a different hash and no signature would match.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (auto err = feed([&](const uint8_t* p, size_t n) { crypto_generichash_update(&state, p, n); }))
      return MinisignFailure{MinisignFault::ReadFailed, *err};
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(signature, whole->data, whole->size, pk);
  }
  if (ok != 0) return MinisignFailure{MinisignFault::Mismatch};

  std::string trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix. This ties the comment to this very signature, so one copied from another signature
  // file fails.
  std::vector<uint8_t> global_msg(signature, signature + crypto_sign_BYTES);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global_sig->data(), global_msg.data(), global_msg.size(), pk) != 0)
    return MinisignFailure{MinisignFault::CommentTampered};
  // Written only after both signatures hold; on a failure the caller's string keeps its old value.
  if (trusted_comment) *trusted_comment = trusted;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(const std::string& text) {
  if (!sodium_ready()) return std::nullopt;
  // Four characters give three bytes, and the extra 3 cover the rounding: the 56 characters of a
  // key need 42 bytes and get 45.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, sodium reports success even when it stopped early at a foreign
  // character. Without this test, text with a valid beginning and trailing junk would pass.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::string> minisign_verify(const uint8_t* data, size_t size, const std::string& signature_file,
                                           const std::string& public_key_file, std::string* trusted_comment) {
  Bytes whole{data, size};
  auto failure = check(
      [&](const auto& update) -> std::optional<int> {
        update(data, size);
        return std::nullopt;
      },
      &whole, signature_file, public_key_file, trusted_comment);
  if (!failure) return std::nullopt;
  switch (failure->fault) {
    case MinisignFault::Init: return "无法初始化签名校验";
    case MinisignFault::KeyInvalid: return "更新校验公钥格式错误";
    case MinisignFault::SignatureMalformed: return "更新包签名格式错误";
    case MinisignFault::Unsupported: return "更新包签名算法不受支持";
    case MinisignFault::WrongKey: return "更新包不是用受信任的密钥签名的";
    case MinisignFault::Mismatch: return "更新包签名校验失败";
    case MinisignFault::CommentTampered:
    case MinisignFault::ReadFailed:  // bytes in memory are never read from a file
      break;
  }
  return "更新包签名的可信注释校验失败";
}

std::optional<MinisignFailure> minisign_check_file(const std::string& path, const std::string& signature_file,
                                                   const std::string& public_key_file) {
  return check(
      [&](const auto& update) -> std::optional<int> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        std::vector<uint8_t> buf(262144);
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          // A signal interrupted the read before any data came; nothing is lost by trying again.
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // Saved first, since close() may overwrite errno.
            int err = errno;
            ::close(fd);
            return err;
          }
          if (n == 0) break;
          update(buf.data(), static_cast<size_t>(n));
        }
        ::close(fd);
        return std::nullopt;
      },
      nullptr, signature_file, public_key_file);
}

}  // namespace sorvio::shell
