// A test that needs a tool or service this machine lacks is skipped, except
// under CI (the CI variable set), where every test must run: there it fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define SORVIO_SKIP_OR_FAIL_IN_CI(reason)                            \
  do {                                                               \
    if (std::getenv("CI")) FAIL() << reason << " (CI runs every test)"; \
    GTEST_SKIP() << reason;                                          \
  } while (0)
