// A stand-in core for load runs. Called as the daemon calls its core: flood_core run --disable-color -c FILE.
// FILE holds one command:
//   flood N   write N numbered lines (bench/flood_line.h) to standard output as fast as the pipe takes them,
//             in 64 KiB writes, then exit 0
//   wait      write "ready" and wait; SIGTERM ends it (default action)
//   ignore    ignore SIGTERM, write "ready" and wait; only SIGKILL ends it
// A waiting core also ends when its parent has gone.
// It is kept this small so that its own cost is the same, and negligible, under the daemon and the baselines.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/flood_line.h"

namespace {

bool writeAll(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int flood(unsigned long long lines) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kLine = bench::kFloodLineBytes + 1;
  std::vector<char> buf(kChunk);
  std::size_t used = 0;
  for (unsigned long long i = 0; i < lines; ++i) {
    if (used + kLine > kChunk) {
      if (!writeAll(buf.data(), used)) return 1;
      used = 0;
    }
    bench::formatFloodLine(buf.data() + used, i);
    buf[used + kLine - 1] = '\n';
    used += kLine;
  }
  return writeAll(buf.data(), used) ? 0 : 1;
}

int waitForSignal(bool ignoreTerm) {
  if (ignoreTerm) std::signal(SIGTERM, SIG_IGN);
  if (!writeAll("ready\n", 6)) return 1;
  // Ends once its parent has gone, so that a run that was given up leaves no core behind.
  pid_t parent = ::getppid();
  while (::getppid() == parent) ::sleep(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s run --disable-color -c FILE\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[4], "r");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[4]);
    return 2;
  }
  char word[16] = {};
  unsigned long long n = 0;
  int got = std::fscanf(f, "%15s %llu", word, &n);
  std::fclose(f);
  if (got >= 2 && std::strcmp(word, "flood") == 0) return flood(n);
  if (got >= 1 && std::strcmp(word, "wait") == 0) return waitForSignal(false);
  if (got >= 1 && std::strcmp(word, "ignore") == 0) return waitForSignal(true);
  std::fprintf(stderr, "unknown command in %s\n", argv[4]);
  return 2;
}
