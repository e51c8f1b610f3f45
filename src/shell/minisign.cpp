#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <sstream>

namespace sorvio::shell {

namespace {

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
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(const std::string& text) {
  if (!sodium_ready()) return std::nullopt;
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::string> minisign_verify(const uint8_t* data, size_t size, const std::string& signature_file,
                                           const std::string& public_key_file) {
  if (!sodium_ready()) return "无法初始化签名校验";
  auto key_lines = lines_of(public_key_file);
  if (key_lines.empty()) return "更新校验公钥格式错误";
  auto key = base64_decode(key_lines.back());
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || std::memcmp(key->data(), "Ed", 2) != 0)
    return "更新校验公钥格式错误";

  auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return "更新包签名格式错误";
  auto sig = base64_decode(sig_lines[1]);
  auto global_sig = base64_decode(sig_lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global_sig || global_sig->size() != crypto_sign_BYTES)
    return "更新包签名格式错误";
  bool prehashed = std::memcmp(sig->data(), "ED", 2) == 0;
  if (!prehashed && std::memcmp(sig->data(), "Ed", 2) != 0) return "更新包签名算法不受支持";
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) return "更新包不是用受信任的密钥签名的";
  const uint8_t* pk = key->data() + 10;
  const uint8_t* signature = sig->data() + 10;

  int ok;
  if (prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, size, nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(signature, data, size, pk);
  }
  if (ok != 0) return "更新包签名校验失败";

  std::string trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  std::vector<uint8_t> global_msg(signature, signature + crypto_sign_BYTES);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global_sig->data(), global_msg.data(), global_msg.size(), pk) != 0)
    return "更新包签名的可信注释校验失败";
  return std::nullopt;
}

}  // namespace sorvio::shell
