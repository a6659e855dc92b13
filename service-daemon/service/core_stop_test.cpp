/*
 * Tests the stopping half of core supervision: waitClosed on absent, signalled and unsignalled
 * events; stopRunLocked giving up when done is never signalled; and exitWaiter's exit code, stop
 * flag, activity refresh and its clearing of only its own run. launchRun starts a fake core from
 * the platform layer without pumps or an exitWaiter, so each test drives the reaping and
 * signalling itself. awaitOutput reads stdout until the core prints "ready", so a signal arrives
 * only after the core's setup from its config.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "protocol/message.h"
#include "service/core_run.h"
#include "service/core_test_helpers.h"
#include "service/manager.h"

extern char** environ;

namespace service {
namespace {

using testing::CapturedLog;
using testing::Subscriber;
using testsupport::TempDir;

// encode ends each message with a line ending that a subscriber's read line does not carry.
std::string line(const protocol::Msg& msg) {
  std::string s = protocol::encode(msg);
  s.pop_back();
  return s;
}

// A core run launched straight from the platform layer, with no threads of its own yet.
std::shared_ptr<CoreProcess> launchRun(const TempDir& tmp, std::string_view config) {
  // The fake core reads this file as the script it acts out.
  std::string path = tmp.write("core.conf", config);
  auto out = platform::makePipe();
  auto err = platform::makePipe();
  EXPECT_TRUE(out.ok() && err.ok());
  platform::Command cmd{testsupport::kFakecorePath,
                        {testsupport::kFakecorePath, "run", "--disable-color", "-c", path},
                        platform::dedupEnv(environ)};
  // The child is launched but nothing reaps it; the test that uses it must wait on it itself.
  auto child = platform::Child::launch(cmd, std::move(out.value()), std::move(err.value()));
  EXPECT_TRUE(child.ok()) << child.error().message();
  auto run = std::make_shared<CoreProcess>();
  run->argv = cmd.argv;
  run->child = child.value();
  run->pid = run->child->pid();
  run->launched = true;
  return run;
}

// Reads one stream until text has appeared, so the core is known to have set itself up.
void awaitOutput(platform::Child& child, std::string_view text) {
  std::string seen;
  char buf[256];
  while (seen.find(text) == std::string::npos) {
    auto got = child.read(platform::Child::Stream::out, buf, sizeof buf);
    // An ASSERT here ends only this helper, not the test that called it.
    ASSERT_TRUE(got.ok() && got.value() > 0) << "output ended before: " << text;
    seen.append(buf, got.value());
  }
}

TEST(WaitClosed, TrueOnlyForAnAbsentOrSignalledEvent) {
  auto signalled = std::make_shared<util::OneShotEvent>();
  signalled->signal();
  struct Case {
    const char* name;
    std::shared_ptr<util::OneShotEvent> event;
    bool want;
  } cases[] = {
      {"absent", nullptr, true},
      {"already signalled", signalled, true},
      {"never signalled", std::make_shared<util::OneShotEvent>(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 20 ms limit, the never-signalled case returns false once the limit has passed.
    EXPECT_EQ(waitClosed(c.event, std::chrono::milliseconds(20)), c.want);
  }
}

// A process that survives SIGKILL cannot be made, but a run whose done event nobody signals looks the same
// to the stop.
TEST(StopLocked, GivesUpOnAProcessThatDoesNotDie) {
  CapturedLog& log = CapturedLog::get();
  TempDir tmp;
  manager* m = testing::testManager(testsupport::kFakecorePath);
  // The core ignores SIGTERM, and with no exitWaiter nobody signals done, so both 50 ms waits run
  // out and the warning is logged.
  auto run = launchRun(tmp, "sigterm ignore\nprint out ready\n");
  awaitOutput(*run->child, "ready");
  auto flag = std::make_shared<bool>(false);
  util::Error e;
  {
    util::MutexLock lock(m->mu);
    m->proc = run;
    // A fresh event nobody will signal, standing in for a process that does not die.
    m->done = std::make_shared<util::OneShotEvent>();
    m->stopReq = flag;
    m->mode = "tun";
    // Called with mu held, as stopRunLocked requires.
    e = stopRunLocked(*m, std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    EXPECT_FALSE(m->isRunningLocked());
    EXPECT_TRUE(m->proc == nullptr && m->done == nullptr && m->stopReq == nullptr && m->mode.empty());
    // stopReq was reset in the manager, but the shared flag still shows the request.
    EXPECT_TRUE(*flag);
  }
  EXPECT_TRUE(e.ok());
  EXPECT_NE(log.text().find("[daemon] warning: sing-box pid=" + std::to_string(run->pid) +
                            " did not exit after kill\n"),
            std::string::npos);
  // SIGTERM was ignored, so only the SIGKILL that followed can have ended it.
  auto status = run->child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(status.value()) && WTERMSIG(status.value()) == SIGKILL);
}

TEST(ExitWaiter, ReportsTheEndAndClearsOnlyItsOwnRun) {
  enum class Ending { byItself, killed, alreadyReaped };
  struct Case {
    const char* name;
    std::string config;
    Ending ending;
    bool stopRequested;
    bool newerRunCurrent;
    // 7 for the exit status, -1 for a signal, and no code when the test has already reaped the
    // child so exitWaiter's wait fails.
    std::optional<std::int64_t> wantCode;
  } cases[] = {
      {"exit status", "exit 7\n", Ending::byItself, false, false, 7},
      {"ended by a signal", "print out ready\n", Ending::killed, false, false, -1},
      {"wait failed", "exit 0\n", Ending::alreadyReaped, false, false, std::nullopt},
      {"stopped and replaced", "print out ready\n", Ending::killed, true, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    manager* m = testing::testManager(testsupport::kFakecorePath);
    Subscriber sub(*m);
    auto run = launchRun(tmp, c.config);
    auto done = std::make_shared<util::OneShotEvent>();
    auto flag = std::make_shared<bool>(c.stopRequested);
    // Stands for a run started after this one; exitWaiter must leave the manager's fields alone
    // when it is current.
    auto newer = std::make_shared<CoreProcess>();
    {
      util::MutexLock lock(m->mu);
      m->proc = c.newerRunCurrent ? newer : run;
      m->done = done;
      m->stopReq = flag;
      m->mode = "tun";
    }
    if (c.ending == Ending::killed) {
      awaitOutput(*run->child, "ready");
      ASSERT_TRUE(run->child->signal(SIGKILL).ok());
    }
    if (c.ending == Ending::alreadyReaped) {
      // Reaping first makes exitWaiter's own wait fail, so no status is recorded.
      ASSERT_TRUE(run->child->wait().ok());
    }
    auto before = m->readActivity().lastActive;

    // Runs on the test thread; a latch of zero pumps makes waitAll return at once, as no pumps
    // were started.
    exitWaiter(m, run, done, flag, std::make_shared<PumpLatch>(0));

    EXPECT_TRUE(done->isSet());
    EXPECT_TRUE(run->reaped.load());
    EXPECT_EQ(sub.readLine(), line(protocol::exitedEvent(c.wantCode, c.stopRequested)));
    EXPECT_GT(m->readActivity().lastActive, before);
    util::MutexLock lock(m->mu);
    // Only the case whose current run is another one keeps its proc and mode.
    EXPECT_EQ(m->proc, c.newerRunCurrent ? newer : nullptr);
    EXPECT_EQ(m->mode, c.newerRunCurrent ? "tun" : "");
  }
}

}  // namespace
}  // namespace service
