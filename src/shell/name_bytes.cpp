/*
 * Turns native names into page text and back by working on the raw UTF-8 bytes. to_page walks a
 * name sequence by sequence and escapes what is invalid or already looks like an escape; to_native
 * undoes this, and args_to_native applies it to the path fields of a call. Each conversion must
 * run exactly once per crossing, because a second pass would escape the escapes or decode a name's
 * real characters.
 */
#include "name_bytes.h"

#include <cstdint>

namespace sorvio::shell::namebytes {

namespace {

// The 256 escapes end at U+10FFFF, the last code point, and share the bytes F4 8F, then BC to BF,
// then 80 to BF. escape_at and to_native depend on that layout, so they must change together with
// this value.
constexpr uint32_t kEscapeBase = 0x10FF00;

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t valid_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return k < s.size() && b(k) >= lo && b(k) <= hi; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so they fall through to 0. cont() tests the bounds
  // before reading, so a sequence cut off by the end of the text is invalid too.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  // A second byte from A0 up would encode a surrogate, which UTF-8 forbids.
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Whether the 4-byte sequence at s[i] is one of the escape characters.
bool escape_at(std::string_view s, size_t i) {
  return i + 3 < s.size() && static_cast<uint8_t>(s[i]) == 0xF4 && static_cast<uint8_t>(s[i + 1]) == 0x8F &&
         static_cast<uint8_t>(s[i + 2]) >= 0xBC && static_cast<uint8_t>(s[i + 2]) <= 0xBF &&
         static_cast<uint8_t>(s[i + 3]) >= 0x80 && static_cast<uint8_t>(s[i + 3]) <= 0xBF;
}

void put_escape(std::string& out, uint8_t byte) {
  // Byte C4 becomes U+10FFC4, written F4 8F BF 84; to_native gets it back as (BF - BC) << 6 | (84
  // - 80) = C4.
  uint32_t cp = kEscapeBase + byte;
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

bool needs_page_form(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = valid_at(s, i);
    if (n == 0 || escape_at(s, i)) return true;
    i += n;
  }
  return false;
}

void path_to_native(Json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // `s` refers into `v`, which is fine because the new text is complete before `v` is
    // overwritten. The result may not be UTF-8, and dump() throws on such a string by default.
    if (s.find('\xF4') != std::string::npos) v = to_native(s);
  }
}

}  // namespace

std::string to_page(std::string_view native) {
  if (!needs_page_form(native)) return std::string(native);
  std::string out;
  out.reserve(native.size() * 2);
  for (size_t i = 0; i < native.size();) {
    size_t n = valid_at(native, i);
    if (n == 0 || escape_at(native, i)) {
      // An invalid byte is escaped alone and the scan resumes right after it. A real escape
      // character has its four bytes escaped, giving 16 bytes of page text.
      size_t len = n == 0 ? 1 : n;
      for (size_t k = 0; k < len; ++k) put_escape(out, static_cast<uint8_t>(native[i + k]));
      i += len;
    } else {
      out.append(native.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string to_native(std::string_view page) {
  if (page.find('\xF4') == std::string_view::npos) return std::string(page);
  std::string out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size();) {
    if (escape_at(page, i)) {
      uint8_t byte = static_cast<uint8_t>(((static_cast<uint8_t>(page[i + 2]) - 0xBC) << 6) |
                                          (static_cast<uint8_t>(page[i + 3]) - 0x80));
      // to_page never escapes a lone byte below 80, so nothing is lost here. Decoding U+10FF2F
      // would put a '/' into the name and split it.
      if (byte >= 0x80) {
        out += static_cast<char>(byte);
        i += 4;
        continue;
      }
    }
    out += page[i++];
  }
  return out;
}

void args_to_native(Json& args) {
  if (!args.is_object()) return;
  static const char* const kPathKeys[] = {"path", "from", "to", "journal", "defaultPath"};
  auto convert = [](Json& obj) {
    for (const char* key : kPathKeys) {
      auto it = obj.find(key);
      if (it != obj.end()) path_to_native(*it);
    }
    auto paths = obj.find("paths");
    if (paths != obj.end() && paths->is_array())
      for (Json& p : *paths) path_to_native(p);
  };
  convert(args);
  // Only one level down: an "options" inside "options" is not searched.
  auto options = args.find("options");
  if (options != args.end() && options->is_object()) convert(*options);
}

}  // namespace sorvio::shell::namebytes
