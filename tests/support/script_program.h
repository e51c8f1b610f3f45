// An update package's program for the tests: a real executable of this
// machine (SORVIO_SCRIPT_PROGRAM) that runs `script` when started, with the
// program's own path as $0.
#pragma once

#include <string>

#include "files.h"

namespace testsupport {

inline std::string script_program(const std::string& script) {
  return slurp(SORVIO_SCRIPT_PROGRAM) + "\n#!sorvio-script\n" + script;
}

}  // namespace testsupport
