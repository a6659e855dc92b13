// The daemon ending itself when idle, stopping a core nobody watches, and refusing starts while it ends.

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "protocol/message.h"
#include "tests/support/support.h"

namespace {

using namespace testsupport;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string startPayload(const std::string& configPath) {
  std::string p = "{\"configPath\":";
  protocol::encodeString(p, configPath);
  return p + ",\"mode\":\"rule\"}";
}

// The pid in the first started event among lines, or 0.
pid_t startedPid(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::size_t at = l.find("\"pid\":");
    if (contains(l, "\"status\":\"started\"") && at != std::string::npos)
      return std::atoi(l.c_str() + at + 6);
  }
  return 0;
}

Daemon::Options withArgs(std::vector<std::string> args) {
  Daemon::Options opts;
  opts.extraArgs = std::move(args);
  return opts;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Starts a core and returns its pid once the core has written text.
pid_t startCore(Client& c, const std::string& config, std::string_view text) {
  std::vector<std::string> lines;
  EXPECT_TRUE(c.send("start", startPayload(config)));
  EXPECT_TRUE(c.reply(10s, &lines));
  if (!std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return contains(l, text); })) {
    EXPECT_TRUE(c.readUntil(text));
  }
  return startedPid(lines);
}

TEST(LifecycleWatcher, IdleDaemonEndsAtTheFirstCheck) {
  Daemon d(withArgs({"--idle-exit=1"}));
  EXPECT_EQ(d.process().wait(20s), 0);
  EXPECT_TRUE(contains(d.log(), "[daemon] idle for 5s (limit 1s), shutting down\n[daemon] shutting down\n"))
      << d.log();
}

TEST(LifecycleWatcher, ConnectedClientKeepsTheDaemonAlive) {
  Daemon d(withArgs({"--idle-exit=1"}));
  auto client = Client::connect(d);  // never sends a request: it still counts
  ASSERT_TRUE(client);
  // Past the first check, at which an idle daemon would end.
  EXPECT_EQ(d.process().wait(6500ms), std::nullopt);
  client.reset();
  EXPECT_EQ(d.process().wait(20s), 0);
  EXPECT_TRUE(contains(d.log(), "(limit 1s), shutting down\n[daemon] shutting down\n")) << d.log();
}

TEST(LifecycleWatcher, OrphanedCoreIsStoppedAndTheDaemonStays) {
  Daemon d(withArgs({"--orphan-exit=1"}));
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  pid_t core = startCore(*client, d.dir().write("core.json", "{}\n"), "running until SIGTERM");
  ASSERT_GT(core, 0);
  client.reset();
  EXPECT_TRUE(d.waitForLog("(limit 1s), stopping orphaned core\n", 20s)) << d.log();
  EXPECT_TRUE(waitUntil([&] { return gone(core); }));
  auto again = Client::connect(d);
  ASSERT_TRUE(again);
  EXPECT_TRUE(contains(again->call("status").value_or(""), "\"running\":false"));
  EXPECT_TRUE(d.process().running());
}

// A start that waits for the shutdown's stop is refused afterwards, so no core outlives the daemon.
TEST(LifecycleWatcher, StartDuringShutdownIsRefused) {
  Daemon d;
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  // Ignoring SIGTERM keeps the shutdown's stop busy long enough for the next start to arrive.
  pid_t first = startCore(*client, d.dir().write("first.conf", "sigterm ignore\nprint out ready\n"), "ready");
  ASSERT_GT(first, 0);
  std::string report = d.dir().file("second-report");
  std::string second = d.dir().write("second.conf", "report " + report + "\n");

  d.process().signal(SIGTERM);
  ASSERT_TRUE(d.waitForLog("[daemon] shutting down\n"));
  ASSERT_TRUE(client->send("start", startPayload(second)));
  // The reply races with the end of the process; when it comes, it is the refusal.
  auto reply = client->reply(20s);
  if (reply) {
    EXPECT_EQ(*reply + "\n", protocol::encode(protocol::errorReply("daemon is shutting down")));
  }
  EXPECT_EQ(d.process().wait(20s), 0);
  EXPECT_TRUE(waitUntil([&] { return gone(first); }));
  EXPECT_TRUE(readFile(report).empty()) << "a core was launched during shutdown";
}

}  // namespace
