// Baseline for idle memory and wake-ups: the least a program with the daemon's libraries (libcrypto and the
// C++ runtime) and the daemon's idle threads can cost. The main thread blocks in accept on a listener (and
// closes what it accepts, so the driver can probe it), a signal watch thread waits for SIGTERM or SIGINT, and
// a shutdown thread waits to be told; the signal ends the program through it. util::startThread adds the
// reaper that unmaps finished threads' stacks, as in the daemon.
//
//   idle_minimal unix:/path | tcp:host:port
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/raw_socket.h"
#include "util/sync.h"
#include "util/thread.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s unix:/path | tcp:host:port\n", argv[0]);
    return 2;
  }
  // Keeps libcrypto a real dependency of this program, as it is of the daemon.
  if (OpenSSL_version_num() == 0) return 1;

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto stop = std::make_shared<util::OneShotEvent>();
  bool started = util::startThread([stop, term] {
                   int sig = 0;
                   while (sigwait(&term, &sig) != 0) {
                   }
                   stop->signal();
                 }).ok() &&
                 util::startThread([stop] {
                   stop->wait();
                   std::_Exit(0);
                 }).ok();
  if (!started) return 1;

  int lfd = bench::listenOn(argv[1]);
  if (lfd < 0) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Tells the driver that connections are accepted from now on.
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}
