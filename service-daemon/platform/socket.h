#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "util/error.h"
#include "util/sync.h"

namespace platform {

// One client connection (Unix-domain or TCP), shared by its handler thread and every broadcasting thread
// through std::shared_ptr. Reads come from one thread at a time; writes from any thread, one whole buffer at
// a time under the connection's own write lock, so lines never interleave. The descriptor is released only
// when the last owner lets go, so no thread ever touches a reused number.
class Conn {
 public:
  explicit Conn(Fd fd);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks until some bytes arrive. Returns the count, 0 at a clean end of stream, or an error ("read: ..."
  // with the system's text). Once close() has run, every read reports an error, also the end of stream that
  // the shutdown makes the kernel deliver to a blocked reader. EINTR is retried.
  util::Result<std::size_t> read(char* buf, std::size_t n);

  // Writes all of data, or fails. The write holds the connection's write lock for its whole duration and is
  // bounded by limit, counted from this call (time spent waiting for the lock included); no deadline outlives
  // it. Errors: "write: i/o timeout", "write: use of closed network connection", "write: <system text>".
  // Never raises SIGPIPE. A failure after part of the data went out leaves the peer with a truncated line;
  // the caller then closes the connection.
  util::Error writeAll(std::string_view data, std::chrono::nanoseconds limit);

  // Shuts the socket down in both directions, which wakes a blocked reader, and marks the connection closed.
  // Any number of calls from any thread; the descriptor stays open until the destructor.
  void close();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

  int fd() const { return sock.get(); }

 private:
  Fd sock;
  std::atomic<bool> closed{false};
  util::Mutex writeMu;
};

// Identity of a socket file in the file system, to act only on the file this daemon created.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

// A listening stream socket. The main thread blocks in accept(); close() from another thread wakes it.
class Listener {
 public:
  // Opens a listener. network "unix": addr is a path, or "@name" for Linux's abstract namespace (no file);
  // the socket file is created with mode 0600 from birth. network "tcp": addr is host:port (IPv4, bracketed
  // IPv6, a name resolved to its first IPv4 address else its first address, empty host for all addresses; a
  // port number or service name, 0 for any). SO_REUSEADDR on; backlog the system's maximum (SOMAXCONN
  // read from /proc/sys/net/core/somaxconn when possible). On failure the message names the failed operation
  // and ends with the system's lower-case text, e.g. "bind: address already in use"; it is the %v of the
  // fatal listen line.
  static util::Result<std::shared_ptr<Listener>> listen(std::string_view network, std::string_view addr);

  // Waits for a connection. Retries EINTR and ECONNABORTED by itself. Accepted sockets are close-on-exec; TCP
  // ones get TCP_NODELAY and keep-alive (15 s idle, 15 s interval, 9 probes). On failure returns the errno
  // value in err (and a null pointer); after close() it fails at once.
  std::shared_ptr<Conn> accept(int& err);

  // Stops accepting and wakes a blocked accept(). Any number of calls from any thread.
  void close();

  // For "unix" listeners on a path: the identity of the socket file bound, read right after bind.
  const FileId& socketFile() const { return boundFile; }

  // The port actually bound, for TCP listeners (useful with port 0); 0 otherwise.
  int port() const { return boundPort; }

 private:
  Fd sock;
  std::atomic<bool> closed{false};
  FileId boundFile;
  int boundPort = 0;
  bool tcp = false;  // accepted connections get the TCP options
};

// Connects to a daemon: network "unix" or "tcp" as for Listener::listen. For clients and tests.
util::Result<std::shared_ptr<Conn>> dial(std::string_view network, std::string_view addr);

}  // namespace platform
