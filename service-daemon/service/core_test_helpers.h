#pragma once

// Helpers for the unit tests of core supervision: a subscriber whose lines the test reads, and the daemon log
// pointed at a file the test reads.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/socket.h"
#include "service/log.h"
#include "service/manager.h"
#include "tests/support/support.h"

namespace service::testing {

using namespace std::chrono_literals;

// A manager for one test. Like the daemon's own it is never destroyed, since detached run threads may still
// use it; the list keeps it reachable, so the leak checker does not count it.
inline manager* testManager(std::string singboxPath) {
  static auto* all = new std::vector<manager*>;
  all->push_back(newManager(std::move(singboxPath)));
  return all->back();
}

// One end of a socketpair in the manager's subscriber set; the test reads the other end.
class Subscriber {
 public:
  explicit Subscriber(manager& mgr) : m(mgr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      conn = std::make_shared<platform::Conn>(platform::Fd(fds[0]));
      peer = platform::Fd(fds[1]);
      m.addSub(conn);
    }
  }
  ~Subscriber() {
    m.delSub(conn);
    conn->close();
  }

  // The next line without its "\n"; nullopt when none arrives within limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {peer.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(peer.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines up to and including the first that contains text; stops early when nothing more arrives.
  std::vector<std::string> readThrough(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> lines;
    while (auto line = readLine(limit)) {
      lines.push_back(*line);
      if (line->find(text) != std::string::npos) break;
    }
    return lines;
  }

 private:
  manager& m;
  std::shared_ptr<platform::Conn> conn;
  platform::Fd peer;
  std::string pending;
};

// The daemon log of this test binary, sent to a temporary file on first use and kept there: detached run
// threads of earlier tests may still log, so the file is never closed. Tests look for lines they alone make.
class CapturedLog {
 public:
  // Call at the start of a test: other tests of the binary may have pointed the log elsewhere.
  static CapturedLog& get() {
    static CapturedLog* log = new CapturedLog;  // never destroyed, like the log itself
    logOut.store(log->file.get());
    return *log;
  }

  std::string text() const { return testsupport::readFile(path); }
  bool waitFor(std::string_view line, std::chrono::milliseconds limit = 10s) const {
    return testsupport::waitUntil([&] { return text().find(line) != std::string::npos; }, limit);
  }

 private:
  CapturedLog() : path(dir.file("log")) {
    file = platform::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }

  testsupport::TempDir dir;
  std::string path;
  platform::Fd file;
};

}  // namespace service::testing
