/*
 * Holds the plumbing the scenarios share: starting and tracking child processes through pidfds,
 * temporary directories, line-reading client connections, starting the daemon and the baseline
 * servers, building signed requests, /proc readings and quantiles. Every spawned child's pidfd and
 * every temporary directory is recorded in a mutex-guarded set until its owner is destroyed, so
 * die() can kill and remove whatever is still live before it exits. Daemon and Server each own a
 * TempDir, build an address, spawn through Child::spawn and then poll an output file for a
 * readiness text. Because tmp is declared before child, the child is killed and reaped before its
 * directory is removed.
 */
#include "bench/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench/raw_socket.h"
#include "protocol/hmac.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/verify.h"

// Passed to posix_spawnp so every child inherits the driver's environment, TMPDIR and
// BENCH_DAEMON_WRAPPER included.
extern char** environ;

namespace bench {

namespace {

// Raw system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With a null siginfo and no flags this sends sig as kill() would, but only to the process the
// pidfd refers to.
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A missing or unreadable file gives an empty string, which waitForText treats as not yet
// containing the text and sumField as every field being zero.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The children still running and the directories not yet removed, so that a driver that gives up leaves
// none of them behind.
std::mutex liveMu;
std::set<int> live;              // pidfds; guarded by liveMu
std::set<std::string> liveDirs;  // guarded by liveMu

}  // namespace

// Prints the message first, then, under liveMu, kills every registered child and removes every
// registered directory.
void die(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("bench_driver: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  {
    std::lock_guard<std::mutex> lock(liveMu);
    for (int pfd : live) pidfdSendSignal(pfd, SIGKILL);
    std::error_code ec;
    for (const auto& dir : liveDirs) std::filesystem::remove_all(dir, ec);
  }
  // _Exit runs no destructors, so the Child destructors, which could each wait up to 10 s, never
  // run; the SIGKILLs above are what end the children.
  std::_Exit(1);
}

double toMicros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing six X's in place, which is why pattern's buffer is passed and
  // then copied into dir.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/svcd-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp: %s", std::strerror(errno));
  dir = pattern;
  // Registered only after mkdtemp has succeeded, so die() removes only directories that exist.
  std::lock_guard<std::mutex> lock(liveMu);
  liveDirs.insert(dir);
}

// Unregistered under the lock before removal; the error_code overload keeps a failed removal from
// throwing out of the destructor.
TempDir::~TempDir() {
  {
    std::lock_guard<std::mutex> lock(liveMu);
    liveDirs.erase(dir);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Truncates any earlier content and returns the full path, so callers can put it straight into an
// argument such as --token-file=.
std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string path = file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write %s", path.c_str());
  return path;
}

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv, const std::string& outFile,
                                    int stdoutFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Standard input comes from /dev/null and standard error is appended to outFile; standard output
  // goes to stdoutFd, or is a copy of that standard error, so both streams then land in the same
  // file.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask and default dispositions for every signal keep the driver's blocked or ignored
  // signals from reaching the child; the flood core's wait mode, for one, depends on SIGTERM's
  // default action.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::unique_ptr<Child> c(new Child);
  // posix_spawnp searches PATH when args[0] has no slash and reports failure through its return
  // value, not errno.
  int rc = posix_spawnp(&c->childPid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) die("spawn %s: %s", args[0], std::strerror(rc));
  // Nobody else reaps our children, so the pid cannot be reused before this.
  c->pfd = pidfdOpen(c->childPid);
  if (c->pfd < 0) die("pidfd_open: %s", std::strerror(errno));
  std::lock_guard<std::mutex> lock(liveMu);
  live.insert(c->pfd);
  return c;
}

// The pidfd is removed from live under the lock before it is closed, so die() never signals a
// descriptor number that has already been closed.
Child::~Child() {
  if (!reaped) {
    signal(SIGKILL);
    wait(10s);
  }
  std::lock_guard<std::mutex> lock(liveMu);
  live.erase(pfd);
  ::close(pfd);
}

// Does nothing once the child has been reaped.
void Child::signal(int sig) {
  if (!reaped) pidfdSendSignal(pfd, sig);
}

// Retries only on EINTR; any other failure of waitid still marks the child reaped.
void Child::reap() {
  if (reaped) return;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
  reaped = true;
}

