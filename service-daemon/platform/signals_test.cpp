#include "platform/signals.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Signals, WaitReturnsTheBlockedSignal) {
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &old), 0);
  blockTerminationSignals();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, sig), 1);
    // Blocked, the signal waits for us instead of ending the test binary.
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
    EXPECT_EQ(waitTerminationSignal(), sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace platform
