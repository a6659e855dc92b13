#include "platform/signals.h"

#include <pthread.h>

#include <cerrno>

namespace platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitTerminationSignal() {
  sigset_t set = terminationSet();
  int sig;
  // With a valid set, sigwaitinfo fails only when interrupted by a handled signal.
  do {
    sig = ::sigwaitinfo(&set, nullptr);
  } while (sig < 0 && errno == EINTR);
  return sig;
}

}  // namespace platform
