/*
 * Parses, prints and orders semantic versions, and builds the application's fixed configuration
 * from constants in the header and the build settings. Parsing is strict: a malformed version
 * gives nullopt, never a partly filled value. package_info sends the compiled-in version text
 * through that parser, while app_config passes the same text on unparsed. Apart from the icon,
 * whose pixels stay in linked-in static data, the functions return fresh values and share no
 * state.
 */
#include "app_config.h"

#include <charconv>
#include <stdexcept>

#include "build_settings.h"

extern "C" {
// The two symbols mark the first byte of the icon and the byte just past its end; only their
// addresses give the length.
extern const uint8_t sorvio_default_icon_rgba[];
extern const uint8_t sorvio_default_icon_rgba_end[];
}

namespace sorvio::config {

namespace {

// Accepts plain decimal digits only. "0" passes but "01" does not, and the whole text must be
// consumed, so "1x" fails, as does a number too large for 64 bits.
bool parse_number(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: "rc." leaves start at 3, the
  // part there is empty, and the text is refused.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    // Applies to pre-release text only: "rc.01" is refused there, while a build of "01" is
    // accepted.
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemVer> SemVer::parse(const std::string& text) {
  std::string_view s = text;
  SemVer v;
  // Build metadata is cut off first because it may contain a dash: in "1.2.3+a-b" the dash must
  // not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    s = s.substr(0, dash);
  }
  size_t d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(s.substr(0, d1), v.major) || !parse_number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(s.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

int SemVer::compare(const SemVer& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(major, o.major)) return c;
  if (int c = cmp(minor, o.minor)) return c;
  if (int c = cmp(patch, o.patch)) return c;
  // With equal numbers a release ranks above its own pre-releases: 1.0.0 is greater than
  // 1.0.0-rc.1.
  if (pre.empty() || o.pre.empty()) return pre.empty() == o.pre.empty() ? 0 : (pre.empty() ? 1 : -1);
  // Identifier by identifier: numbers numerically and below text, text by bytes.
  size_t i = 0, j = 0;
  while (i <= pre.size() && j <= o.pre.size()) {
    size_t ie = pre.find('.', i), je = o.pre.find('.', j);
    std::string_view a = std::string_view(pre).substr(i, ie == std::string::npos ? std::string::npos : ie - i);
    std::string_view b = std::string_view(o.pre).substr(j, je == std::string::npos ? std::string::npos : je - j);
    uint64_t na = 0, nb = 0;
    bool an = parse_number(a, na) || a == "0", bn = parse_number(b, nb) || b == "0";
    int c;
    // Comparing as numbers puts "rc.2" below "rc.10"; by bytes it would be the other way round.
    if (an && bn) c = cmp(na, nb);
    else if (an != bn) c = an ? -1 : 1;
    else c = a < b ? -1 : (a > b ? 1 : 0);
    if (c) return c;
    // When all shared identifiers are equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    if (ie == std::string::npos || je == std::string::npos) {
      if (ie == std::string::npos && je == std::string::npos) return 0;
      return ie == std::string::npos ? -1 : 1;
    }
    i = ie + 1;
    j = je + 1;
  }
  return 0;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;

  WindowConfig main;
  // app_capability grants its commands to this label, so renaming the window here without changing
  // it there leaves its page with no services.
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1000.0;
  main.height = 720.0;
  c.windows.push_back(main);

  c.build.dev_url = "http://127.0.0.1:1420/";
  c.build.frontend_dist = "../dist";
  c.build.icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};

  c.plugins = nlohmann::json::object();
  c.plugins["updater"] = {{"endpoints", nlohmann::json::array({SORVIO_UPDATE_ENDPOINT})},
                          {"pubkey", SORVIO_UPDATE_PUBKEY}};
  c.csp = std::nullopt;
  return c;
}

PackageInfo package_info() {
  auto v = SemVer::parse(kVersion);
  // Guards against an edit of kVersion that is not a semantic version, since dereferencing an
  // empty optional would be undefined.
  if (!v) throw std::runtime_error("invalid version text");
  return PackageInfo{kProductName, *v, kDescription, "sorvio"};
}

Icon default_window_icon() {
  Icon icon;
  icon.rgba = sorvio_default_icon_rgba;
  // The byte count follows the linked data, but width and height are written by hand. At 512 by
  // 512 with 4 bytes a pixel it should come to 1,048,576, so a new icon size means changing both
  // lines below.
  icon.size = static_cast<size_t>(sorvio_default_icon_rgba_end - sorvio_default_icon_rgba);
  icon.width = 512;
  icon.height = 512;
  return icon;
}

}  // namespace sorvio::config
