/*
 * Tests the filesystem helpers on real entries in a temporary directory: a table of path cleaning
 * cases, directory creation under a fixed umask, and the three socket helpers. Listeners on the
 * "unix" network supply real socket files and their FileId, which the helpers compare by device
 * and inode. Every check uses lstat, so a symbolic link is judged as itself and not as its target.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

namespace platform {
namespace {

using testsupport::TempDir;

// lstat, so any symbolic link counts as existing, even one whose target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  // Records a failure but still returns, so a missing entry yields a zeroed stat instead of
  // stopping the test.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Returns null after recording the error; callers that need the listener assert on the pointer.
std::shared_ptr<Listener> listenOn(const std::string& path) {
  auto l = Listener::listen("unix", path);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
  return l.ok() ? l.value() : nullptr;
}

TEST(Fs, DirOf) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Traced through cleanPath: in "a/../../s.sock" the first ".." removes "a", and the second has
  // nothing left to remove in a relative path, so ".." stays; in "/../s.sock" the ".." at the root
  // is dropped, leaving "/".
  const Case cases[] = {
      {"", "."},
      {"s.sock", "."},
      {"@abstract", "."},
      {"/s.sock", "/"},
      {"/run/user/1000/svcd/s.sock", "/run/user/1000/svcd"},
      {"a//b///s.sock", "a/b"},
      {"./a/./b/s.sock", "a/b"},
      {"a/b/", "a/b"},
      {"a/../b/s.sock", "b"},
      {"../../x/s.sock", "../../x"},
      {"/../s.sock", "/"},
      {"a/../../s.sock", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dirOf(c.path), c.want);
  }
}

TEST(Fs, MkdirAllMakesMissingLevels) {
  TempDir dir;
  // A fixed mask of 022 lets mkdir's 0755 survive unchanged, so the mode check below is exact.
  mode_t old = ::umask(022);
  // Doubled and trailing slashes check that empty elements are skipped, not handed to mkdir.
  mkdirAll(dir.file("a//b/c/"));
  mkdirAll(dir.file("a/b/c"));  // again: nothing to do
  ::umask(old);
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(level);
    struct stat st = statOf(dir.file(level));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(Fs, RemoveStaleSocketRemovesOnlySockets) {
  TempDir dir;
  enum class Kind { socket, file, directory, linkToSocket, nothing };
  struct Case {
    const char* name;
    Kind kind;
    bool wantGone;
  };
  // "nothing" counts as gone because nothing exists there; the link stays because lstat sees a
  // link, not a socket.
  const Case cases[] = {
      {"socket", Kind::socket, true},
      {"regular file", Kind::file, false},
      {"empty directory", Kind::directory, false},
      {"link to a socket", Kind::linkToSocket, false},
      {"nothing", Kind::nothing, true},
  };
  // A real socket as the link's target; the last check shows that removing the link case never
  // reached it.
  auto target = listenOn(dir.file("target.sock"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    std::shared_ptr<Listener> l;
    if (c.kind == Kind::socket) l = listenOn(path);
    if (c.kind == Kind::file) dir.write(c.name, "data");
    if (c.kind == Kind::directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    if (c.kind == Kind::linkToSocket) {
      ASSERT_EQ(::symlink(dir.file("target.sock").c_str(), path.c_str()), 0);
    }
    removeStaleSocket(path);
    EXPECT_EQ(!exists(path), c.wantGone);
  }
  EXPECT_TRUE(exists(dir.file("target.sock")));
}

TEST(Fs, RemoveSocketIfOursLeavesOthersAlone) {
  TempDir dir;
  std::string path = dir.file("s.sock");
  auto first = listenOn(path);
  ASSERT_TRUE(first);
  FileId ours = first->socketFile();

  // A newer daemon has replaced our socket file with its own.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Binding again after the unlink gives a new inode at the same path, so the old FileId no longer
  // matches.
  auto second = listenOn(path);
  ASSERT_TRUE(second);
  removeSocketIfOurs(path, ours);
  EXPECT_TRUE(exists(path));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  dir.write("s.sock", "not a socket");
  removeSocketIfOurs(path, ours);
  EXPECT_TRUE(exists(path));

  removeSocketIfOurs(path, second->socketFile());  // a regular file is never removed
  EXPECT_TRUE(exists(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  auto third = listenOn(path);
  ASSERT_TRUE(third);
  removeSocketIfOurs(path, third->socketFile());
  EXPECT_FALSE(exists(path));
}

TEST(Fs, SetSocketOwnerAndModeTouchesOnlyOurSocket) {
  TempDir dir;
  std::string path = dir.file("s.sock");
  // Without root only our own ids are allowed; the checks still tell what was changed.
  bool root = ::geteuid() == 0;
  long long uid = root ? 12345 : ::geteuid();
  long long gid = root ? 23456 : ::getegid();

  auto l = listenOn(path);
  ASSERT_TRUE(l);
  // Mode 0644 first, so 0600 afterwards proves the call changed it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  setSocketOwnerAndMode(path, uid, gid, l->socketFile());
  struct stat st = statOf(path);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // uid -1: the owner stays, the mode is still set.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // With uid -1 the ownership step is skipped entirely, so gid 5 is ignored and the group stays.
  setSocketOwnerAndMode(path, -1, 5, l->socketFile());
  st = statOf(path);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Someone swaps a symbolic link, or another file, in at the path: neither it nor what it names changes.
  std::string victim = dir.write("victim", "precious", 0644);
  struct stat victimBefore = statOf(victim);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  struct stat linkBefore = statOf(path);
  // Opened without following, the entry is the link itself, whose mode is not a socket, so the
  // identity check stops the call.
  setSocketOwnerAndMode(path, uid, gid, l->socketFile());
  struct stat victimAfter = statOf(victim);
  EXPECT_EQ(victimAfter.st_uid, victimBefore.st_uid);
  EXPECT_EQ(victimAfter.st_gid, victimBefore.st_gid);
  EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
  EXPECT_EQ(statOf(path).st_uid, linkBefore.st_uid);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A hard link shares the victim's inode, a regular file that is not the bound socket, so it is
  // rejected the same way.
  ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
  setSocketOwnerAndMode(path, uid, gid, l->socketFile());
  victimAfter = statOf(victim);
  EXPECT_EQ(victimAfter.st_uid, victimBefore.st_uid);
  EXPECT_EQ(victimAfter.st_mode, victimBefore.st_mode);
}

}  // namespace
}  // namespace platform
