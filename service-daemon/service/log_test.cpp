/*
 * Tests the daemon log: rotation at start-up around the size limit, opening for append with mode
 * 0644 and close-on-exec, keeping the current descriptor when the file cannot open, whole lines
 * from concurrent threads, and fatalf's exit. Fixture tests point logOut at a file or pipe of
 * their own, and TearDown resets it so later tests and gtest output go where expected.
 */
#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "tests/support/support.h"
#include "util/clock.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Points the log at another descriptor for one test and back at standard output after it.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { logOut.store(STDOUT_FILENO); }
  testsupport::TempDir dir;
};

// ftruncate on the freshly truncated file gives exactly size bytes without writing them; a failed
// ASSERT returns from this helper only, so the calling test carries on.
void makeFile(const std::string& path, off_t size) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(LogTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    const char* name;
    off_t size;
    bool rotated;
  };
  // The sizes straddle the limit: at 5242880 the file is kept and the line is appended after its
  // bytes, while at 5242881 it replaces the 10-byte .old and the new log holds only the line.
  const Case cases[] = {
      {"exactly the limit", 5242880, false},
      {"one byte more", 5242881, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file("daemon.log");
    makeFile(log, c.size);
    makeFile(log + ".old", 10);  // an earlier generation
    openLog(log);
    logf("listening on %s:%s (v%s)", "unix", "/x", "1");
    const std::string line = "[daemon] listening on unix:/x (v1)\n";
    if (c.rotated) {
      EXPECT_EQ(sizeOf(log + ".old"), c.size);
      EXPECT_EQ(testsupport::readFile(log), line);
    } else {
      EXPECT_EQ(sizeOf(log + ".old"), 10);
      EXPECT_EQ(sizeOf(log), c.size + static_cast<off_t>(line.size()));
    }
  }
}

TEST_F(LogTest, RotationOfAMissingFileDoesNothing) {
  const std::string log = dir.file("none.log");
  makeFile(log + ".old", 10);
  rotateLogIfHuge(log);
  // -1 means stat failed: rotating a missing file neither creates it nor renames the existing
  // .old.
  EXPECT_EQ(sizeOf(log), -1);
  EXPECT_EQ(sizeOf(log + ".old"), 10);
}

TEST_F(LogTest, OpensForAppendWithMode0644AndCloseOnExec) {
  const std::string log = dir.file("new.log");
  // With the umask cleared, the file's mode shows exactly the 0644 that open asked for.
  const mode_t oldMask = ::umask(0);
  openLog(log);
  ::umask(oldMask);
  const int fd = logOut.load();
  ASSERT_NE(fd, STDOUT_FILENO);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  logf("first");
  openLog(log);  // a second start appends
  logf("dropping client: %s", "read: connection reset by peer");
  EXPECT_EQ(testsupport::readFile(log),
            "[daemon] first\n[daemon] dropping client: read: connection reset by peer\n");
}

TEST_F(LogTest, StaysPutWhenTheFileDoesNotOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::Fd readEnd(fds[0]), writeEnd(fds[1]);
  // logOut first points at the pipe so that the failed open, and the empty path that returns
  // before any rotation, can both be seen leaving it there.
  logOut.store(writeEnd.get());
  openLog(dir.file("missing/dir/daemon.log"));
  EXPECT_EQ(logOut.load(), writeEnd.get());
  openLog("");
  EXPECT_EQ(logOut.load(), writeEnd.get());

  // The lifecycle watcher's message: idle time rounded to whole seconds, halves up.
  logf("idle for %s (limit %s), shutting down", util::formatSpan(util::roundToSeconds(302500ms)).c_str(),
       util::formatSpan(300s).c_str());
  // One read is enough because logf sends the whole line in a single write; 302500 ms rounds to
  // 303 s, shown as 5m3s.
  char buf[128];
  const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "[daemon] idle for 5m3s (limit 5m0s), shutting down\n");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  const std::string log = dir.file("threads.log");
  openLog(log);
  constexpr int kThreads = 4, kLines = 200;
  const std::string filler(300, 'x');  // longer than any small formatting buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) logf("thread %d line %d %s", t, i, filler.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string content = testsupport::readFile(log);
  std::size_t lines = 0;
  // Every line must end in a newline and carry the whole 300-byte filler, so a line cut or merged
  // by another thread fails, and the count checks none was lost: 4 × 200 = 800.
  for (std::size_t pos = 0; pos < content.size(); ++lines) {
    const std::size_t end = content.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(pos, end - pos);
    EXPECT_TRUE(line.starts_with("[daemon] thread ") && line.ends_with(" " + filler)) << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// The block runs in a child process, and its standard error is matched as a regex, hence the
// escaped brackets.
TEST(LogDeathTest, FatalGoesToStandardErrorAndExitsWithOne) {
  testsupport::TempDir dir;
  const std::string log = dir.file("fatal.log");
  EXPECT_EXIT(
      {
        openLog(log);
        fatalf("listen %s %s: %s", "unix", "/x", "bind: address already in use");
      },
      ::testing::ExitedWithCode(1), "^\\[daemon\\] FATAL listen unix /x: bind: address already in use\n$");
  // fatalf writes only to standard error, so the log the child opened stays empty.
  EXPECT_EQ(testsupport::readFile(log), "");
}

}  // namespace
}  // namespace service
