#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket.h"

// Helpers shared by the test binaries: temporary directories, a running daemon, a signing client.
namespace testsupport {

using namespace std::chrono_literals;

inline constexpr const char* kDaemonPath = SVCD_DAEMON;
inline constexpr const char* kFakecorePath = SVCD_FAKECORE;
inline constexpr const char* kSourceDir = SVCD_SOURCE_DIR;
inline constexpr const char* kVersion = SVCD_VERSION_STRING;
// A token that passes the daemon's checks.
inline constexpr const char* kToken = "test-token-0123456789abcdef";

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  // path() + "/" + name
  std::string file(std::string_view name) const;
  // Writes a file (creating or replacing it) and returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string dir;
};

std::string readFile(const std::string& path);

// Polls cond every few milliseconds until it holds or the limit passes; returns its last value.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// A child process with its standard output and error captured to files.
class Process {
 public:
  // Runs program with args (args[0] is the program name the child sees). extraEnv entries "NAME=value" are
  // added to the environment (replacing an inherited entry of the same name). cwd empty means the current
  // one. maxFiles > 0 lowers the child's RLIMIT_NOFILE to it. The child starts with an empty signal mask.
  static std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv = {},
                                        const std::string& cwd = "", rlim_t maxFiles = 0);
  ~Process();  // kills the process (SIGKILL) if it still runs, and reaps it

  pid_t pid() const { return childPid; }
  void signal(int sig);
  // Waits for the exit; returns the exit status, or 128+signal when a signal ended it; nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s);
  bool running();
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard output (or error, when fromErr) contains text.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 10s, bool fromErr = false);

 private:
  pid_t childPid = -1;
  bool reaped = false;
  int status = 0;
  std::unique_ptr<TempDir> capture;
};

// Runs the daemon binary to completion with these arguments and returns (status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runDaemonToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s);

// A daemon running in its own temporary directory, with its own socket and token file.
class Daemon {
 public:
  struct Options {
    std::string network = "unix";       // "unix" or "tcp" (tcp listens on 127.0.0.1:0)
    std::string singbox;                 // default: the fake core
    std::vector<std::string> extraArgs;  // e.g. {"--idle-exit=1"}
    std::vector<std::string> extraEnv;
    bool logToFile = false;              // --log-file=<dir>/daemon.log instead of stdout
    std::string addr;                    // listen address instead of <dir>/d.sock or 127.0.0.1:0
    rlim_t maxFiles = 0;                 // > 0: the daemon's descriptor limit
    bool waitListening = true;           // the constructor waits for "listening on" (and fails the test
                                         // when the daemon ends first)
  };
  Daemon();  // default options
  explicit Daemon(Options opts);
  ~Daemon();

  TempDir& dir() { return tmp; }
  Process& process() { return *proc; }
  const std::string& network() const { return opts.network; }
  // The address to dial: the socket path (or "@name"), or 127.0.0.1:<port> with the port the daemon bound.
  const std::string& addr() const { return address; }
  std::string log() const;                              // the daemon's log so far
  bool waitForLog(std::string_view text, std::chrono::milliseconds limit = 10s) const;
  // Sends SIGTERM and waits for the exit; returns the exit status.
  std::optional<int> terminate(std::chrono::milliseconds limit = 20s);

 private:
  Options opts;
  TempDir tmp;
  std::string address;
  std::unique_ptr<Process> proc;
};

// Two connected Unix stream sockets, for driving connection code in-process.
std::pair<std::shared_ptr<platform::Conn>, std::shared_ptr<platform::Conn>> connPair();

// The TCP port on which process pid listens (its first listening TCP socket), found through /proc; 0 if none.
int listeningTcpPort(pid_t pid);

// The line a client sends, without its final newline: a request signed with token at time ts ("v":2).
// payloadJson is raw JSON text for the "payload" member (any JSON value), or empty for none.
std::string signedRequest(std::string_view token, std::string_view cmd, std::string_view payloadJson,
                          std::int64_t ts);

// A client connection to the daemon.
class Client {
 public:
  static std::unique_ptr<Client> connect(const std::string& network, const std::string& addr,
                                         std::string token = kToken);
  static std::unique_ptr<Client> connect(const Daemon& d, std::string token = kToken) {
    return connect(d.network(), d.addr(), std::move(token));
  }
  // A client over a connection made elsewhere (one end of connPair, say).
  static std::unique_ptr<Client> wrap(std::shared_ptr<platform::Conn> conn, std::string token = kToken);

  // Sends bytes as they are.
  bool sendRaw(std::string_view bytes);
  // Sends a signed request line (now + tsOffset seconds).
  bool send(std::string_view cmd, std::string_view payloadJson = "", std::int64_t tsOffset = 0);
  // The next line without its "\n"; nullopt on timeout or end of stream.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s);
  // Reads lines until one contains text (returned); the lines before it are appended to skipped.
  std::optional<std::string> readUntil(std::string_view text, std::chrono::milliseconds limit = 10s,
                                       std::vector<std::string>* skipped = nullptr);
  // The next reply ("type":"ok" or "error"), skipping events (which go to events when given).
  std::optional<std::string> reply(std::chrono::milliseconds limit = 10s,
                                   std::vector<std::string>* events = nullptr);
  // Sends a request and returns its reply.
  std::optional<std::string> call(std::string_view cmd, std::string_view payloadJson = "");
  // True once the daemon has closed the connection (end of stream within limit).
  bool waitClosed(std::chrono::milliseconds limit = 10s);
  void halfClose();
  int fd() const;

 private:
  // Reads what has arrived into pending, waiting until deadline at most; false on timeout.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<platform::Conn> conn;
  std::string token;
  std::string pending;          // bytes read; those before pendingStart are already returned
  std::size_t pendingStart = 0;
  bool eof = false;
};

}  // namespace testsupport