// A pidfd becomes readable when its process exits, so poll waits for the exit without reaping; an
// EINTR restarts the wait with the full limit.
bool Child::wait(std::chrono::milliseconds limit) {
  if (reaped) return true;
  pollfd p{pfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  // Zero is a timeout and a negative value an error; both return false and leave the child
  // unreaped.
  if (rc <= 0) return false;
  reap();
  return true;
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back; the
// socket is closed before the port is returned in host order.
int freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("probe port: %s", std::strerror(errno));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// SO_RCVTIMEO makes a recv that waits 10 s fail, which readLine reports as nullopt.
LineConn::LineConn(int fd) : sock(fd), buf(64 * 1024) {
  timeval tv{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

LineConn::~LineConn() { ::close(sock); }

std::unique_ptr<LineConn> LineConn::dial(const std::string& address) {
  int fd = connectTo(address);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LineConn>(new LineConn(fd));
}

bool LineConn::send(std::string_view data) { return sendAll(sock, data); }

// Searches [start, end) for a newline first; only when none is there does it move the unread bytes
// to the front, and it doubles the buffer only when it is still full after that move. Example:
// with 65536 bytes, start 65000 and end 65536, the 536 bytes move to the front and end becomes 536
// with no growth. A partial line left when the stream ends is dropped.
std::optional<std::string_view> LineConn::readLine() {
  for (;;) {
    if (auto* nl = static_cast<char*>(std::memchr(buf.data() + start, '\n', end - start))) {
      std::string_view line(buf.data() + start, static_cast<std::size_t>(nl - (buf.data() + start)));
      start += line.size() + 1;
      return line;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::recv(sock, buf.data() + end, buf.size() - end, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    end += static_cast<std::size_t>(n);
  }
}

// Rereads the whole file every 2 ms; a file that does not exist yet counts as not containing the
// text.
bool waitForText(const std::string& path, std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (slurp(path).find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Daemon::Daemon(const Programs& programs, Options options) {
  // A TCP daemon gets a fresh loopback port; otherwise its socket lives in the temporary
  // directory, which goes away with it.
  if (options.network == "tcp") {
    addr = "tcp:127.0.0.1:" + std::to_string(freeTcpPort());
  } else {
    addr = "unix:" + tmp.file("d.sock");
  }
  std::vector<std::string> argv = {programs.daemon, "--listen=" + addr,
                                   "--token-file=" + tmp.write("token", tok + "\n"),
                                   "--singbox=" + programs.floodCore, "--log-file=" + tmp.file("daemon.log")};
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  // For profiling: BENCH_DAEMON_WRAPPER="valgrind --tool=callgrind" runs the daemon under a tool that keeps
  // its pid (a wrapper that forks, such as perf record, would break the /proc readings).
  if (const char* wrapper = std::getenv("BENCH_DAEMON_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
    // The wrapper is split on whitespace only and put before the daemon's own argv; quoting is not
    // interpreted.
    std::istringstream words(wrapper);
    std::vector<std::string> prefix;
    for (std::string w; words >> w;) prefix.push_back(w);
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  child = Child::spawn(argv, tmp.file("daemon.out"));
  // No probe connection: it would leave traces (a handler's heap arena) in the idle figures.
  if (!waitForText(tmp.file("daemon.log"), "listening on", 60s)) {
    die("daemon did not listen on %s: %s", addr.c_str(), slurp(tmp.file("daemon.out")).c_str());
  }
  bool watcher = std::any_of(options.extraArgs.begin(), options.extraArgs.end(), [](const std::string& a) {
    return a.rfind("--idle-exit=", 0) == 0 || a.rfind("--orphan-exit=", 0) == 0;
  });
  // Example: with --idle-exit=86400 and no ThreadSanitizer the daemon must settle at 5 threads, at
  // 4 without either lifecycle flag.
  threadsWhenIdle = (watcher ? 5 : 4) + kSanitizerThreads;  // main, signal watch, shutdown, thread reaper
  if (!waitThreads(child->pid(), threadsWhenIdle, 60s)) {
    die("daemon has %d threads when idle, expected %d", threadCount(child->pid()), threadsWhenIdle);
  }
}

// The body runs before the members are destroyed, so the child is still there to receive SIGTERM;
// afterwards ~Child kills and reaps it if the 30 s ran out, and only then is tmp removed.
Daemon::~Daemon() {
  // An orderly end, so a profiling wrapper gets to write its output; Child's destructor kills what is left.
  child->signal(SIGTERM);
  child->wait(30s);
}

// No destructor of its own: member destruction SIGKILLs and reaps the child, then removes its
// directory.
Server::Server(const std::string& program, const std::string& network, const std::vector<std::string>& extraArgs) {
  addr = network == "tcp" ? "tcp:127.0.0.1:" + std::to_string(freeTcpPort()) : "unix:" + tmp.file("s.sock");
  std::vector<std::string> argv{program, addr};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  child = Child::spawn(argv, tmp.file("server.out"));
  if (!waitForText(tmp.file("server.out"), "listening\n", 10s)) {
    die("%s did not listen on %s", program.c_str(), addr.c_str());
  }
}

// The signature is computed over signingString of the Value objects, while the line carries the
// hand-encoded payloadText; the two are built from the same pairs in the same loop. An empty
// payload passes null to signingString and leaves the payload member out of the line.
std::string signedRequest(std::string_view token, std::string_view cmd,
                          const std::vector<std::pair<std::string, std::string>>& payload) {
  std::string ts = std::to_string(static_cast<long long>(std::time(nullptr)));
  protocol::Value v = protocol::Value::makeNumber("2");
  protocol::Value tsValue = protocol::Value::makeNumber(ts);
  protocol::Value cmdValue = protocol::Value::makeString(std::string(cmd));
  protocol::Value payloadValue = protocol::Value::makeObject();
  std::string payloadText = "{";
  for (const auto& [key, value] : payload) {
    payloadValue.set(key, protocol::Value::makeString(value));
    if (payloadText.size() > 1) payloadText += ',';
    protocol::encodeString(payloadText, key);
    payloadText += ':';
    protocol::encodeString(payloadText, value);
  }
  payloadText += '}';
  std::string sig = protocol::computeSig(
      protocol::signingString(&v, &tsValue, &cmdValue, payload.empty() ? nullptr : &payloadValue), token);
  std::string line = "{\"cmd\":";
  protocol::encodeString(line, cmd);
  if (!payload.empty()) line += ",\"payload\":" + payloadText;
  line += ",\"sig\":\"" + sig + "\",\"ts\":" + ts + ",\"v\":2}\n";
  return line;
}

// Classifies by suffix, so it relies on "type" being the last member of a reply object.
bool isOkReply(std::string_view line) { return line.ends_with(",\"type\":\"ok\"}"); }

bool isReply(std::string_view line) { return isOkReply(line) || line.ends_with(",\"type\":\"error\"}"); }

namespace {

// The value in kB of a "Name:   123 kB" line of a /proc file, summed over every line with that name.
double sumField(const std::string& text, std::string_view name) {
  double total = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a name from matching a longer one it is a prefix of. Example:
    // "Private_Dirty:   1234 kB" adds 1234, since strtod skips the spaces and stops at " kB". A
    // missing field sums to 0.
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      total += std::strtod(line.c_str() + name.size() + 1, nullptr);
    }
  }
  return total;
}

}  // namespace

Memory readMemory(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  m.rssKiB = sumField(text, "Rss");
  m.privateKiB = sumField(text, "Private_Clean") + sumField(text, "Private_Dirty");
  return m;
}

// Reads 0 once the process is gone, since its status file then reads as empty.
int threadCount(pid_t pid) {
  return static_cast<int>(sumField(slurp("/proc/" + std::to_string(pid) + "/status"), "Threads"));
}

namespace {

// The sum of count(file) over one file of every thread of the process: /proc/PID/task/TID/name. -1 when the
// process is gone.
template <typename Count>
long long sumOverThreads(pid_t pid, const char* name, Count count) {
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  DIR* d = ::opendir(taskDir.c_str());
  if (d == nullptr) return -1;
  // Skips "." and ".."; a thread that ends between readdir and the read adds count of an empty
  // string, which is 0 for both callers.
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += count(slurp(taskDir + "/" + e->d_name + "/" + name));
  }
  ::closedir(d);
  return total;
}

}  // namespace

long long contextSwitches(pid_t pid) {
  return sumOverThreads(pid, "status", [](const std::string& status) {
    return static_cast<long long>(sumField(status, "voluntary_ctxt_switches") +
                                  sumField(status, "nonvoluntary_ctxt_switches"));
  });
}

// atoll stops at the first space, so only schedstat's first field, the time on CPU, is summed.
long long cpuNanos(pid_t pid) {
  return sumOverThreads(pid, "schedstat", [](const std::string& stat) { return std::atoll(stat.c_str()); });
}

// Waits for exactly n: a count above n keeps it waiting just as one below does.
bool waitThreads(pid_t pid, int n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (threadCount(pid) != n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Nearest rank: rank = ceil(q * size), index rank - 1, clamped to the vector. Example: 5 samples
// at q = 0.5 give ceil(2.5) = 3, index 2, the middle one; 4 samples give rank 2, index 1, the
// lower of the two middles; q = 0 gives index 0.
double quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::min(rank > 0 ? rank - 1 : 0, samples.size() - 1)];
}

// Takes its samples by value, so the sort leaves the caller's vector in its order.
double median(std::vector<double> samples) { return quantile(samples, 0.5); }

}  // namespace bench
