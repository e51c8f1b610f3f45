// A test that needs a tool or service this machine lacks is skipped, except
// under CI (the CI variable set), where every test must run: there it fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define SORVIO_SKIP_WITHOUT(what)                                                       \
  do {                                                                                  \
    if (std::getenv("CI")) FAIL() << what << " is missing: CI runs every test that needs it"; \
    GTEST_SKIP() << what << " is missing";                                              \
  } while (0)
