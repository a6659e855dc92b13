/*
 * Checks that serveConn's end actions (dropping the subscription, closing the connection, lowering
 * the connection count) run however the connection ends: end of stream, a refused expired request,
 * an over-long line, or the daemon side closed as a failed broadcast would. Each case first sends
 * a ping, which subscribes and counts the connection, then ends it. It then checks the peer's last
 * line, that the peer sees the close, and what LogCapture collected from the daemon's log.
 */
#include "service/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message.h"
#include "service/log.h"
#include "tests/support/support.h"

namespace service {
namespace {

using namespace testsupport;

// Sends the daemon's log to a file for the life of the fixture.
class LogCapture {
 public:
  // The fixture's own descriptor replaces logOut; exchange hands back the previous one, which the
  // destructor puts back.
  LogCapture() : fd(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    saved = logOut.exchange(fd.get());
  }
  ~LogCapture() { logOut.store(saved); }
  std::string text() const { return readFile(dir.file("log")); }

 private:
  // Must stay declared before fd: fd's initializer calls dir.file, and members are built in
  // declaration order.
  TempDir dir;
  platform::Fd fd;
  int saved = 1;
};

// Reads subscribers under subMu, the same lock the daemon uses to add and drop them.
bool isSubscribed(manager& m, const std::shared_ptr<platform::Conn>& c) {
  util::MutexLock lock(m.subMu);
  return m.subscribers.count(c) == 1;
}

TEST(ServeConn, EndActionsRunOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void(Client& peer, platform::Conn& daemonSide)> end;
    std::string wantReply;   // the last line the peer gets; empty for none
    std::string wantLog;     // how the log starts; empty: the log stays empty
    std::string wantLogEnd;  // how it ends
  };
  const std::vector<Case> cases = {
      {"end of stream", [](Client& peer, platform::Conn&) { peer.halfClose(); }, "", "", ""},
      {"expired request", [](Client& peer, platform::Conn&) { peer.send("status", "", -31); },
       R"({"message":"unauthorized: timestamp expired","type":"error"})", "", ""},
      {"over-long line", [](Client& peer, platform::Conn&) { peer.sendRaw(std::string(262144, 'x')); }, "",
       "[daemon] dropping client: ", "token too long\n"},
      {"closed by a failed broadcast", [](Client&, platform::Conn& daemonSide) { daemonSide.close(); }, "",
       "[daemon] dropping client: ", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    manager m("/bin/true");
    auto [daemonSide, clientSide] = connPair();
    auto peer = Client::wrap(clientSide);
    auto token = std::make_shared<const std::string>(kToken);
    std::thread handler([&m, conn = daemonSide, token] { m.serveConn(conn, token); });

    // encode ends the message with a line ending, which the line returned by call lacks, so it is
    // dropped before comparing.
    std::string pong = protocol::encode(protocol::okReply(m.statusData()));
    pong.pop_back();
    EXPECT_EQ(peer->call("ping"), pong);
    EXPECT_TRUE(isSubscribed(m, daemonSide));
    EXPECT_EQ(m.readActivity().activeConns, 1);

    c.end(*peer, *daemonSide);
    std::optional<std::string> last = peer->readLine();
    EXPECT_EQ(last.value_or(""), c.wantReply);
    EXPECT_TRUE(peer->waitClosed());
    // Joining makes sure serveConn has returned, so its end actions have run before the checks
    // below.
    handler.join();
    EXPECT_FALSE(isSubscribed(m, daemonSide));
    EXPECT_TRUE(daemonSide->isClosed());
    EXPECT_EQ(m.readActivity().activeConns, 0);
    std::string text = log.text();
    // A clean end and a refused request leave no log line.
    EXPECT_TRUE(c.wantLog.empty() ? text.empty()
                                  : text.starts_with(c.wantLog) && text.ends_with(c.wantLogEnd))
        << text;
  }
}

}  // namespace
}  // namespace service
