// Rapid churn: cores started, stopped and replaced from several clients at once, and connections that reset
// while the core floods them.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/probe.h"
#include "tests/support/support.h"
#include "util/clock.h"

namespace {

using namespace testsupport;

constexpr int kCycles = 2000;
constexpr int kStarters = 4;
constexpr int kResets = 2000;
constexpr int kResetThreads = 4;

// A core that records itself before it becomes the stand-in core (same pid, through exec): its pid in
// "pids", and in "overlap" when another core still holds the lock, which only a live core can hold.
std::string writeRecordingCore(const TempDir& dir) {
  const std::string script = R"(#!/usr/bin/perl
use strict;
use Fcntl qw(:flock F_SETFD);
open(my $lock, '>>', 'DIR/lock') or die "lock: $!";
if (!flock($lock, LOCK_EX | LOCK_NB)) {
  open(my $o, '>>', 'DIR/overlap') or die; print $o "$$\n"; close($o);
}
fcntl($lock, F_SETFD, 0) or die "fcntl: $!";   # the lock lives as long as the core
open(my $p, '>>', 'DIR/pids') or die; print $p "$$\n"; close($p);
exec { 'CORE' } 'CORE', @ARGV or die "exec: $!";
)";
  std::string text = script;
  for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
  for (std::size_t at; (at = text.find("CORE")) != std::string::npos;) text.replace(at, 4, kFakecorePath);
  return dir.write("recording-core", text, 0755);
}

std::multiset<pid_t> pidsIn(const std::string& text) {
  std::multiset<pid_t> out;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) out.insert(pid);
  return out;
}

// Reads every line of a subscribed client on its own thread, so that the daemon never has to drop it.
class Watcher {
 public:
  explicit Watcher(std::unique_ptr<Client> c) : client(std::move(c)) {
    thread = std::thread([this] {
      while (!stopping.load()) {
        if (auto line = client->readLine(100ms)) {
          std::lock_guard<std::mutex> lock(mu);
          lines.push_back(std::move(*line));
        } else if (client->waitClosed(0ms)) {
          return;
        }
      }
    });
  }
  ~Watcher() {
    stopping = true;
    thread.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }

 private:
  std::unique_ptr<Client> client;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::string> lines;
  std::thread thread;
};

std::string describeChildren(pid_t parent) {
  std::string out;
  for (const probe::ProcessInfo& p : probe::childrenOf(parent)) {
    out += std::to_string(p.pid) + " (state " + p.state + ") ";
  }
  return out.empty() ? "none" : out;
}

bool isStarted(std::string_view l) { return probe::startedPid(l) != 0; }
bool isExited(std::string_view l) { return l.find("\"status\":\"exited\"") != std::string_view::npos; }

TEST(Churn, RapidStartStopAndReplaceKeepOneCoreAtATime) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "the recording core needs /usr/bin/perl";
  TempDir record;
  Daemon::Options opts;
  opts.singbox = writeRecordingCore(record);
  Daemon d(opts);
  const pid_t daemonPid = d.process().pid();
  const std::string payload = probe::startPayload(d.dir().write("core.json", "{}\n"));
  const probe::Usage baseline = probe::idleUsage(d);

  auto watchClient = Client::connect(d);
  ASSERT_TRUE(watchClient);
  ASSERT_TRUE(watchClient->call("ping"));
  auto watcher = std::make_unique<Watcher>(std::move(watchClient));

  std::vector<std::string> problems[kStarters];
  {
    std::vector<std::thread> threads;
    for (int s = 0; s < kStarters; ++s) {
      threads.emplace_back([&, s] {
        auto c = Client::connect(d);
        if (!c) return;
        for (int i = 0; i < kCycles / kStarters; ++i) {
          // Two starts for each stop: most starts replace a running core.
          const bool stop = (i + s) % 3 == 2;
          std::optional<std::string> reply = stop ? c->call("stop") : c->call("start", payload);
          if (!reply || !reply->ends_with("\"type\":\"ok\"}")) {
            problems[s].push_back("cycle " + std::to_string(i) + ": " + reply.value_or("(no reply)"));
            return;
          }
        }
        c->call("stop");
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& list : problems) {
    for (const auto& p : list) ADD_FAILURE() << p;
  }

  // Every core announced is reported ended once, and none is left.
  auto counts = [&] {
    std::vector<std::string> lines = watcher->seen();
    return std::pair{std::count_if(lines.begin(), lines.end(), isStarted),
                     std::count_if(lines.begin(), lines.end(), isExited)};
  };
  EXPECT_TRUE(waitUntil([&] { return counts().first == counts().second; }, 60s))
      << counts().first << " started, " << counts().second << " exited";
  std::vector<std::string> lines = watcher->seen();
  std::multiset<pid_t> announced;
  long started = 0;
  long exited = 0;
  for (const std::string& line : lines) {
    ASSERT_TRUE(probe::isWholeMessage(line)) << line;
    if (pid_t pid = probe::startedPid(line); pid != 0) {
      announced.insert(pid);
      ++started;
    }
    if (isExited(line)) {
      // A run's exit always follows its start; every stop was asked for and ended the core by SIGTERM.
      ++exited;
      ASSERT_LE(exited, started) << "an exit came before its start";
      EXPECT_EQ(line, R"({"code":-1,"requested":true,"status":"exited","type":"status"})");
    }
  }
  RecordProperty("cores", std::to_string(started));
  EXPECT_GT(started, kCycles / 2);
  // One started event per core: pids come round again only after tens of thousands of new processes.
  EXPECT_EQ(std::set<pid_t>(announced.begin(), announced.end()).size(), announced.size());
  // A core killed before it could record itself was still announced; no core ran unannounced.
  std::multiset<pid_t> recorded = pidsIn(readFile(record.file("pids")));
  EXPECT_TRUE(std::includes(announced.begin(), announced.end(), recorded.begin(), recorded.end()));
  EXPECT_EQ(readFile(record.file("overlap")), "") << "two cores were alive at once";

  watcher.reset();
  EXPECT_TRUE(waitUntil([&] { return probe::childrenOf(daemonPid).empty(); })) << describeChildren(daemonPid);
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
}

// Connects, becomes a subscriber, and resets the connection without reading anything.
void connectAndReset(const Daemon& d, bool subscribe) {
  auto c = Client::connect(d);
  if (!c) return;
  if (subscribe) (void)c->sendRaw(signedRequest(kToken, "ping", "", util::nowSec()) + "\n");
  linger reset{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

TEST(Churn, ConnectionsResetWhileTheCoreFloodsLeaveTheDaemonServing) {
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  const probe::Usage baseline = probe::idleUsage(d);
  {
    auto starter = Client::connect(d);
    ASSERT_TRUE(starter);
    auto reply = starter->call("start", probe::startPayload(d.dir().write("flood.conf", "flood out\n")));
    ASSERT_TRUE(reply && reply->find("\"running\":true") != std::string::npos) << reply.value_or("(none)");
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kResetThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kResets / kResetThreads; ++i) connectAndReset(d, (i + t) % 4 != 0);
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(d.process().running());
  auto c = Client::connect(d);
  ASSERT_TRUE(c);
  auto status = c->call("status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(probe::isWholeMessage(*status)) << *status;
  EXPECT_NE(status->find("\"running\":true"), std::string::npos) << *status;
  EXPECT_TRUE(c->call("stop"));
  c.reset();
  EXPECT_TRUE(waitUntil([&] { return probe::childrenOf(daemonPid).empty(); })) << describeChildren(daemonPid);
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
  EXPECT_EQ(d.log().find("FATAL"), std::string::npos);
}

}  // namespace
