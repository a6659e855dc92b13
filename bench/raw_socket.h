#pragma once

// Plain stream sockets for the baselines and the driver: no deadlines, no framing, no shared state. An
// address is written as the daemon's listen option is: "unix:/path" or "tcp:host:port" (IPv4 host).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// Parses "unix:/path" or "tcp:1.2.3.4:port"; family AF_UNSPEC when the text is neither.
inline SockAddr parseAddress(std::string_view where) {
  SockAddr a;
  if (where.substr(0, 5) == "unix:") {
    std::string_view path = where.substr(5);
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    if (path.size() >= sizeof(un->sun_path)) return a;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    a.family = AF_UNIX;
  } else if (where.substr(0, 4) == "tcp:") {
    std::string_view hostPort = where.substr(4);
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return a;
    std::string host(hostPort.substr(0, colon));
    int port = std::stoi(std::string(hostPort.substr(colon + 1)));
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return a;
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
  }
  return a;
}

// Sets TCP_NODELAY, as the daemon does on its accepted TCP connections; harmless on Unix sockets.
inline void setNoDelay(int fd, int family) {
  if (family != AF_INET) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on where, or -1 (errno set).
inline int listenOn(std::string_view where) {
  SockAddr a = parseAddress(where);
  if (a.family == AF_UNSPEC) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.family == AF_UNIX) ::unlink(reinterpret_cast<sockaddr_un*>(&a.storage)->sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A connected socket to where, or -1 (errno set).
inline int connectTo(std::string_view where) {
  SockAddr a = parseAddress(where);
  if (a.family == AF_UNSPEC) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a.storage), a.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  setNoDelay(fd, a.family);
  return fd;
}

// Writes all of data with MSG_NOSIGNAL, blocking; false on any failure.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace bench
