#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "protocol/message.h"
#include "service/core_test_helpers.h"
#include "service/manager.h"

namespace service {
namespace {

using testing::CapturedLog;
using testing::Subscriber;
using testsupport::TempDir;

// Sets PATH and the working directory for one test, and puts both back afterwards.
class Surroundings {
 public:
  Surroundings(const std::string& dir, const std::string& path) {
    char buf[4096];
    savedDir = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    const char* p = std::getenv("PATH");
    savedPath = p != nullptr ? p : "";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    ::setenv("PATH", path.c_str(), 1);
  }
  ~Surroundings() {
    EXPECT_EQ(::chdir(savedDir.c_str()), 0);
    ::setenv("PATH", savedPath.c_str(), 1);
  }

 private:
  std::string savedDir;
  std::string savedPath;
};

std::string line(const protocol::Msg& msg) {
  std::string s = protocol::encode(msg);
  s.pop_back();
  return s;
}

TEST(CoreStart, RefusalsLaunchNothingAndSendNothing) {
  TempDir tmp;
  ASSERT_EQ(::symlink(testsupport::kFakecorePath, tmp.file("corename").c_str()), 0);
  tmp.write("plain", "#!/bin/sh\n", 0644);
  tmp.write("core.conf", "");
  const std::string fakecore = testsupport::kFakecorePath;
  struct Case {
    const char* name;
    std::string singbox;
    std::string config;
    std::string path;  // PATH while starting
    bool shuttingDown;
    std::string want;
  } cases[] = {
      {"missing config", fakecore, "missing.conf", "/usr/bin", false, "config not found: missing.conf"},
      {"empty config path", fakecore, "", "/usr/bin", false, "config not found: "},
      {"missing binary", "./absent", "core.conf", "/usr/bin", false, "sing-box binary not found: ./absent"},
      {"name found only through a relative entry", "corename", "core.conf", "/nonexistent:.", false,
       "spawn failed: exec: \"corename\": cannot run executable found relative to current directory"},
      {"name on no entry of PATH", "corename", "core.conf", "/nonexistent", false,
       "spawn failed: exec: \"corename\": executable file not found in $PATH"},
      {"not executable", tmp.file("plain"), "core.conf", "/usr/bin", false,
       "spawn failed: fork/exec " + tmp.file("plain") + ": permission denied"},
      {"shutting down", fakecore, "core.conf", "/usr/bin", true, "daemon is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager* m = testing::testManager(c.singbox);
    Subscriber sub(*m);
    {
      util::MutexLock lock(m->mu);
      m->shuttingDown = c.shuttingDown;
    }
    util::Error e;
    {
      Surroundings around(tmp.path(), c.path);
      e = m->start(c.config, "m");
    }
    EXPECT_EQ(e.message(), c.want);
    {
      util::MutexLock lock(m->mu);
      EXPECT_FALSE(m->isRunningLocked());
    }
    // Anything broadcast by the failed start would arrive before this.
    m->broadcast(protocol::errorReply("marker"));
    EXPECT_EQ(sub.readLine(), line(protocol::errorReply("marker")));
  }
}

// A name without "/" runs when the working directory holds it and an absolute PATH entry does too; the core
// still sees the name as configured.
TEST(CoreStart, RunsANameFoundOnPathAndReportsTheStart) {
  CapturedLog& log = CapturedLog::get();
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(testsupport::kFakecorePath, tmp.file("bin/corename").c_str()), 0);
  tmp.write("corename", "");
  tmp.write("core.conf", "report " + tmp.file("report") + "\nprint out hello\nexit 0\n");
  manager* m = testing::testManager("corename");
  Subscriber sub(*m);
  util::Error e;
  {
    Surroundings around(tmp.path(), tmp.file("bin"));
    e = m->start("core.conf", "tun");
  }
  ASSERT_TRUE(e.ok()) << e.message();

  // The output may overtake the started event; both come before the exit. The core ends at once, so its
  // exitWaiter may clear the manager's fields before we could look: the pid comes from the started event.
  std::vector<std::string> lines = sub.readThrough("\"exited\"");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], line(protocol::exitedEvent(0, false)));
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], line(protocol::logEvent("hello\n")));
  const std::string startedPrefix = "{\"mode\":\"tun\",\"pid\":";
  ASSERT_EQ(lines[1].rfind(startedPrefix, 0), 0u) << lines[1];
  const pid_t pid = std::stoi(lines[1].substr(startedPrefix.size()));
  EXPECT_EQ(lines[1], line(protocol::startedEvent(pid, "tun")));
  EXPECT_TRUE(log.waitFor("[daemon] sing-box started pid=" + std::to_string(pid) + " mode=tun\n"));
  EXPECT_NE(testsupport::readFile(tmp.file("report"))
                .find("arg corename\narg run\narg --disable-color\narg -c\narg "
                      "core.conf\n"),
            std::string::npos);
}

}  // namespace
}  // namespace service
