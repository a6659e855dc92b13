/*
 * Tests for the process launcher. lookPath is checked against a temporary directory tree and
 * dedupEnv against table cases. Child is exercised through real programs: the fakecore helper,
 * driven by a small config file, and /bin/sh. launchWith builds a Command from the test's own
 * deduplicated environment and fresh pipes. Each Child test reads the child's output before
 * calling wait, then checks the status or what the child reported about itself.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace platform {
namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

// Passed to dedupEnv so each launched child gets the test binary's environment.
extern "C" char** environ;

// Runs the test body in dir and returns to the previous working directory afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buf[4096];
    // A working directory longer than the buffer makes getcwd fail; "/" then gives the destructor
    // somewhere valid to return to.
    saved = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(::chdir(saved.c_str()), 0); }

 private:
  std::string saved;
};

// The tree holds bin/tool (executable), plain/tool (mode 0644), dir/tool (a directory) and an
// executable tool at the root. Relative entries such as ".", "bin" or an empty entry therefore do
// find a match, which lookPath must refuse.
TEST(LookPath, ResolvesLikeAShellLessLauncher) {
  TempDir tmp;
  const std::string root = tmp.path();
  ::mkdir(tmp.file("bin").c_str(), 0755);
  ::mkdir(tmp.file("plain").c_str(), 0755);
  ::mkdir(tmp.file("dir").c_str(), 0755);
  ::mkdir(tmp.file("dir/tool").c_str(), 0755);
  tmp.write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.write("plain/tool", "#!/bin/sh\n", 0644);
  tmp.write("tool", "#!/bin/sh\n", 0755);
  // Relative entries resolve against root only while this object lives.
  InDirectory cwd(root);

  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
  // In "/nonexistent::" the two empty entries both stand for root, which holds an executable tool,
  // so the expected outcome is the relative-directory refusal rather than not-found.
  struct Case {
    const char* name;
    std::string file;
    std::string pathList;
    std::string want;  // the resolved path, or the error text
  } cases[] = {
      {"a name with a slash is used unchanged", "./no/such", "", "./no/such"},
      {"first absolute entry holding it", "tool", "/nonexistent:" + root + "/bin", root + "/bin/tool"},
      {"skips a directory and a non-executable file", "tool",
       root + "/dir:" + root + "/plain:" + root + "/bin", root + "/bin/tool"},
      {"joined path is cleaned", "tool", root + "//plain/../bin/", root + "/bin/tool"},
      {"absolute match before a relative entry", "tool", root + "/bin:.", root + "/bin/tool"},
      {"relative entry refused", "tool", "bin", relative},
      {"empty entry is the current directory", "tool", "/nonexistent::", relative},
      {"no entry holds it", "tool", "/nonexistent:" + root + "/plain", notFound},
      {"empty list holds nothing", "tool", "", notFound},
      {"name is quoted", "a\"b", "/nonexistent", "exec: \"a\\\"b\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::string> got = lookPath(c.file, c.pathList);
    // Comparing either the value or the error text lets one want column cover both outcomes.
    EXPECT_EQ(got.ok() ? got.value() : got.error().message(), c.want);
  }
}

TEST(DedupEnv, KeepsOnlyTheLastEntryOfAName) {
  struct Case {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;
  } cases[] = {
      {"repeated name", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {"empty values count", {"A=x", "A="}, {"A="}},
      {"leading equals belongs to the name", {"=C:=1", "=D:=2", "=C:=3"}, {"=D:=2", "=C:=3"}},
      {"entries without equals kept", {"junk", "A=1", "junk"}, {"junk", "A=1", "junk"}},
      {"empty entries dropped", {"", "A=1"}, {"A=1"}},
      {"prefix is not the same name", {"AB=1", "A=2"}, {"AB=1", "A=2"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dedupEnv reads up to a null entry, so each case gets its terminator here; this is why the
    // loop binds cases by non-const reference.
    c.in.push_back(nullptr);
    EXPECT_EQ(dedupEnv(c.in.data()), c.want);
  }
}

// Launches program with args and the test's environment, with fresh pipes.
util::Result<std::shared_ptr<Child>> launchWith(const std::string& program, std::vector<std::string> args) {
  util::Result<Pipe> out = makePipe();
  util::Result<Pipe> err = makePipe();
  // Either pipe failure becomes the same generic error; the system cause is not kept.
  if (!out.ok() || !err.ok()) return util::Error::failure("pipe");
  return Child::launch(Command{program, std::move(args), dedupEnv(environ)}, std::move(out.value()),
                       std::move(err.value()));
}

util::Result<std::shared_ptr<Child>> launchFakecore(const TempDir& tmp, std::string_view config) {
  std::string path = tmp.write("core.conf", config);
  // The config file path goes to fakecore after -c; argv[0] is "fakecore".
  return launchWith(testsupport::kFakecorePath, {"fakecore", "run", "--disable-color", "-c", path});
}

// Everything the child writes on one stream until the stream ends.
std::string readAll(Child& child, Child::Stream s) {
  std::string out;
  char buf[4096];
  for (;;) {
    util::Result<std::size_t> got = child.read(s, buf, sizeof buf);
    // An error ends the collection just like end of stream, so the caller sees whatever arrived
    // before it.
    if (!got.ok() || got.value() == 0) return out;
    out.append(buf, got.value());
  }
}

// The ignored signals of a report, leaving out the C library's two internal ones (32 and 33), which its
// launcher always leaves ignored and which no program may use.
unsigned long long ignoredSignals(const std::string& report) {
  std::size_t at = report.find("SigIgn:\t");
  if (at == std::string::npos) return ~0ull;
  // SigIgn is hex, one bit per signal, with signal n at bit n-1. Signals 32 and 33 are therefore
  // bits 31 and 32, which 3ull << 31 covers. A missing field yields all ones, so the expectation
  // fails.
  return std::strtoull(report.c_str() + at + 8, nullptr, 16) & ~(3ull << 31);
}

TEST(Child, StartsWithNothingInheritedButItsStreams) {
  TempDir tmp;
  // What a daemon thread carries: a descriptor without close-on-exec, a blocked and an ignored signal.
  Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The blocked SIGTERM and the ignored SIGUSR1 are set in the launching thread and undone right
  // after launch, so later tests run with the usual mask and dispositions.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  auto oldUsr1 = ::signal(SIGUSR1, SIG_IGN);

  auto child = launchFakecore(tmp, "report " + tmp.file("report") + "\nprint out done\nexit 0\n");
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGUSR1, oldUsr1);
  ASSERT_TRUE(child.ok()) << child.error().message();

  EXPECT_EQ(readAll(*child.value(), Child::Stream::out), "done\n");
  util::Result<int> status = child.value()->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(status.value()) && WEXITSTATUS(status.value()) == 0);
  std::string report = testsupport::readFile(tmp.file("report"));
  EXPECT_NE(report.find("stdin devnull\n"), std::string::npos) << report;
  // The lines must be consecutive: only descriptors 0 to 2 are listed, so the descriptor left
  // without close-on-exec was not inherited, and the blocked mask is all zeros.
  EXPECT_NE(report.find("fd 0\nfd 1\nfd 2\nSigBlk:\t0000000000000000\n"), std::string::npos) << report;
  EXPECT_EQ(ignoredSignals(report), 0u) << report;
}

TEST(Child, LaunchFailureNamesTheProgramAndTheCause) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string path;
    std::string cause;
  } cases[] = {
      {"missing file", tmp.file("missing"), "no such file or directory"},
      {"not executable", tmp.write("plain", "#!/bin/sh\n", 0644), "permission denied"},
      {"not a program", tmp.write("garbage", "\x01\x02 not a program\n", 0755), "exec format error"},
      {"a directory", tmp.path(), "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = launchWith(c.path, {c.path});
    ASSERT_FALSE(child.ok());
    // The cause is the lower-case system text; a directory gives permission denied, just like a
    // file without execute permission.
    EXPECT_EQ(child.error().message(), "fork/exec " + c.path + ": " + c.cause);
  }
}

TEST(Child, WaitReportsExitStatusOrSignal) {
  TempDir tmp;
  auto exits = launchFakecore(tmp, "exit 3\n");
  ASSERT_TRUE(exits.ok());
  util::Result<int> status = exits.value()->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(status.value()));
  EXPECT_EQ(WEXITSTATUS(status.value()), 3);

  auto runs = launchFakecore(tmp, "print out ready\n");
  ASSERT_TRUE(runs.ok());
  Child& child = *runs.value();
  char buf[16];
  // The first read returns only once the program has printed, so SIGTERM reaches the running
  // program.
  ASSERT_TRUE(child.read(Child::Stream::out, buf, sizeof buf).ok());  // running, not just launched
  EXPECT_TRUE(child.signal(SIGTERM).ok());
  status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(status.value()));
  EXPECT_EQ(WTERMSIG(status.value()), SIGTERM);
  // Reaped: nothing is sent any more, and that is not a failure.
  EXPECT_TRUE(child.signal(SIGKILL).ok());
  EXPECT_FALSE(child.wait().ok());
}

// A grandchild that keeps the write end open, silent or writing without end, must not keep a reader past the
// release.
TEST(Child, ReleaseEndsReadersWhileAGrandchildHoldsThePipe) {
  struct Case {
    const char* name;
    const char* grandchild;
  } cases[] = {
      {"silent grandchild", "sleep 60"},
      {"flooding grandchild", "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backgrounded grandchild inherits both output pipes and keeps their write ends open after
    // sh exits. A plain reader would therefore never see end of stream. Its pid is written to
    // stderr so the test can kill it afterwards.
    std::string script = std::string("echo first; ") + c.grandchild + " & echo $! >&2; exit 0";
    auto launched = launchWith("/bin/sh", {"sh", "-c", script});
    ASSERT_TRUE(launched.ok());
    std::shared_ptr<Child> child = launched.value();

    std::atomic<bool> ended{false};
    std::string first;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        util::Result<std::size_t> got = child->read(Child::Stream::out, buf, sizeof buf);
        if (!got.ok() || got.value() == 0) break;
        // Only the leading six bytes are kept. With the flooding grandchild, one chunk may hold
        // "first\n" followed by "y\n" lines.
        if (first.size() < 6) first.append(buf, std::min<std::size_t>(got.value(), 6));
      }
      ended = true;
    });
    std::string pidText;
    char buf[64];
    // Reading stops at the newline and not at end of stream, because the grandchild still holds
    // stderr open.
    while (pidText.find('\n') == std::string::npos) {
      util::Result<std::size_t> got = child->read(Child::Stream::err, buf, sizeof buf);
      if (!got.ok() || got.value() == 0) break;
      pidText.append(buf, got.value());
    }
    ASSERT_TRUE(child->wait().ok());
    child->releaseOutput();
    // Release comes after sh is reaped. The reader must then end within the time limit, even while
    // "yes" keeps writing, because draining is capped at kDrainBytes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ended.load(); }, 20s));
    // atoi gives 0 when no pid arrived, and kill is skipped then; otherwise the grandchild would
    // outlive the test.
    if (pid_t grandchild = std::atoi(pidText.c_str()); grandchild > 0) ::kill(grandchild, SIGKILL);
    reader.join();
    EXPECT_EQ(first.substr(0, 6), "first\n");
  }
}

}  // namespace
}  // namespace platform
