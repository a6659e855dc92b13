#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/address.h"

namespace platform {

namespace {

constexpr const char* kClosedText = "use of closed network connection";

util::Error opError(std::string_view op, int err) { return util::sysError(op, "", err); }

util::Error closedError(std::string_view op) {
  return util::Error::failure(std::string(op) + ": " + kClosedText);
}

// Fills sa for a path or an "@name" in the abstract namespace; false when the name does not fit.
bool unixAddress(std::string_view addr, sockaddr_un& sa, socklen_t& len) {
  sa = sockaddr_un{};
  sa.sun_family = AF_UNIX;
  bool abstract = !addr.empty() && addr[0] == '@';
  // A path needs room for its terminating zero byte; an abstract name has none.
  if (addr.size() > sizeof sa.sun_path - (abstract ? 0 : 1)) return false;
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (abstract) sa.sun_path[0] = '\0';
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  return true;
}

// The kernel caps a listen backlog at somaxconn, so asking for somaxconn asks for the most there is.
int maxBacklog() {
  Fd f(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
  if (!f) return SOMAXCONN;
  char text[32];
  ssize_t n;
  do {
    n = ::read(f.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  long value = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < INT_MAX / 10) value = value * 10 + (text[i] - '0');
  }
  return value > 0 ? static_cast<int>(value) : SOMAXCONN;
}

// Keep-alive probes find a vanished desktop client even when it never sends a byte again.
void setAcceptedTcpOptions(int fd) {
  int on = 1;
  int idle = 15;
  int interval = 15;
  int count = 9;
  // Best effort: a connection without these options still works.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// connect that survives EINTR: an interrupted connect goes on in the background, so wait for its outcome.
int connectRetry(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) return errno;
  return err;
}

util::Result<Fd> openSocket(int family) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return opError("socket", errno);
  return s;
}

util::Error bindAndListen(int fd, const sockaddr* sa, socklen_t len) {
  if (::bind(fd, sa, len) < 0) return opError("bind", errno);
  if (::listen(fd, maxBacklog()) < 0) return opError("listen", errno);
  return {};
}

// Binds a Unix socket; for a path, the file is born 0600, so there is no moment in which another user could
// connect, and id records which file that is.
util::Error bindUnix(int fd, std::string_view addr, const sockaddr_un& sa, socklen_t len, FileId& id) {
  bool isPath = !addr.empty() && addr[0] != '@';
  // No other thread creates files while the daemon starts up, so narrowing the process-wide mask is safe.
  mode_t oldMask = isPath ? ::umask(0177) : 0;
  int err = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) < 0 ? errno : 0;
  if (isPath) ::umask(oldMask);
  if (err != 0) return opError("bind", err);
  struct stat st {};
  if (isPath && ::lstat(std::string(addr).c_str(), &st) == 0) id = FileId{st.st_dev, st.st_ino, true};
  return {};
}

// A dual-stack IPv6 socket serves IPv4 clients too; without IPv6 fall back to plain IPv4.
util::Result<Fd> openTcpListenSocket(SockAddr& sa) {
  util::Result<Fd> s = openSocket(sa.family());
  if (sa.wildcard && sa.family() == AF_INET6) {
    int off = 0;
    if (s.ok() && ::setsockopt(s.value().get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
      s = util::Error::failure("no dual stack");
    }
    if (!s.ok()) {
      sa = ipv4Any(sa.port);
      s = openSocket(AF_INET);
    }
  }
  if (!s.ok()) return s;
  int on = 1;
  if (::setsockopt(s.value().get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    return opError("setsockopt", errno);
  }
  return s;
}

int boundPortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

Conn::Conn(Fd fd) : sock(std::move(fd)) {}

[[gnu::hot]] util::Result<std::size_t> Conn::read(char* buf, std::size_t n) {
  for (;;) {
    if (isClosed()) return closedError("read");
    ssize_t got = ::recv(sock.get(), buf, n, 0);
    // The end of stream that shutdown delivers to a woken reader is not the peer's clean end.
    if (isClosed()) return closedError("read");
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return opError("read", errno);
  }
}

[[gnu::hot]] util::Error Conn::writeAll(std::string_view data, std::chrono::nanoseconds limit) {
  // The limit counts from the call, so time spent queued behind another writer is part of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  util::MutexLock lock(writeMu);
  const char* p = data.data();
  std::size_t left = data.size();
  if (isClosed()) return closedError("write");
  while (left > 0) {
    ssize_t n = ::send(sock.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (isClosed()) return closedError("write");
    if (err != EAGAIN && err != EWOULDBLOCK) return opError("write", err);
    auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) return util::Error::failure("write: i/o timeout");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    timespec ts{
        static_cast<time_t>(secs.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - secs).count())};
    pollfd pfd{sock.get(), POLLOUT, 0};
    // Whatever poll reports, the next send tells: room, an error, or another round until the deadline.
    if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) return opError("write", errno);
  }
  return {};
}

void Conn::close() {
  if (!closed.exchange(true, std::memory_order_acq_rel)) {
    // Best effort: the descriptor may already be dead; the flag alone makes every later call fail.
    ::shutdown(sock.get(), SHUT_RDWR);
  }
}

util::Result<std::shared_ptr<Listener>> Listener::listen(std::string_view network, std::string_view addr) {
  auto l = std::make_shared<Listener>();
  if (network == "unix") {
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unixAddress(addr, sa, len)) return opError("bind", EINVAL);
    util::Result<Fd> s = openSocket(AF_UNIX);
    if (!s.ok()) return s.error();
    l->sock = std::move(s.value());
    if (util::Error e = bindUnix(l->sock.get(), addr, sa, len, l->boundFile); !e.ok()) return e;
    if (::listen(l->sock.get(), maxBacklog()) < 0) return opError("listen", errno);
    return l;
  }
  if (network == "tcp") {
    util::Result<SockAddr> sa = resolveTcp(addr);
    if (!sa.ok()) return sa.error();
    util::Result<Fd> s = openTcpListenSocket(sa.value());
    if (!s.ok()) return s.error();
    l->sock = std::move(s.value());
    if (util::Error e = bindAndListen(l->sock.get(), sa.value().get(), sa.value().len); !e.ok()) return e;
    l->boundPort = boundPortOf(l->sock.get());
    l->tcp = true;
    return l;
  }
  return util::Error::failure("unknown network " + std::string(network));
}

