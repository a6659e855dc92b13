// Baseline for the ping round trip: a raw line echo server. One thread per connection (started as the daemon
// starts its handlers, with the same stack size), a line buffer of the daemon's initial size allocated on the
// first read, and one write per line. No JSON, no signature: what is left is the cost of the sockets, the
// threads and the wake-ups, which the daemon cannot avoid either.
//
// With --sign it also computes the HMAC-SHA256 of every line with the daemon's own signing code before it
// echoes the line: the least a server that checks signatures must do, which calibrates how much of the
// daemon's extra time is the signature check alone.
//
//   echo_server unix:/path | tcp:127.0.0.1:port [--sign]
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/raw_socket.h"
#include "protocol/hmac.h"
#include "util/thread.h"

namespace {

constexpr std::size_t kInitialBytes = 8192;
constexpr std::size_t kMaxBytes = 262144;

bool signLines = false;
volatile char signSink;

void sign(std::string_view line) {
  char sig[protocol::kSigHexDigits];
  protocol::computeSigHex(line, "echo-signing-key-0123456789", sig);
  signSink = sig[0];
}

void serve(int fd) {
  std::vector<char> buf;
  std::size_t start = 0;
  std::size_t end = 0;
  for (;;) {
    if (buf.empty()) buf.resize(kInitialBytes);
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() < kMaxBytes) {
        buf.resize(buf.size() * 2);
      } else {
        break;
      }
    }
    ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end += static_cast<std::size_t>(n);
    for (;;) {
      auto* nl = static_cast<char*>(std::memchr(buf.data() + start, '\n', end - start));
      if (nl == nullptr) break;
      std::size_t lineEnd = static_cast<std::size_t>(nl - buf.data()) + 1;
      if (signLines) sign(std::string_view(buf.data() + start, lineEnd - 1 - start));
      if (!bench::sendAll(fd, std::string_view(buf.data() + start, lineEnd - start))) {
        ::close(fd);
        return;
      }
      start = lineEnd;
    }
    if (start == end) start = end = 0;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  signLines = argc == 3 && std::string_view(argv[2]) == "--sign";
  if (argc != 2 && !signLines) {
    std::fprintf(stderr, "usage: %s unix:/path | tcp:host:port [--sign]\n", argv[0]);
    return 2;
  }
  int lfd = bench::listenOn(argv[1]);
  if (lfd < 0) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Tells the driver that connections are accepted from now on.
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
  int family = bench::parseAddress(argv[1]).family;
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return 1;
    }
    bench::setNoDelay(fd, family);
    if (!util::startThread([fd] { serve(fd); }).ok()) ::close(fd);
  }
}
