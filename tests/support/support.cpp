/*
 * Test helpers that start the daemon binary as a child process, capture its output, find where it
 * listens, and talk to it with signed request lines. Process::start forks and execs a child whose
 * stdin is /dev/null and whose stdout and stderr go into files in a private TempDir; wait and
 * running reap it by polling waitpid. Daemon builds the command line (listen address, a token file
 * written into its TempDir, the core path), starts it through Process, polls the log for
 * "listening on" and, for TCP, reads /proc to learn the bound port. Client signs requests with
 * signedRequest and splits incoming bytes into lines through one buffer shared by readLine,
 * readUntil, reply and waitClosed. Every wait goes through a deadline rather than a blocking call.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/hmac.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/verify.h"
#include "util/clock.h"

// The parent's environment block, read by mergedEnv when building the child's envp.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Clamps a passed deadline to 0 ms, because poll() treats a negative timeout as "wait forever".
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// The parent's environment with extra "NAME=value" entries replacing inherited ones of the same name.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // The text before the first '='; an entry without '=' yields the whole entry, since substr(0,
  // npos) takes everything.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Example: extra {"LANG=C"} drops an inherited "LANG=en_US.UTF-8", and "LANG=C" is then
    // appended after all inherited entries.
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into the strings' own buffers, so strings must outlive the result and stay
// unmodified; execve needs the trailing nullptr.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void execChild(int in, int out, int err, const char* cwd, rlim_t maxFiles, const char* program,
                            char* const* argv, char* const* envp) {
  // Exit code 127 marks a failure to set up the child before exec.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
  // maxFiles 0 keeps the inherited limit; otherwise both the soft and the hard limit are set to
  // it.
  if (maxFiles > 0) {
    struct rlimit lim = {maxFiles, maxFiles};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
  }
  // Ignored dispositions and the blocked mask survive exec, so both are reset; otherwise the child
  // could ignore SIGTERM or SIGPIPE just because the test runner does.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, envp);
  // Goes to fd 2, which is the err capture file, so a test can see the exec failure through
  // Process::err().
  static const char msg[] = "exec failed\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(127);
}

// Socket inodes of the descriptors process pid holds.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  // Each entry under /proc/<pid>/fd is a symlink naming what the descriptor refers to.
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With the error_code overload, a missing directory (for example, the process has gone) just
  // yields an empty set.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(entry.path(), linkEc).string();
    if (!linkEc && target.starts_with("socket:[") && target.ends_with("]")) {
      // "socket:[12345]" becomes "12345": strip the 8-character prefix and the closing bracket.
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

}  // namespace

// --- TempDir ---

TempDir::TempDir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/svcd-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; on failure the test is marked failed, but construction
  // still completes with the pattern as dir.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // best effort: a test may have left an unreadable entry
}

std::string TempDir::file(std::string_view name) const { return dir + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string path = file(name);
  // O_CLOEXEC keeps this descriptor out of any child forked while it is open.
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return path;
  }
  // The open() mode is filtered by the umask and ignored for an existing file, so fchmod enforces
  // the requested mode exactly.
  if (::fchmod(fd.get(), mode) != 0) ADD_FAILURE() << "fchmod " << path << ": " << std::strerror(errno);
  // Loops over partial writes and retries on EINTR; a zero-byte write counts as a failure, so the
  // loop cannot spin.
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return path;
}

// An unreadable or missing file yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(2ms);
  }
}

// --- Process ---

std::unique_ptr<Process> Process::start(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv, const std::string& cwd,
                                        rlim_t maxFiles) {
  // The capture directory belongs to the Process, so out() and err() keep working until it is
  // destroyed.
  auto p = std::unique_ptr<Process>(new Process());
  p->capture = std::make_unique<TempDir>();
  platform::Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::Fd out(::open(p->capture->file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  platform::Fd err(::open(p->capture->file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!in || !out || !err) {
    ADD_FAILURE() << "cannot open capture files: " << std::strerror(errno);
    // Marking it reaped keeps wait() from calling waitpid(-1), which would reap any child of the
    // test process.
    p->reaped = true;
    return p;
  }
  // Everything exec needs is built before fork, so the child does no allocation.
  std::vector<std::string> argStrings = args;
  std::vector<std::string> envStrings = mergedEnv(extraEnv);
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();

  // The child inherits in, out and err; dup2 copies them onto 0–2 without close-on-exec, and the
  // O_CLOEXEC originals close at exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(in.get(), out.get(), err.get(), dir, maxFiles, program.c_str(), argv.data(), envp.data());
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    p->reaped = true;
    return p;
  }
  // The parent's Fd objects close its copies of the capture descriptors when start returns.
  p->childPid = pid;
  return p;
}

Process::~Process() {
  if (reaped || childPid <= 0) return;
  ::kill(childPid, SIGKILL);
  // Blocks until the killed child is reaped, retrying when a signal interrupts waitpid.
  while (::waitpid(childPid, &status, 0) < 0 && errno == EINTR) {
  }
}

void Process::signal(int sig) {
  // Once reaped, the pid may belong to someone else.
  if (!reaped && childPid > 0) ::kill(childPid, sig);
}

// Polls with WNOHANG every 2 ms; status is kept, so calls made after reaping return the same
// result.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!reaped) {
    pid_t r = ::waitpid(childPid, &status, WNOHANG);
    if (r == childPid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  // Example: exit(3) returns 3; death by SIGTERM (15) returns 143.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

bool Process::running() {
  if (reaped || childPid <= 0) return false;
  // A zero-limit wait reaps a child that has already exited, so this also collects its status.
  return !wait(0ms).has_value() && !reaped;
}

std::string Process::out() const { return readFile(capture->file("out")); }
std::string Process::err() const { return readFile(capture->file("err")); }

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds limit, bool fromErr) {
  // Rereads the whole capture file on each poll.
  return waitUntil([&] { return contains(fromErr ? err() : out(), text); }, limit);
}

RunResult runDaemonToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  // The daemon sees "service-daemon" as its argv[0].
  std::vector<std::string> argv = {"service-daemon"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::start(kDaemonPath, argv);
  RunResult r;
  auto status = p->wait(limit);
  // On timeout the status is -1, and the Process destructor then kills the daemon with SIGKILL.
  if (!status) ADD_FAILURE() << "daemon did not end within " << limit.count() << " ms";
  r.status = status.value_or(-1);
  r.out = p->out();
  r.err = p->err();
  return r;
}

// --- Daemon ---

int listeningTcpPort(pid_t pid) {
  std::set<std::string> inodes = socketInodes(pid);
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    // Skips the column-header line.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // local is hex "address:port", for example "0100007F:1F90"; state and inode are compared as
      // text.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The table lists every socket in the network namespace, so matching by inode keeps only
      // this process's sockets.
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // Example: port text "1F90" parsed as base 16 gives 8080.
      return static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return 0;
}

Daemon::Daemon() : Daemon(Options{}) {}

Daemon::Daemon(Options o) : opts(std::move(o)) {
  // An empty singbox option means the fake core binary.
  if (opts.singbox.empty()) opts.singbox = kFakecorePath;
  // The token is written with a trailing newline and mode 0600.
  std::string tokenFile = tmp.write("token", std::string(kToken) + "\n", 0600);
  std::string listenAddr;
  // For unix the dial address is known now; for tcp, address stays empty until the bound port is
  // found below.
  if (opts.network == "unix") {
    address = opts.addr.empty() ? tmp.file("d.sock") : opts.addr;
    listenAddr = address;
  } else {
    listenAddr = opts.addr.empty() ? "127.0.0.1:0" : opts.addr;
  }
  std::vector<std::string> args = {"service-daemon", "--listen=" + opts.network + ":" + listenAddr,
                                   "--token-file=" + tokenFile, "--singbox=" + opts.singbox};
  if (opts.logToFile) args.push_back("--log-file=" + tmp.file("daemon.log"));
  args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  // The daemon runs inside the temporary directory, so relative paths it creates are removed along
  // with it.
  proc = Process::start(kDaemonPath, args, opts.extraEnv, tmp.path(), opts.maxFiles);
  // When waitListening is false, a tcp daemon's addr() stays empty.
  if (!opts.waitListening) return;

  // Polling also stops if the daemon exits, and the log is checked again afterwards, so an early
  // exit fails instead of waiting the full 20 s.
  bool listening = waitUntil([&] { return contains(log(), "listening on") || !proc->running(); }, 20s) &&
                   contains(log(), "listening on");
  if (!listening) {
    ADD_FAILURE() << "daemon did not start listening\nlog:\n" << log() << "\nstderr:\n" << proc->err();
    return;
  }
  if (opts.network == "tcp") {
    int port = 0;
    // Listening on port 0 lets the kernel pick a port, so it is read back from /proc, retrying
    // until the socket appears.
    waitUntil([&] { return (port = listeningTcpPort(proc->pid())) != 0; }, 10s);
    if (port == 0) ADD_FAILURE() << "no listening TCP port found for pid " << proc->pid();
    address = "127.0.0.1:" + std::to_string(port);
  }
}

Daemon::~Daemon() {
  if (!proc) return;
  // An orderly end lets the daemon stop its core, so no stand-in core outlives the test.
  if (proc->running()) {
    proc->signal(SIGTERM);
    proc->wait(20s);
  }
  // In sanitizer builds the daemon's own reports fail the test that ran it.
  std::string err = proc->err();
  // Each mark found adds its own failure, and each one includes the full stderr.
  for (const char* mark :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    if (contains(err, mark)) ADD_FAILURE() << "the daemon reported:\n" << err;
  }
}

// The log lives in daemon.log under --log-file, and otherwise on captured stdout.
std::string Daemon::log() const { return opts.logToFile ? readFile(tmp.file("daemon.log")) : proc->out(); }

bool Daemon::waitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return contains(log(), text); }, limit);
}

std::optional<int> Daemon::terminate(std::chrono::milliseconds limit) {
  // If the daemon ignores SIGTERM, the Process destructor later kills it with SIGKILL.
  proc->signal(SIGTERM);
  return proc->wait(limit);
}

std::pair<std::shared_ptr<platform::Conn>, std::shared_ptr<platform::Conn>> connPair() {
  int fds[2];
  // On failure, returns a pair of null pointers.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  return {std::make_shared<platform::Conn>(platform::Fd(fds[0])),
          std::make_shared<platform::Conn>(platform::Fd(fds[1]))};
}

// --- Requests and clients ---

std::string signedRequest(std::string_view token, std::string_view cmd, std::string_view payloadJson,
                          std::int64_t ts) {
  std::string tsText = std::to_string(ts);
  std::optional<protocol::Value> payload;
  // An empty payloadJson means no "payload" member in the line and a null payload when signing.
  if (!payloadJson.empty()) {
    payload = protocol::decodeValue(payloadJson);
    if (!payload) ADD_FAILURE() << "payload is not JSON: " << payloadJson;
  }
  protocol::Value v = protocol::Value::makeNumber("2");
  protocol::Value tsValue = protocol::Value::makeNumber(tsText);
  protocol::Value cmdValue = protocol::Value::makeString(std::string(cmd));
  // The signature is computed over the parsed values, while the line below carries payloadJson
  // verbatim.
  std::string sig = protocol::computeSig(
      protocol::signingString(&v, &tsValue, &cmdValue, payload ? &*payload : nullptr), token);

  // Members are written in key order: cmd, payload, sig, ts, v.
  std::string line = "{\"cmd\":";
  protocol::encodeString(line, cmd);
  if (!payloadJson.empty()) {
    line += ",\"payload\":";
    line += payloadJson;
  }
  line += ",\"sig\":\"" + sig + "\",\"ts\":" + tsText + ",\"v\":2}";
  return line;
}

std::unique_ptr<Client> Client::connect(const std::string& network, const std::string& addr,
                                        std::string token) {
  auto r = platform::dial(network, addr);
  if (!r.ok()) {
    ADD_FAILURE() << "dial " << network << " " << addr << ": " << r.error().message();
    return nullptr;
  }
  // A failed dial returns nullptr, so the caller must check it before use.
  return wrap(std::move(r.value()), std::move(token));
}

std::unique_ptr<Client> Client::wrap(std::shared_ptr<platform::Conn> conn, std::string token) {
  auto c = std::unique_ptr<Client>(new Client());
  c->conn = std::move(conn);
  c->token = std::move(token);
  return c;
}

// Writes are bounded by a fixed 20 s deadline.
bool Client::sendRaw(std::string_view bytes) { return conn->writeAll(bytes, 20s).ok(); }

bool Client::send(std::string_view cmd, std::string_view payloadJson, std::int64_t tsOffset) {
  // tsOffset lets tests send stale or future timestamps, for example -3600.
  return sendRaw(signedRequest(token, cmd, payloadJson, util::nowSec() + tsOffset) + "\n");
}

// A single poll-then-read: returns true after data or end of stream arrived, false on timeout or a
// poll error.
bool Client::readMore(Clock::time_point deadline) {
  for (;;) {
    pollfd p = {conn->fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(leftUntil(deadline).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    auto n = conn->read(buf, sizeof buf);
    // A read of zero bytes or a read error both set eof; later reads are not attempted.
    if (!n.ok() || n.value() == 0) {
      eof = true;  // a reset counts as the end too
    } else {
      pending.append(buf, n.value());
    }
    return true;
  }
}

std::optional<std::string> Client::readLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The search starts at pendingStart, skipping lines already returned.
    auto nl = pending.find('\n', pendingStart);
    if (nl != std::string::npos) {
      std::string line = pending.substr(pendingStart, nl - pendingStart);
      pendingStart = nl + 1;
      // Drop consumed bytes only now and then: erasing after every line makes a big read quadratic.
      if (pendingStart > pending.size() / 2) {
        pending.erase(0, pendingStart);
        pendingStart = 0;
      }
      return line;
    }
    // Bytes after the last newline at end of stream are never returned.
    if (eof || !readMore(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Client::readUntil(std::string_view text, std::chrono::milliseconds limit,
                                             std::vector<std::string>* skipped) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // One deadline covers all the lines read, not each one.
    auto line = readLine(leftUntil(deadline));
    if (!line) return std::nullopt;
    if (contains(*line, text)) return line;
    if (skipped != nullptr) skipped->push_back(std::move(*line));
  }
}

std::optional<std::string> Client::reply(std::chrono::milliseconds limit, std::vector<std::string>* events) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto line = readLine(leftUntil(deadline));
    if (!line) return std::nullopt;
    // "type" sorts last among the members of every reply and event; the fallback line starts with it.
    bool isReply = line->ends_with("\"type\":\"ok\"}") || line->ends_with("\"type\":\"error\"}") ||
                   line->starts_with("{\"type\":\"error\"");
    if (isReply) return line;
    // Events are kept only when a vector is given; otherwise they are discarded.
    if (events != nullptr) events->push_back(std::move(*line));
  }
}

std::optional<std::string> Client::call(std::string_view cmd, std::string_view payloadJson) {
  // A write failure returns nullopt without reading.
  if (!send(cmd, payloadJson)) return std::nullopt;
  return reply();
}

bool Client::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!eof) {
    // Data arriving meanwhile stays in pending, so later readLine calls still see it.
    if (!readMore(deadline)) return false;
  }
  return true;
}

// The peer sees end of stream, while this side can still read its replies.
void Client::halfClose() { ::shutdown(conn->fd(), SHUT_WR); }

// Returns -1 when there is no connection.
int Client::fd() const { return conn ? conn->fd() : -1; }

}  // namespace testsupport