std::shared_ptr<Conn> Listener::accept(int& err) {
  for (;;) {
    if (closed.load(std::memory_order_acquire)) {
      err = EINVAL;
      return nullptr;
    }
    int fd = ::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Fd c(fd);
      if (tcp) setAcceptedTcpOptions(fd);
      err = 0;
      return std::make_shared<Conn>(std::move(c));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    err = errno;
    return nullptr;
  }
}

void Listener::close() {
  if (!closed.exchange(true, std::memory_order_acq_rel)) {
    // On Linux shutdown, unlike close, wakes an accept blocked in another thread.
    ::shutdown(sock.get(), SHUT_RDWR);
  }
}

util::Result<std::shared_ptr<Conn>> dial(std::string_view network, std::string_view addr) {
  if (network == "unix") {
    sockaddr_un sa;
    socklen_t len = 0;
    if (!unixAddress(addr, sa, len)) return opError("connect", EINVAL);
    util::Result<Fd> s = openSocket(AF_UNIX);
    if (!s.ok()) return s.error();
    if (int err = connectRetry(s.value().get(), reinterpret_cast<const sockaddr*>(&sa), len); err != 0) {
      return opError("connect", err);
    }
    return std::make_shared<Conn>(std::move(s.value()));
  }
  if (network == "tcp") {
    util::Result<SockAddr> sa = resolveTcp(addr);
    if (!sa.ok()) return sa.error();
    // An address for all local addresses means this machine, as for the listener.
    if (sa.value().wildcard) sa = ipv4Loopback(sa.value().port);
    util::Result<Fd> s = openSocket(sa.value().family());
    if (!s.ok()) return s.error();
    if (int err = connectRetry(s.value().get(), sa.value().get(), sa.value().len); err != 0) {
      return opError("connect", err);
    }
    int on = 1;
    ::setsockopt(s.value().get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // best effort
    return std::make_shared<Conn>(std::move(s.value()));
  }
  return util::Error::failure("unknown network " + std::string(network));
}

}  // namespace platform
