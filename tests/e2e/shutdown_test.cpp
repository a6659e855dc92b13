// Ending the daemon: signals, and what must not end it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using namespace testsupport;

// The exact reply a daemon with no core gives to ping: empty mode, null pid, not running. It is
// compared byte for byte, so key order and the version from kVersion must match the daemon's
// output.
const std::string kPong =
    std::string("{\"data\":{\"mode\":\"\",\"pid\":null,\"protocol\":2,\"running\":false,\"version\":\"") +
    kVersion + "\"},\"type\":\"ok\"}";

// lstat does not follow links, so a socket file or a dangling link counts as present; any lstat
// failure reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Counts the entries of /proc/PID/fd; returns 0 when that directory cannot be read, as after the
// process has gone.
std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(Shutdown, FirstSignalEndsDaemonInOrder) {
  // Each signal gets a fresh daemon, since the first signal ends it.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Daemon d;
    auto client = Client::connect(d);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->call("ping"), kPong);
    d.process().signal(sig);
    EXPECT_EQ(d.process().wait(), 0);
    EXPECT_TRUE(d.log().ends_with("[daemon] shutting down\n")) << d.log();
    EXPECT_FALSE(exists(d.addr()));
  }
}

TEST(Shutdown, LaterSignalsAreAbsorbed) {
  Daemon d;
  // A core that ignores SIGTERM keeps the shutdown busy for the kill grace, long enough to signal again.
  std::string config = d.dir().write("core.conf", "sigterm ignore\n");
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  auto started = client->call("start", R"({"configPath":")" + config + R"("})");
  ASSERT_TRUE(started && started->find("\"running\":true") != std::string::npos) << started.value_or("none");

  d.process().signal(SIGTERM);
  ASSERT_TRUE(d.waitForLog("shutting down"));
  d.process().signal(SIGINT);
  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(), 0);
  std::string log = d.log();
  // The first and last positions are equal only when "shutting down" appears at most once, so the
  // later signals did not start a second shutdown.
  EXPECT_EQ(log.find("shutting down"), log.rfind("shutting down")) << log;
}

TEST(Shutdown, RunningOutOfDescriptorsDoesNotEndDaemon) {
  constexpr rlim_t kLimit = 48;
  Daemon::Options o;
  o.maxFiles = kLimit;
  Daemon d(o);
  std::vector<std::unique_ptr<Client>> clients;
  // 96 connections, twice the limit of 48, so the daemon runs out of descriptors before all of
  // them are accepted.
  for (rlim_t i = 0; i < 2 * kLimit; ++i) {
    clients.push_back(Client::connect(d));
    ASSERT_TRUE(clients.back());
  }
  // The daemon has taken all it may; the rest wait in the backlog while accept fails.
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(d.process().pid()) >= kLimit - 1; }));
  EXPECT_TRUE(d.process().running());

  // Closing every client frees the daemon's descriptors, so the fresh connection below can be
  // accepted and served.
  clients.clear();
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call("ping"), kPong);
  // No "shutting down" line means the failed accepts were not treated as fatal.
  EXPECT_EQ(d.log().find("shutting down"), std::string::npos) << d.log();
}

}  // namespace
