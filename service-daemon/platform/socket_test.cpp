/*
 * Tests Conn and Listener on real sockets. A read or an accept that is blocked is woken by close.
 * Every call on a closed Conn fails. A write to a peer that is gone fails, each write gets its own
 * time limit, and lines sent from several threads arrive whole. Unix sockets get their mode and
 * name limits checked, TCP listeners their addresses and the options on accepted sockets, and
 * every listener the way it reports failures. startBlocked lets a test act only once a call really
 * sleeps in the kernel, by reading the thread's state from /proc. socketPair gives a Conn with a
 * raw peer end, and connect gives a listener with both ends of one connection.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::waitUntil;

// True once the thread tid sleeps in the kernel, so a test can act on a call that is really blocked.
bool threadBlocked(pid_t tid) {
  // Reads the kernel's status line for one thread of this process; a thread that has already
  // exited leaves the file unreadable and the string empty.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
  // used; for "812 (worker) S 1 ..." the ')' is at 11 and the state letter at 13.
  std::size_t paren = all.rfind(')');
  // 'S' is an interruptible sleep; an empty or cut-short line gives false, so waitUntil keeps
  // polling.
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
}

// Runs fn on a thread and waits until that thread blocks in the kernel.
template <typename Fn>
auto startBlocked(Fn fn) {
  // Written by the worker and polled by this thread, hence atomic; 0 means the worker has not
  // started yet.
  std::atomic<pid_t> tid{0};
  // tid is captured by reference and fn by copy, and mutable lets a non-const fn be called.
  auto result = std::async(std::launch::async, [&tid, fn]() mutable {
    tid = ::gettid();
    return fn();
  });
  // A failed wait is recorded, and the caller still gets the future.
  EXPECT_TRUE(waitUntil([&] { return tid != 0 && threadBlocked(tid); }));
  return result;
}

// conn owns fds[0] through Conn; peer is the other end, which the test reads, writes or closes
// directly.
struct Pair {
  std::shared_ptr<Conn> conn;
  Fd peer;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<Conn>(Fd(fds[0])), Fd(fds[1])};
}

// A connected pair over a real listener: the accepted side and the dialled side.
struct Link {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Conn> server;
  std::shared_ptr<Conn> client;
};

Link connect(const std::string& network, const std::string& addr) {
  Link link;
  auto l = Listener::listen(network, addr);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
  if (!l.ok()) return link;
  link.listener = l.value();
  std::string target = network == "tcp" ? "127.0.0.1:" + std::to_string(link.listener->port()) : addr;
  auto c = dial(network, target);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  if (!c.ok()) return link;
  link.client = c.value();
  int err = 0;
  // The dial has already completed, so the connection waits in the backlog and accept returns
  // without blocking; err carries the error number when it returns null.
  link.server = link.listener->accept(err);
  EXPECT_NE(link.server, nullptr) << err;
  return link;
}

// In each case a read first blocks, and then one act decides how it ends. Our own close ends it
// with an error, the peer's close gives success with 0 bytes, and the peer's "abc" gives 3.
TEST(Conn, ReadTellsCloseFromPeerEnd) {
  enum class Act { closeSelf, closePeer, peerSends };
  struct Case {
    const char* name;
    Act act;
    bool wantOk;
    std::size_t wantCount;
    const char* wantError;
  };
  const Case cases[] = {
      {"our close wakes the reader with an error", Act::closeSelf, false, 0,
       "read: use of closed network connection"},
      {"peer's close is a clean end", Act::closePeer, true, 0, ""},
      {"data wakes the reader", Act::peerSends, true, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socketPair();
    auto conn = p.conn;
    // The lambda holds its own shared_ptr, so the Conn lives as long as the worker needs it.
    auto pending = startBlocked([conn] {
      char buf[16];
      return conn->read(buf, sizeof buf);
    });
    if (c.act == Act::closeSelf) p.conn->close();
    // Resetting the Fd closes the peer end, which the reader sees as end of stream.
    if (c.act == Act::closePeer) p.peer.reset();
    if (c.act == Act::peerSends) {
      ASSERT_EQ(::write(p.peer.get(), "abc", 3), 3);
    }
    // The 10 s bound turns a reader that never wakes into a test failure.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    util::Result<std::size_t> got = pending.get();
    EXPECT_EQ(got.ok(), c.wantOk);
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.wantCount);
    } else {
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

// Data is waiting in the buffer before the close, yet the read must still fail, so close wins over
// unread data.
TEST(Conn, ClosedConnFailsEveryCall) {
  Pair p = socketPair();
  ASSERT_EQ(::write(p.peer.get(), "buffered\n", 9), 9);
  p.conn->close();
  p.conn->close();  // again: no effect
  EXPECT_TRUE(p.conn->isClosed());
  char buf[16];
  auto r = p.conn->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read: use of closed network connection");
  util::Error w = p.conn->writeAll("x\n", 1s);
  EXPECT_EQ(w.message(), "write: use of closed network connection");
  EXPECT_GE(p.conn->fd(), 0);  // the number stays ours until the last owner lets go
}

TEST(Conn, WriteToVanishedPeerFailsWithoutSigpipe) {
  // SIGPIPE is set to its default for the test, and the old action is restored at the end.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);  // a raised SIGPIPE would end this test binary
  TempDir dir;
  for (std::string network : {"unix", "tcp"}) {
    SCOPED_TRACE(network);
    // A unix socket file in the temporary directory, or TCP on a port the kernel picks.
    Link link = connect(network, network == "unix" ? dir.file("s.sock") : "127.0.0.1:0");
    ASSERT_TRUE(link.client && link.server);
    link.client.reset();
    // A TCP peer answers the first write with a reset; the write after that fails.
    util::Error err;
    // Each attempt is a whole writeAll with its own 5 s limit; polling stops at the first error.
    ASSERT_TRUE(waitUntil([&] {
      err = link.server->writeAll("line\n", 5s);
      return !err.ok();
    }));
    // The kernel may report either EPIPE or ECONNRESET for the failing write, so both texts are
    // accepted.
    EXPECT_TRUE(err.message() == "write: broken pipe" || err.message() == "write: connection reset by peer")
        << err.message();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Conn, StalledWriteTimesOutAndNextWriteGetsItsOwnLimit) {
  Pair p = socketPair();
  const std::string chunk(4 << 20, 'z');  // far more than a socket buffer holds
  // Nothing reads the peer yet, so the write stalls once the buffer fills and hits its 200 ms
  // limit.
  util::Error first = p.conn->writeAll(chunk, 200ms);
  EXPECT_EQ(first.message(), "write: i/o timeout");

  // The buffer is still full. A deadline left over from the first write would fail this one at once.
  int peer = p.peer.get();
  // Drains the peer until end of stream, which comes from the shutdown further down.
  auto drained = std::async(std::launch::async, [peer] {
    std::size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  });
  util::Error second = p.conn->writeAll(chunk, 60s);
  EXPECT_TRUE(second.ok()) << second.message();
  ::shutdown(p.conn->fd(), SHUT_WR);
  ASSERT_EQ(drained.wait_for(30s), std::future_status::ready);
  // The total is the part of the first chunk that fit before the timeout plus all of the second,
  // so it must exceed one chunk.
  EXPECT_GT(drained.get(), chunk.size());
}

// Four writers each send 20 lines of the form "w:i:" plus 300000 copies of one letter. The reader
// checks that every line arrives unbroken and that each writer's lines come in order.
TEST(Conn, ConcurrentWritersNeverInterleaveLines) {
  Pair p = socketPair();
  constexpr int kWriters = 4;
  constexpr int kLines = 20;
  constexpr std::size_t kPad = 300000;  // more than a socket buffer holds: every line takes several sends
  int peer = p.peer.get();
  auto received = std::async(std::launch::async, [peer] {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([conn = p.conn, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string line =
            std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(kPad, char('a' + w)) + "\n";
        // Each line needs several sends, so writeAll must keep other writers out until the whole
        // line is out.
        EXPECT_TRUE(conn->writeAll(line, 60s).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  ::shutdown(p.conn->fd(), SHUT_WR);
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  std::string all = received.get();
  // The next line number expected from each writer, which is also a count of its lines seen so
  // far.
  int next[kWriters] = {};
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    // The writer index is a single digit, which works while kWriters stays below 10.
    int w = line[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 20);
    // For example, writer 2's third line must be "2:2:" followed by 300000 'c'; any interleaved or
    // reordered bytes fail the comparison.
    std::string want =
        std::to_string(w) + ":" + std::to_string(next[w]++) + ":" + std::string(kPad, char('a' + w));
    ASSERT_EQ(line, want);
  }
  // Every writer's 20 lines arrived, none lost.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines);
}

TEST(Listener, UnixPathSocketIsBornPrivate) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  mode_t before = ::umask(0);  // a wide-open mask: only the listener's own care gives 0600
  auto l = Listener::listen("unix", path);
  // Puts the caller's mask back and returns the mask that was in force just before, so the
  // listener's temporary change is checked below.
  mode_t during = ::umask(before);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(during, 0u);  // restored after the bind
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 07777 drops the file-type bits, leaving the permissions: owner read and write only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The dev and ino the listener recorded must match the file now on disk.
  const FileId& id = l.value()->socketFile();
  EXPECT_TRUE(id.valid);
  EXPECT_EQ(id.dev, st.st_dev);
  EXPECT_EQ(id.ino, st.st_ino);
}

// A path name may have at most 107 bytes, and a name starting with '@' at most 108, '@' included.
// One byte more makes the bind fail with EINVAL.
TEST(Listener, UnixNamesWithinLimits) {
  TempDir dir;
  // pathOf pads the directory prefix with 'p' to exactly len bytes; len must be at least the
  // prefix length. With a 30-byte prefix, pathOf(107) adds 77 'p'.
  std::string base = dir.file("");
  auto pathOf = [&](std::size_t len) { return base + std::string(len - base.size(), 'p'); };
  // The process id keeps '@' names from parallel runs apart, since they create no file in the
  // temporary directory.
  std::string abstract = "@svcd-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::string name;
    std::string addr;
    bool wantFile;
    std::string wantError;  // empty: listens and takes a connection
  };
  const Case cases[] = {
      {"path of 107 bytes", pathOf(107), true, ""},
      {"path of 108 bytes", pathOf(108), false, "bind: invalid argument"},
      {"abstract name", abstract + "short", false, ""},
      {"abstract name of 108 bytes", abstract + std::string(108 - abstract.size(), 'a'), false, ""},
      {"abstract name of 109 bytes", abstract + std::string(109 - abstract.size(), 'a'), false,
       "bind: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::listen("unix", c.addr);
    struct stat st {};
    // Only a bound path creates a file; a '@' name or a failed bind leaves none.
    EXPECT_EQ(::lstat(c.addr.c_str(), &st) == 0, c.wantFile);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l.value()->socketFile().valid, c.wantFile);
    auto client = dial("unix", c.addr);
    ASSERT_TRUE(client.ok()) << client.error().message();
    int err = 0;
    EXPECT_NE(l.value()->accept(err), nullptr) << err;
  }
}

// Each address is listened on, then dialled at dialHost with the chosen port. ":0" listens on all
// addresses and must still take an IPv4 client. The IPv6 case is skipped where ::1 cannot be
// bound.
TEST(Listener, TcpAddresses) {
  struct Case {
    const char* addr;
    const char* dialHost;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {":0", "127.0.0.1"},  // all addresses, IPv4 clients included
      {"localhost:0", "127.0.0.1"},
      {"[::1]:0", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto l = Listener::listen("tcp", c.addr);
    // Only the IPv6 loopback case may be skipped; any other listen failure fails the test.
    if (!l.ok() && std::string(c.dialHost) == "[::1]") {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << l.error().message();
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().message();
    // TCP listeners have no socket file.
    EXPECT_FALSE(l.value()->socketFile().valid);
    ASSERT_GT(l.value()->port(), 0);
    auto client = dial("tcp", std::string(c.dialHost) + ":" + std::to_string(l.value()->port()));
    ASSERT_TRUE(client.ok()) << client.error().message();
    int err = 0;
    auto server = l.value()->accept(err);
    ASSERT_NE(server, nullptr) << err;
    int fd = server->fd();
    // Accepted sockets must carry close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct Opt {
      int level;
      int name;
      int want;
    };
    // The expected values: TCP_NODELAY and SO_KEEPALIVE on, 15 s of idle time before probing,
    // probes every 15 s, and 9 probes.
    for (Opt o : {Opt{IPPROTO_TCP, TCP_NODELAY, 1}, Opt{SOL_SOCKET, SO_KEEPALIVE, 1},
                  Opt{IPPROTO_TCP, TCP_KEEPIDLE, 15}, Opt{IPPROTO_TCP, TCP_KEEPINTVL, 15},
                  Opt{IPPROTO_TCP, TCP_KEEPCNT, 9}}) {
      int v = -1;
      socklen_t len = sizeof v;
      ASSERT_EQ(::getsockopt(fd, o.level, o.name, &v, &len), 0);
      EXPECT_EQ(v, o.want) << "option " << o.name;
    }
  }
}

// The busy listener holds a port to collide with. A regular file at the path and a missing
// directory make the unix binds fail. 70000 is above the largest port, 65535.
TEST(Listener, ReportsListenFailures) {
  auto busy = Listener::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  TempDir dir;
  dir.write("file", "keep");
  struct Case {
    std::string network;
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"tcp", "[::1]", "address [::1]: missing port in address"},
      {"tcp", "127.0.0.1:70000", "address 70000: invalid port"},
      {"tcp", "127.0.0.1:" + std::to_string(busy.value()->port()), "bind: address already in use"},
      {"unix", dir.file("file"), "bind: address already in use"},
      {"unix", dir.file("missing/s.sock"), "bind: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto l = Listener::listen(c.network, c.addr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), c.want);
  }
}

TEST(Listener, CloseWakesBlockedAccept) {
  TempDir dir;
  for (std::string network : {"unix", "tcp"}) {
    SCOPED_TRACE(network);
    auto l = Listener::listen(network, network == "unix" ? dir.file("a.sock") : "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    auto listener = l.value();
    auto pending = startBlocked([listener] {
      int err = 0;
      auto conn = listener->accept(err);
      return std::make_pair(conn, err);
    });
    // The second close must have no effect.
    listener->close();
    listener->close();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto [conn, err] = pending.get();
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(err, 0);
    int again = 0;
    EXPECT_EQ(listener->accept(again), nullptr);  // and every accept after the close fails at once
    EXPECT_NE(again, 0);
  }
}

}  // namespace
}  // namespace platform
