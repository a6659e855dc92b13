// Baseline for the output relay: pipe -> buffered line reader -> one write per line per reader. It accepts
// READERS connections, then runs the core with its standard output on a pipe, and writes every line, with its
// newline, to each reader in its own write call, one reader after another, as a relay without batching does.
// It exits when the core's output ends.
//
//   raw_relay unix:/path READERS CORE ARG...
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/raw_socket.h"

extern char** environ;

namespace {

constexpr std::size_t kBufferBytes = 65536;

// Runs argv with standard output on a new pipe; returns the pid and the read end.
pid_t spawnWithPipe(char** argv, int& readEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  readEnd = fds[0];
  return pid;
}

void relay(int in, const std::vector<int>& readers) {
  std::vector<char> buf(kBufferBytes);
  std::size_t start = 0;
  std::size_t end = 0;
  for (;;) {
    if (end == buf.size()) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    ssize_t n = ::read(in, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    end += static_cast<std::size_t>(n);
    for (;;) {
      auto* nl = static_cast<char*>(std::memchr(buf.data() + start, '\n', end - start));
      if (nl == nullptr) break;
      std::size_t lineEnd = static_cast<std::size_t>(nl - buf.data()) + 1;
      std::string_view line(buf.data() + start, lineEnd - start);
      for (int fd : readers) bench::sendAll(fd, line);
      start = lineEnd;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s unix:/path READERS CORE ARG...\n", argv[0]);
    return 2;
  }
  int lfd = bench::listenOn(argv[1]);
  if (lfd < 0) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int want = std::atoi(argv[2]);
  std::vector<int> readers;
  while (static_cast<int>(readers.size()) < want) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      readers.push_back(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return 1;
    }
  }
  int in = -1;
  pid_t pid = spawnWithPipe(argv + 3, in);
  if (pid < 0) {
    std::fprintf(stderr, "spawn %s failed\n", argv[3]);
    return 1;
  }
  relay(in, readers);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : readers) ::close(fd);
  return 0;
}
