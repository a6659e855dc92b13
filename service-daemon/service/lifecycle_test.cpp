#include "service/lifecycle.h"

#include <atomic>

#include <gtest/gtest.h>

#include "service/core_test_helpers.h"
#include "util/thread.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::TempDir;

constexpr std::chrono::nanoseconds kTick = 10ms;

// The watcher on a thread of its own; ended turns true when it returns.
std::shared_ptr<std::atomic<bool>> startWatcher(manager* m, std::chrono::nanoseconds idle,
                                                std::chrono::nanoseconds orphan) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(util::startThread([m, idle, orphan, ended] {
                watchLifecycle(m, idle, orphan, kTick);
                *ended = true;
              }).ok());
  return ended;
}

bool running(manager* m) {
  util::MutexLock lock(m->mu);
  return m->isRunningLocked();
}

TEST(Lifecycle, IdleRuleEndsTheWatcherUnlessAClientIsConnected) {
  CapturedLog& log = CapturedLog::get();
  manager* m = testing::testManager(testsupport::kFakecorePath);
  m->connOpened();
  auto ended = startWatcher(m, 50ms, 0ns);
  // Many checks pass while the connection is open; none may fire.
  EXPECT_FALSE(testsupport::waitUntil([&] { return ended->load(); }, 300ms));
  m->connClosed();
  EXPECT_TRUE(testsupport::waitUntil([&] { return ended->load(); }));
  EXPECT_NE(log.text().find("(limit 50ms), shutting down\n"), std::string::npos) << log.text();
}

// After stopping an orphaned core the watcher goes on; the core's exit then starts the idle time again.
TEST(Lifecycle, OrphanRuleStopsTheCoreAndKeepsWatching) {
  CapturedLog& log = CapturedLog::get();
  TempDir tmp;
  manager* m = testing::testManager(testsupport::kFakecorePath);
  ASSERT_TRUE(m->start(tmp.write("core.conf", ""), "orphan-test").ok());
  auto ended = startWatcher(m, 400ms, 100ms);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !running(m); }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return ended->load(); }));
  std::string text = log.text();
  std::size_t orphan = text.find("(limit 100ms), stopping orphaned core\n");
  std::size_t idle = text.find("(limit 400ms), shutting down\n");
  EXPECT_NE(orphan, std::string::npos) << text;
  EXPECT_NE(idle, std::string::npos) << text;
  EXPECT_LT(orphan, idle);
}

}  // namespace
}  // namespace service
