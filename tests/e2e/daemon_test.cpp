// Requests and replies through the built daemon, over a Unix socket and over TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "util/clock.h"

namespace {

using namespace testsupport;

std::string freshStatus() {
  return std::string(
             "{\"data\":{\"mode\":\"\",\"pid\":null,\"protocol\":2,\"running\":false,\"version\":\"") +
         kVersion + "\"},\"type\":\"ok\"}";
}

std::string errorLine(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"type\":\"error\"}";
}

class Requests : public ::testing::TestWithParam<std::string> {
 protected:
  Daemon::Options options() const {
    Daemon::Options o;
    o.network = GetParam();
    return o;
  }
};

TEST_P(Requests, EachLineGetsItsReply) {
  Daemon d(options());
  ASSERT_TRUE(d.process().running());
  // The log names the address as given, not the port the system chose.
  std::string listenAddr = GetParam() == "tcp" ? "127.0.0.1:0" : d.addr();
  EXPECT_TRUE(
      d.waitForLog("[daemon] listening on " + GetParam() + ":" + listenAddr + " (v" + kVersion + ")\n"));

  std::int64_t now = util::nowSec();
  std::string ping = signedRequest(kToken, "ping", "", now);
  std::string ts = std::to_string(now);
  struct Case {
    std::string name;
    std::string line;  // sent with a newline
    std::string want;  // the reply; empty: no reply, and the connection stays open
    bool closes;
  };
  const std::vector<Case> cases = {
      {"ping", ping, freshStatus(), false},
      {"status", signedRequest(kToken, "status", "", now), freshStatus(), false},
      {"stop without core", signedRequest(kToken, "stop", "", now), freshStatus(), false},
      {"setProxy", signedRequest(kToken, "setProxy", R"({"on":true})", now),
       errorLine("setProxy is macOS-only"), false},
      {"case differs", signedRequest(kToken, "Ping", "", now), errorLine("unknown command: Ping"), false},
      {"leading blank", signedRequest(kToken, " ping", "", now), errorLine("unknown command:  ping"), false},
      {"empty command", signedRequest(kToken, "", "", now), errorLine("unknown command: "), false},
      {"start without payload", signedRequest(kToken, "start", "", now), errorLine("config not found: "),
       false},
      {"start, path not a string", signedRequest(kToken, "start", R"({"configPath":7})", now),
       errorLine("config not found: "), false},
      {"trailing text ignored", ping + " trailing {not json", freshStatus(), false},
      {"carriage return and unicode spaces", "\xe3\x80\x80" + ping + "\xc2\xa0\r", freshStatus(), false},
      {"null", "null", errorLine("unauthorized: malformed"), true},
      {"empty object", "{}", errorLine("unauthorized: bad version"), true},
      {"version 3", R"({"cmd":"ping","sig":"00","ts":)" + ts + R"(,"v":3})",
       errorLine("unauthorized: bad version"), true},
      {"timestamp a string", R"({"cmd":"ping","sig":"00","ts":"1","v":2})",
       errorLine("unauthorized: bad timestamp"), true},
      {"no signature", R"({"cmd":"ping","ts":)" + ts + R"(,"v":2})",
       errorLine("unauthorized: missing fields"), true},
      {"expired", signedRequest(kToken, "ping", "", now - 100), errorLine("unauthorized: timestamp expired"),
       true},
      {"other token", signedRequest("another-token-0123456789", "ping", "", now),
       errorLine("unauthorized: bad signature"), true},
      {"array", "[1,2]", "", false},
      {"number", "42", "", false},
      {"string", R"("ping")", "", false},
      {"broken json", R"({"cmd":)", "", false},
      {"blanks only", " \t ", "", false},
      {"lone carriage return", "\r", "", false},
      {"invalid utf-8", "\xff", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::connect(d);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRaw(c.line + "\n"));
    if (c.want.empty()) {
      // No reply of its own: the next line answers the ping that follows, on the same connection.
      ASSERT_TRUE(client->sendRaw(ping + "\n"));
      EXPECT_EQ(client->readLine(), freshStatus());
      continue;
    }
    EXPECT_EQ(client->readLine(), c.want);
    if (c.closes) {
      EXPECT_TRUE(client->waitClosed());
    } else {
      EXPECT_EQ(client->call("ping"), freshStatus());
    }
  }
  EXPECT_EQ(d.log().find("dropping client"), std::string::npos) << d.log();
}

TEST_P(Requests, LineLengthLimit) {
  Daemon d(options());
  std::string ping = signedRequest(kToken, "ping", "", util::nowSec());
  // Trailing blanks are trimmed, so they pad a valid request to any length.
  auto padded = [&](std::size_t bytes) { return ping + std::string(bytes - ping.size(), ' ') + "\n"; };

  auto longest = Client::connect(d);
  ASSERT_TRUE(longest);
  ASSERT_TRUE(longest->sendRaw(padded(262143)));
  EXPECT_EQ(longest->readLine(), freshStatus());

  auto tooLong = Client::connect(d);
  ASSERT_TRUE(tooLong);
  (void)tooLong->sendRaw(padded(262144));  // the daemon may close before it has read all
  EXPECT_TRUE(tooLong->waitClosed());
  EXPECT_EQ(tooLong->readLine(100ms), std::nullopt);
  ASSERT_TRUE(d.waitForLog("token too long\n"));
  std::string log = d.log();
  EXPECT_NE(log.find("\n[daemon] dropping client: "), std::string::npos) << log;

  // The connection at the limit is still served.
  EXPECT_EQ(longest->call("status"), freshStatus());
}

TEST_P(Requests, ExpiredRequestAfterGoodOneEndsConnection) {
  Daemon d(options());
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call("ping"), freshStatus());
  ASSERT_TRUE(client->send("ping", "", -31));
  EXPECT_EQ(client->readLine(), errorLine("unauthorized: timestamp expired"));
  EXPECT_TRUE(client->waitClosed());
}

TEST_P(Requests, LastLineWithoutNewlineAnsweredAfterHalfClose) {
  Daemon d(options());
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendRaw(signedRequest(kToken, "status", "", util::nowSec())));
  client->halfClose();
  EXPECT_EQ(client->readLine(), freshStatus());
  EXPECT_TRUE(client->waitClosed());
  // A clean end of stream is no news; the handler logs before it closes, so the log is complete here.
  EXPECT_EQ(d.log().find("dropping client"), std::string::npos) << d.log();
}

std::string transportName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }

INSTANTIATE_TEST_SUITE_P(Transports, Requests, ::testing::Values("unix", "tcp"), transportName);

TEST(Replies, ArriveLongAfterABroadcastToTheSameConnection) {
  Daemon d;
  std::string config = d.dir().write("core.conf", "print out hello\n");
  auto client = Client::connect(d);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("start", R"({"configPath":")" + config + R"("})"));
  // The core's line may come before or after the reply.
  std::vector<std::string> lines;
  auto started = client->reply(10s, &lines);
  ASSERT_TRUE(started && started->find("\"running\":true") != std::string::npos) << started.value_or("none");
  const std::string hello = R"({"line":"hello\n","type":"log"})";
  if (std::find(lines.begin(), lines.end(), hello) == lines.end()) {
    ASSERT_EQ(client->readUntil(hello), hello);
  }

  // The gap is the point: a write limit left over from the broadcast would have expired by now.
  std::this_thread::sleep_for(5500ms);
  auto status = client->call("status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"running\":true"), std::string::npos) << *status;
}

}  // namespace
