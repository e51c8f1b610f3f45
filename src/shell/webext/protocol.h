// What the window process and the web extension agree on.
#pragma once

namespace sorvio::shell {

// The user message carrying a read grant to a page: parameters "(sstt)"
// (grant id, path in the page's form or "", offset, length) and the open
// file as its one descriptor. The extension replies with a boolean: stored.
inline constexpr const char* kReadGrantMessage = "sorvio.read-grant";
// Handed to the extension at start-up with the page origin ("(ss)"); an
// extension of another protocol stays idle.
inline constexpr const char* kFastReadProtocol = "1";
// Where the extension lies in the build tree, relative to the executable's
// folder; installed, where the build settings say (SORVIO_INSTALLED_WEBEXT_DIR).
inline constexpr const char* kBuildWebExtensionDir = "webext";
inline constexpr const char* kWebExtensionFile = "libsorvio_webext.so";

}  // namespace sorvio::shell
