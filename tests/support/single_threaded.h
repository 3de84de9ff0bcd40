// Tests whose work all runs on the calling thread give ThreadSanitizer nothing to
// check, and under it an exhaustive loop costs ten times what it costs elsewhere.
// Such a test starts with QV_SKIP_UNDER_THREAD_SANITIZER(); the ordinary and
// AddressSanitizer builds run it in full.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QV_SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "runs on one thread: the other builds check it"
#else
#define QV_SKIP_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif
