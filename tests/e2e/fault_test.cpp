// Faults from outside: clients that stall or vanish, cores that misbehave or are killed, signals at awkward
// moments, no descriptors, an unwritable log, and system calls made to fail on purpose.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/e2e/probe.h"
#include "tests/support/support.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::string_view kExited = "\"status\":\"exited\"";

std::string freshStatus() {
  return std::string(R"({"data":{"mode":"","pid":null,"protocol":2,"running":false,"version":")") + kVersion +
         R"("},"type":"ok"})";
}

std::string errorReply(const std::string& message) {
  return R"({"message":")" + message + R"(","type":"error"})";
}

std::string exitedLine(std::optional<std::int64_t> code, bool requested) {
  std::string s = protocol::encode(protocol::exitedEvent(code, requested));
  s.pop_back();
  return s;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// Starts a core with the given directives and returns the pid of its started event (0 if none came).
// Starts a core and returns its pid (0 on failure). The events read up to the reply go to events when given:
// the core's first lines may come before the reply.
pid_t startCore(Daemon& d, Client& c, const std::string& name, const std::string& directives,
                std::vector<std::string>* seen = nullptr) {
  std::string conf = d.dir().write(name, directives);
  if (!c.send("start", probe::startPayload(conf))) return 0;
  std::vector<std::string> local;
  std::vector<std::string>& events = seen != nullptr ? *seen : local;
  std::optional<std::string> reply = c.reply(20s, &events);
  // A core that ends at once may already show as stopped in the reply's snapshot.
  EXPECT_TRUE(reply && contains(*reply, "\"type\":\"ok\"")) << reply.value_or("(no reply)");
  for (const auto& e : events) {
    if (pid_t pid = probe::startedPid(e)) return pid;
  }
  return 0;
}

// The first line holding text among events already read, or else the next such line on c.
std::optional<std::string> findOrRead(Client& c, const std::vector<std::string>& events, std::string_view text,
                                      std::chrono::milliseconds limit = 10s) {
  for (const std::string& e : events) {
    if (contains(e, text)) return e;
  }
  return c.readUntil(text, limit);
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The number in a flood line's log event, or -1.
long floodNumber(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"line":"fakecore: flood line )";
  if (!line.starts_with(kPrefix)) return -1;
  return std::strtol(std::string(line.substr(kPrefix.size())).c_str(), nullptr, 10);
}

TEST(Fault, StalledSubscriberIsDroppedWhileOthersGetEveryLine) {
  Daemon d;
  auto healthy = Client::connect(d);
  auto stalled = Client::connect(d);
  ASSERT_TRUE(healthy && stalled);
  ASSERT_TRUE(stalled->call("ping"));  // subscribed; it reads nothing from here on
  ASSERT_TRUE(healthy->call("ping"));
  ASSERT_NE(startCore(d, *healthy, "flood.conf", "flood out\n"), 0);

  // The healthy client must see the flood's lines without a gap before, during and after the stall.
  probe::LineStream lines(healthy->fd());
  long expected = -1;  // the lines that came with the start's reply were skipped
  long afterDrop = 0;
  bool dropped = false;
  std::chrono::steady_clock::duration longestGap{};
  auto lastLine = std::chrono::steady_clock::now();
  while (afterDrop < 20000) {
    std::optional<std::string_view> line = lines.next(30s);
    ASSERT_TRUE(line) << "the healthy client stopped receiving; dropped=" << dropped;
    auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - lastLine);
    lastLine = now;
    long n = floodNumber(*line);
    if (n < 0) continue;
    if (expected >= 0) {
      ASSERT_EQ(n, expected) << "lines lost or reordered for a reading client";
    }
    expected = n + 1;
    if (dropped) {
      ++afterDrop;
    } else if (expected % 256 == 0) {
      dropped = contains(d.log(), "dropping client: ");
    }
  }
  RecordProperty("longest_gap_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
  // The stalled client finds its connection ended once it reads what was queued for it.
  EXPECT_TRUE(stalled->waitClosed(30s));
  ASSERT_TRUE(healthy->send("stop"));
  for (;;) {
    std::optional<std::string_view> line = lines.next(30s);
    ASSERT_TRUE(line) << "no exited event after the stop";
    if (contains(*line, kExited)) break;
  }
}

TEST(Fault, ClientVanishingMidReplyLeavesTheDaemonServing) {
  struct Case {
    const char* name;
    std::function<void(Client&)> vanish;  // sends a request and vanishes before its reply is read
  } cases[] = {
      {"closes right after its request", [](Client& c) { (void)c.send("status"); }},
      {"resets while its reply waits behind a full buffer",
       [](Client& c) {
         (void)c.call("ping");
         // The daemon's writes to it block once this much is queued unread.
         waitUntil([&] {
           int queued = 0;
           return ::ioctl(c.fd(), FIONREAD, &queued) == 0 && queued >= 65536;
         });
         (void)c.send("status");
         linger reset{1, 0};
         ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       }},
      {"stops receiving and sends a request",
       [](Client& c) {
         (void)c.call("ping");
         ::shutdown(c.fd(), SHUT_RD);
         (void)c.send("status");
       }},
  };
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  const probe::Usage baseline = probe::idleUsage(d);
  {
    auto starter = Client::connect(d);
    ASSERT_TRUE(starter);
    ASSERT_NE(startCore(d, *starter, "flood.conf", "flood out\n"), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) {
      auto client = Client::connect(d);
      ASSERT_TRUE(client);
      c.vanish(*client);
    }
    auto check = Client::connect(d);
    ASSERT_TRUE(check);
    std::optional<std::string> reply = check->call("status");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(probe::isWholeMessage(*reply)) << *reply;
    EXPECT_TRUE(contains(*reply, "\"running\":true")) << *reply;
  }
  auto last = Client::connect(d);
  ASSERT_TRUE(last && last->call("stop"));
  last.reset();
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
  EXPECT_TRUE(d.process().running());
}

// The core's grandchild keeps both output pipes open after the core has ended.
TEST(Fault, GrandchildHoldingThePipesLeavesNothingBehind) {
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  const probe::Usage baseline = probe::idleUsage(d);
  const std::string pidFile = d.dir().file("grandchild.pid");
  pid_t grandchild = 0;
  {
    auto c = Client::connect(d);
    ASSERT_TRUE(c);
    std::vector<std::string> events;
    ASSERT_NE(startCore(d, *c, "core.conf", "grandchild " + pidFile + "\nprint err going\nexit 3\n", &events), 0);
    EXPECT_EQ(findOrRead(*c, events, kExited, 20s), exitedLine(3, false));
    grandchild = std::atoi(readFile(pidFile).c_str());
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(processGone(grandchild)) << "the grandchild must still hold the pipes for this test";
  // Pumps ended and pipes released although a writer still holds them; the core was reaped.
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
  EXPECT_TRUE(probe::childrenOf(daemonPid).empty());
  ::kill(grandchild, SIGKILL);
}

TEST(Fault, CoreKilledFromOutsideIsReportedAsUnrequested) {
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  auto c = Client::connect(d);
  ASSERT_TRUE(c);
  std::vector<std::string> events;
  pid_t core = startCore(d, *c, "core.conf", "print out ready\n", &events);
  ASSERT_GT(core, 0);
  ASSERT_TRUE(findOrRead(*c, events, "ready"));
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  EXPECT_EQ(c->readUntil(kExited, 20s), exitedLine(-1, false));
  EXPECT_EQ(c->call("status"), freshStatus());
  EXPECT_TRUE(waitUntil([&] { return probe::childrenOf(daemonPid).empty(); })) << "the core was not reaped";
}

TEST(Fault, TerminationDuringTheStopOfACoreIgnoringSigterm) {
  Daemon d;
  auto c = Client::connect(d);
  ASSERT_TRUE(c);
  std::vector<std::string> events;
  pid_t core = startCore(d, *c, "core.conf", "sigterm ignore\nprint out ready\n", &events);
  ASSERT_GT(core, 0);
  ASSERT_TRUE(findOrRead(*c, events, "ready"));
  // The stop waits 1.5 s for the core before it kills it; the daemon's own stop must wait for that one.
  ASSERT_TRUE(c->send("stop"));
  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(30s), 0);
  std::string log = d.log();
  EXPECT_EQ(occurrences(log, "[daemon] shutting down\n"), 1u) << log;
  EXPECT_FALSE(contains(log, "did not exit")) << log;
  EXPECT_TRUE(waitUntil([&] { return processGone(core); })) << "the core outlived the daemon";
}

TEST(Fault, NoDescriptorsLeftRefusesStartsUntilSomeAreFreed) {
  constexpr rlim_t kLimit = 48;
  Daemon::Options o;
  o.maxFiles = kLimit;
  Daemon d(o);
  const pid_t daemonPid = d.process().pid();
  auto c = Client::connect(d);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->call("ping"));
  std::vector<std::unique_ptr<Client>> hogs;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) {
    hogs.push_back(Client::connect(d));
    ASSERT_TRUE(hogs.back());
  }
  ASSERT_TRUE(waitUntil([&] { return probe::countEntries(daemonPid, "fd") >= kLimit; }));

  std::string conf = probe::startPayload(d.dir().write("core.conf", "print out ready\n"));
  std::optional<std::string> refused = c->call("start", conf);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(contains(*refused, "too many open files\",\"type\":\"error\"}")) << *refused;
  EXPECT_TRUE(refused->starts_with(R"({"message":"stdout pipe: )") ||
              refused->starts_with(R"({"message":"stderr pipe: )") ||
              refused->starts_with(R"({"message":"spawn failed: )"))
      << *refused;
  EXPECT_EQ(c->call("status"), freshStatus());

  hogs.clear();
  ASSERT_TRUE(waitUntil([&] { return probe::countEntries(daemonPid, "fd") < kLimit - 8; }));
  std::optional<std::string> started = c->call("start", conf);
  EXPECT_TRUE(started && contains(*started, "\"running\":true")) << started.value_or("(none)");
  EXPECT_TRUE(c->call("stop"));
}

// Waits until the daemon accepts connections; for daemons whose log does not show "listening on".
bool waitConnectable(const Daemon& d) {
  return waitUntil([&] { return platform::dial(d.network(), d.addr()).ok(); }, 20s);
}

TEST(Fault, UnwritableLogKeepsTheDaemonServing) {
  struct Case {
    const char* name;
    std::string logFile;
    bool logOnStdout;  // the file does not open, so the log stays on standard output
  } cases[] = {
      {"full device", "/dev/full", false},
      {"read-only location", "/sys/service-daemon.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options o;
    o.extraArgs = {"--log-file=" + c.logFile};
    o.waitListening = false;
    Daemon d(o);
    ASSERT_TRUE(waitConnectable(d));
    auto client = Client::connect(d);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->call("ping"), freshStatus());
    std::vector<std::string> events;
    EXPECT_NE(startCore(d, *client, "core.conf", "print out ready\n", &events), 0);
    EXPECT_TRUE(findOrRead(*client, events, "ready"));
    EXPECT_TRUE(client->call("stop"));
    EXPECT_EQ(d.terminate(), 0);
    EXPECT_EQ(contains(d.process().out(), "listening on"), c.logOnStdout) << d.process().out();
  }
}

// --- System calls made to fail with strace's fault injection ---

// Whether strace runs here and may trace: it is missing on some machines, and ptrace may be forbidden.
bool straceUsable() {
  static const bool usable = [] {
    if (::access("/usr/bin/strace", X_OK) != 0) return false;
    auto p = Process::start("/usr/bin/strace", {"strace", "-f", "-qq", "-o", "/dev/null", "/bin/true"});
    return p->wait(20s) == 0;
  }();
  return usable;
}

// A daemon started under strace, which makes one system call fail as inject says.
class TracedDaemon {
 public:
  TracedDaemon(const std::string& syscall, const std::string& inject) {
    std::string token = tmp.write("token", std::string(kToken) + "\n", 0600);
    sock = tmp.file("d.sock");
    proc = Process::start("/usr/bin/strace",
                          {"strace", "-f", "-qq", "-o", tmp.file("trace"), "-e", "trace=" + syscall, "-e",
                           "inject=" + syscall + ":" + inject, "--", kDaemonPath, "--listen=unix:" + sock,
                           "--token-file=" + token, "--singbox=" + std::string(kFakecorePath)},
                          {}, tmp.path());
    if (!proc->waitForOutput("listening on", 30s)) {
      ADD_FAILURE() << "traced daemon did not start listening: " << proc->out() << proc->err();
    }
    std::vector<probe::ProcessInfo> children = probe::childrenOf(proc->pid());
    if (!children.empty()) daemon = children.front().pid;
  }
  ~TracedDaemon() {
    if (daemon > 0 && proc->running()) ::kill(daemon, SIGTERM);
    proc->wait(30s);
  }

  std::unique_ptr<Client> connect() const { return Client::connect("unix", sock); }
  pid_t daemonPid() const { return daemon; }
  // Ends the daemon with SIGTERM; strace ends with the daemon's exit status.
  std::optional<int> terminate() {
    if (daemon > 0) ::kill(daemon, SIGTERM);
    return proc->wait(30s);
  }
  // How often the failure was made so far: the trace marks each injected call.
  std::size_t injections() const { return occurrences(readFile(tmp.file("trace")), "(INJECTED)"); }
  std::optional<int> wait() { return proc->wait(30s); }
  bool running() { return proc->running(); }
  std::string log() const { return proc->out(); }
  TempDir& dir() { return tmp; }

 private:
  TempDir tmp;
  std::string sock;
  std::unique_ptr<Process> proc;
  pid_t daemon = 0;
};

// What a client sees from a daemon whose system call fails; each returns normally when all went as
// documented.
void expectServed(TracedDaemon& d) {
  auto c = d.connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->call("ping"), freshStatus());
}

void expectShutdownInOrder(TracedDaemon& d) {
  EXPECT_EQ(d.wait(), 0);
  EXPECT_TRUE(d.log().ends_with("[daemon] shutting down\n")) << d.log();
}

void expectNeverAcceptedButEndsOnSigterm(TracedDaemon& d) {
  auto c = d.connect();  // stays in the listen queue
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("ping"));
  // Several failed accepts in a row are waited out, not taken as the end.
  EXPECT_TRUE(waitUntil([&] { return d.injections() >= 4; }, 30s));
  EXPECT_TRUE(d.running());
  EXPECT_FALSE(contains(d.log(), "shutting down")) << d.log();
  EXPECT_EQ(d.terminate(), 0);
  EXPECT_EQ(c->readLine(10s), std::nullopt);
}

void expectFirstReplyLost(TracedDaemon& d) {
  auto c = d.connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("ping"));
  ASSERT_TRUE(c->send("after"));
  EXPECT_EQ(c->readLine(), errorReply("unknown command: after"));
  EXPECT_EQ(c->call("ping"), freshStatus());
}

void expectStartRefusedThenServed(TracedDaemon& d, const std::string& want) {
  auto c = d.connect();
  ASSERT_TRUE(c);
  const probe::Usage baseline = probe::idleUsage(d.daemonPid(), *c);
  std::string payload = probe::startPayload(d.dir().write("core.conf", "print out ready\n"));
  EXPECT_EQ(c->call("start", payload), errorReply(want));
  // Only the first calls of each thread fail: the next start works, and nothing leaked meanwhile.
  std::optional<std::string> started = c->call("start", payload);
  EXPECT_TRUE(started && contains(*started, "\"running\":true")) << started.value_or("(none)");
  EXPECT_TRUE(c->call("stop"));
  c.reset();
  EXPECT_TRUE(probe::backToBaseline(d.daemonPid(), baseline));
}

void expectExitCode(TracedDaemon& d, const std::string& directives, const std::string& want) {
  auto c = d.connect();
  ASSERT_TRUE(c);
  std::vector<std::string> events;
  ASSERT_TRUE(c->send("start", probe::startPayload(d.dir().write("core.conf", directives))));
  ASSERT_TRUE(c->reply(20s, &events));
  pid_t core = 0;
  for (const auto& e : events) core = core != 0 ? core : probe::startedPid(e);
  EXPECT_EQ(c->readUntil(kExited, 20s), want);
  EXPECT_TRUE(contains(c->call("status").value_or(""), "\"running\":false"));
  if (core > 0) ::kill(core, SIGKILL);  // a core whose wait failed is still running
}

TEST(Fault, InjectedSystemCallFailuresEndInTheDocumentedWay) {
  if (!straceUsable()) GTEST_SKIP() << "strace is missing or may not trace here";
  // The sanitizer runtimes make some of these calls themselves (a pipe to probe memory, for one), so the
  // counts would hit them instead of the daemon's own calls.
  if (probe::kSanitized) GTEST_SKIP() << "the counts of injected calls hold only without a sanitizer runtime";
  struct Case {
    const char* syscall;
    const char* inject;
    std::function<void(TracedDaemon&)> expect;
  } cases[] = {
      {"accept4", "error=EINTR:when=1", expectServed},
      {"accept4", "error=ECONNABORTED:when=1", expectServed},
      {"accept4", "error=EMFILE:when=1..3", expectServed},
      {"accept4", "error=EMFILE:when=1+", expectNeverAcceptedButEndsOnSigterm},
      {"accept4", "error=EINVAL:when=1", expectShutdownInOrder},
      {"sendto", "error=EINTR:when=1", expectServed},
      {"sendto", "error=EAGAIN:when=1", expectServed},
      {"sendto", "error=EPIPE:when=1", expectFirstReplyLost},
      {"pipe2", "error=EMFILE:when=1",
       [](TracedDaemon& d) { expectStartRefusedThenServed(d, "stdout pipe: pipe2: too many open files"); }},
      {"pipe2", "error=EMFILE:when=2",
       [](TracedDaemon& d) { expectStartRefusedThenServed(d, "stderr pipe: pipe2: too many open files"); }},
      {"waitid", "error=EINTR:when=1",
       [](TracedDaemon& d) { expectExitCode(d, "exit 7\n", exitedLine(7, false)); }},
      {"waitid", "error=ECHILD:when=1",
       [](TracedDaemon& d) { expectExitCode(d, "print out ready\n", exitedLine(std::nullopt, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.syscall) + " " + c.inject);
    TracedDaemon d(c.syscall, c.inject);
    c.expect(d);
    if (d.running()) {
      EXPECT_EQ(d.terminate(), 0) << d.log();
    }
    EXPECT_GT(d.injections(), 0u);
  }
}

// The spawn's clone3 cannot be told apart from a thread's by a fresh trace, whose counts would hit the
// daemon's start-up threads first; strace attached to the serving daemon counts from the attach instead.
TEST(Fault, InjectedCloneFailureRefusesAConnectionThenASpawn) {
  if (!straceUsable()) GTEST_SKIP() << "strace is missing or may not trace here";
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  const probe::Usage baseline = probe::idleUsage(d);
  auto tracer =
      Process::start("/usr/bin/strace", {"strace", "-f", "-p", std::to_string(daemonPid), "-o", "/dev/null",
                                         "-e", "trace=clone3", "-e", "inject=clone3:error=EAGAIN:when=1"});
  if (!tracer->waitForOutput("attached", 20s, true)) {
    GTEST_SKIP() << "strace cannot attach here: " << tracer->err();
  }
  // The main thread's first clone3 would make this connection's handler thread.
  auto refused = Client::connect(d);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->waitClosed(20s));
  // A new handler thread's first clone3 is the spawn.
  auto c = Client::connect(d);
  ASSERT_TRUE(c);
  std::string payload = probe::startPayload(d.dir().write("core.conf", "print out ready\n"));
  EXPECT_EQ(c->call("start", payload), errorReply(std::string("spawn failed: fork/exec ") + kFakecorePath +
                                                  ": resource temporarily unavailable"));
  std::optional<std::string> started = c->call("start", payload);
  EXPECT_TRUE(started && contains(*started, "\"running\":true")) << started.value_or("(none)");
  EXPECT_TRUE(c->call("stop"));
  tracer->signal(SIGINT);  // detaches
  EXPECT_TRUE(tracer->wait(20s));
  c.reset();
  refused.reset();
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
  EXPECT_TRUE(d.process().running());
}

}  // namespace
