// File names are bytes; the page's texts are Unicode. A name that is not
// UTF-8 (GBK from a zip archive made on Chinese Windows, say) travels to the
// page with each byte that is not part of valid UTF-8 written as the
// character U+10FF00 + byte, and comes back to its very bytes. A name that
// really holds one of those 256 characters has their bytes written the same
// way, so every byte string makes the round trip.
#pragma once

#include <string>
#include <string_view>

#include "ipc.h"

namespace sorvio::shell::namebytes {

// The page's form of a native name or path.
std::string to_page(std::string_view native);

// The native bytes of a name or path in the page's form. Only bytes from
// 0x80 come back this way: a character that would stand for a plain ASCII
// byte (a separator, NUL) stays as it is.
std::string to_native(std::string_view page);

// The path arguments of a page call ("path", "from", "to", "journal",
// "defaultPath", the texts of "paths", also inside "options") to their bytes.
void args_to_native(Json& args);

}  // namespace sorvio::shell::namebytes
