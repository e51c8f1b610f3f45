// The fs service's moves: rename, copy_file and remove, with the identities
// and error codes the page's rename engine relies on to never lose a file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "ipc.h"

namespace sorvio::shell::fsmoves {

// An answer: a value, or the error text the page receives. Failures read
// "{what}：{system text} [{ECODE}]"; the code is what the page goes by.
struct Outcome {
  bool ok = false;
  Json value;
  std::string error;
};

// rename {from, to, expect?, journal?}: renames without replacing. With
// `expect` (an identity) only that file moves; with `journal` (a file path)
// the line {"from","to","id"} is appended there first, on a line of its own,
// and a record that cannot be written stops the rename ("写入改名记录失败").
// Answers the moved file's identity.
Outcome rename(const Json& args);

// copy_file {from, to}: answers {source, copy}, the two files' identities.
Outcome copy(const Json& args);

// remove {path, recursive?, expect?, empty_folder?}: with `expect`, a file is
// removed only when it is that file; with `empty_folder`, only an empty folder.
Outcome remove(const Json& args);

// "{what}：{system text} [{ECODE}]", the text of a failure the page tells apart.
std::string failure_text(const char* what, int err);

// An identity as the page holds it: {dev, ino, size, mtime}, whole numbers as
// decimal texts (64-bit values do not fit the page's numbers).
Json id_json(const struct stat& st);

}  // namespace sorvio::shell::fsmoves
