#pragma once

// What the load driver's scenarios share: the programs it runs, line connections to them, signed requests,
// readings from /proc, and a little statistics.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ThreadSanitizer's runtime adds a background thread to every program built with it, the daemon included.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSanitizerThreads = 1;
#else
inline constexpr int kSanitizerThreads = 0;
#endif
#else
inline constexpr int kSanitizerThreads = 0;
#endif

// Paths of the programs the driver runs, fixed by the build.
struct Programs {
  std::string daemon = SVCD_BENCH_DAEMON;
  std::string floodCore = SVCD_BENCH_FLOOD_CORE;
  std::string echo = SVCD_BENCH_ECHO;
  std::string relay = SVCD_BENCH_RELAY;
  std::string minimal = SVCD_BENCH_MINIMAL;
};

// Ends the driver with a message: a setup that failed leaves nothing worth measuring.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

double toMicros(Clock::duration d);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return dir + "/" + std::string(name); }
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string dir;
};

// A program the driver started, with its pidfd. Killed (SIGKILL) and reaped at destruction if still there.
class Child {
 public:
  // Runs argv[0] with argv, standard input from /dev/null, standard output and error appended to outFile, or
  // standard output on stdoutFd when that is given. Signal mask and dispositions reset.
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::string& outFile,
                                      int stdoutFd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return childPid; }
  void signal(int sig);
  // Blocks in waitid on the pidfd until the child ends, and reaps it.
  void reap();
  // Waits for the exit and reaps; false when limit passes first.
  bool wait(std::chrono::milliseconds limit);

 private:
  Child() = default;
  pid_t childPid = -1;
  int pfd = -1;
  bool reaped = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// A client connection that reads whole lines. Reads block at most 10 s each, so a broken server ends the run
// instead of hanging it.
class LineConn {
 public:
  static std::unique_ptr<LineConn> dial(const std::string& address);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  bool send(std::string_view data);
  // The next line without its newline, valid until the next call; nullopt at end of stream, error or timeout.
  std::optional<std::string_view> readLine();
  int fd() const { return sock; }

 private:
  explicit LineConn(int fd);
  int sock;
  std::vector<char> buf;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Waits until the file at path contains text; false when limit passes first.
bool waitForText(const std::string& path, std::string_view text, std::chrono::milliseconds limit);

// A running daemon in its own temporary directory, with the flood core as its core.
class Daemon {
 public:
  struct Options {
    std::string network = "unix";
    std::vector<std::string> extraArgs;
  };
  Daemon(const Programs& programs, Options options);
  ~Daemon();  // SIGTERM, then SIGKILL if it has not ended within 30 s
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  const std::string& address() const { return addr; }  // "unix:/..." or "tcp:127.0.0.1:port"
  const std::string& token() const { return tok; }
  pid_t pid() const { return child->pid(); }
  TempDir& dir() { return tmp; }
  // The daemon's threads once idle: main, signal watch, shutdown, plus the lifecycle watcher when a limit is
  // set.
  int idleThreads() const { return threadsWhenIdle; }

 private:
  TempDir tmp;
  std::string addr;
  std::string tok = "bench-token-0123456789abcdef";
  std::unique_ptr<Child> child;
  int threadsWhenIdle = 0;
};

// A baseline server (echo_server or idle_minimal) on a Unix socket or TCP port in its own directory. The
// server writes "listening" once it accepts.
class Server {
 public:
  Server(const std::string& program, const std::string& network, const std::vector<std::string>& extraArgs = {});
  const std::string& address() const { return addr; }
  pid_t pid() const { return child->pid(); }

 private:
  TempDir tmp;
  std::string addr;
  std::unique_ptr<Child> child;
};

// A request line signed with token at the current time: {"cmd":...,"payload":{...},"sig":...,"ts":...,"v":2}.
// payload holds string members; empty means no payload.
std::string signedRequest(std::string_view token, std::string_view cmd,
                          const std::vector<std::pair<std::string, std::string>>& payload = {});

// Line kinds as a client tells them apart: replies carry "type" "ok" or "error", events "status" or "log".
bool isReply(std::string_view line);
bool isOkReply(std::string_view line);

// --- /proc readings ---

struct Memory {
  double rssKiB = 0;
  double privateKiB = 0;  // Private_Clean + Private_Dirty
};
Memory readMemory(pid_t pid);
int threadCount(pid_t pid);
// Voluntary plus involuntary context switches of all the process's threads.
long long contextSwitches(pid_t pid);
// CPU time of all the process's threads so far, in nanoseconds (the first field of each task's schedstat).
long long cpuNanos(pid_t pid);
// Waits until the process has exactly n threads; false when limit passes first.
bool waitThreads(pid_t pid, int n, std::chrono::milliseconds limit);

// --- statistics ---

// The value below which a fraction q of the samples lie (nearest rank). Sorts samples.
double quantile(std::vector<double>& samples, double q);
double median(std::vector<double> samples);

}  // namespace bench
