// The listening socket as the file system and other programs see it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/support/support.h"

namespace {

using namespace testsupport;

// The same ping reply as a daemon with no core gives, matched byte for byte.
const std::string kPong =
    std::string("{\"data\":{\"mode\":\"\",\"pid\":null,\"protocol\":2,\"running\":false,\"version\":\"") +
    kVersion + "\"},\"type\":\"ok\"}";

// nullopt on any lstat failure. Because links are not followed, the socket file itself is
// examined.
std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The mask can only be read by setting it, so 022 is set for a moment and the old mask is put back
// and returned.
mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Leaves a socket file at path with nobody listening, as a daemon that was killed does.
void leaveStaleSocket(const std::string& path) {
  // The socket is bound but never listens. Fd closes it on return, which leaves the file on disk
  // with no listener.
  platform::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed struct keeps sun_path terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
}

// True only when a connection succeeds and the reply equals kPong exactly.
bool pings(const std::string& network, const std::string& addr) {
  auto c = Client::connect(network, addr);
  return c && c->call("ping") == kPong;
}

TEST(SocketFile, CreatedInNewDirectoriesWithMode0600AndRemovedAtShutdown) {
  TempDir where;
  Daemon::Options o;
  o.addr = where.file("a/b/d.sock");
  Daemon d(o);
  for (const char* dir : {"a", "a/b"}) {
    SCOPED_TRACE(dir);
    auto st = lstatOf(where.file(dir));
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    // Created directories carry 0755 filtered by the umask: a umask of 022 gives 0755, and 077
    // gives 0700.
    EXPECT_EQ(st->st_mode & 07777, 0755 & ~currentUmask());
  }
  auto sock = lstatOf(o.addr);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(S_ISSOCK(sock->st_mode));
  // The socket is 0600 whatever the umask is.
  EXPECT_EQ(sock->st_mode & 07777, 0600u);
  EXPECT_TRUE(pings("unix", o.addr));

  EXPECT_EQ(d.terminate(), 0);
  EXPECT_FALSE(lstatOf(o.addr));
  // Shutdown removes the socket file but leaves the directories it created.
  EXPECT_TRUE(lstatOf(where.file("a/b")));
}

TEST(SocketFile, StaleSocketIsReplaced) {
  TempDir where;
  Daemon::Options o;
  o.addr = where.file("d.sock");
  // The daemon starting and answering shows it bound over the leftover file.
  leaveStaleSocket(o.addr);
  Daemon d(o);
  EXPECT_TRUE(pings("unix", o.addr));
}

TEST(SocketFile, NewerDaemonsSocketSurvivesTheOlderOnesShutdown) {
  TempDir where;
  Daemon::Options o;
  o.addr = where.file("d.sock");
  Daemon older(o);
  Daemon newer(o);
  // The newer daemon bound over the same path, and the older one's shutdown must not unlink that
  // file.
  EXPECT_EQ(older.terminate(), 0);
  EXPECT_TRUE(lstatOf(o.addr));
  EXPECT_TRUE(pings("unix", o.addr));
}

TEST(SocketFile, AbstractNameCreatesNoFile) {
  Daemon::Options o;
  // The leading '@' selects an abstract name. The pid and a random number keep concurrent runs
  // apart.
  o.addr = "@svcd-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  Daemon d(o);
  EXPECT_TRUE(pings("unix", o.addr));
  EXPECT_EQ(d.terminate(), 0);
  // The daemon ran in its directory, where only the token file was made.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.dir().path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"token"});
}

TEST(SocketFile, ListenFailureIsFatalAndLeavesOtherFilesAlone) {
  TempDir where;
  std::string file = where.write("file", "precious");
  std::string dir = where.file("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Port 0 lets the kernel choose a free port. Holding busy keeps that port bound, so the daemon's
  // bind to it fails.
  auto busy = platform::Listener::listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string busyAddr = "127.0.0.1:" + std::to_string(busy.value()->port());
  std::string token = where.write("token", kToken);

  struct Case {
    std::string name;
    std::string listen;
    std::string wantErr;  // standard error starts with this
  };
  // Where the error text after the address may vary, only the prefix up to ": " is checked.
  const std::vector<Case> cases = {
      {"regular file", "unix:" + file,
       "[daemon] FATAL listen unix " + file + ": bind: address already in use\n"},
      {"empty directory", "unix:" + dir,
       "[daemon] FATAL listen unix " + dir + ": bind: address already in use\n"},
      {"path too long", "unix:/" + std::string(107, 'x'),
       "[daemon] FATAL listen unix /" + std::string(107, 'x') + ": "},
      {"port in use", "tcp:" + busyAddr,
       "[daemon] FATAL listen tcp " + busyAddr + ": bind: address already in use\n"},
      {"no port", "tcp:127.0.0.1", "[daemon] FATAL listen tcp 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /bin/true stands in for the core program, since no core is started here.
    RunResult r = runDaemonToEnd({"--listen=" + c.listen, "--token-file=" + token, "--singbox=/bin/true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.wantErr)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Failed binds must leave the existing file's contents and the directory untouched.
  EXPECT_EQ(readFile(file), "precious");
  auto st = lstatOf(dir);
  EXPECT_TRUE(st && S_ISDIR(st->st_mode));
}

}  // namespace
