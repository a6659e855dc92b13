// Many clients at once, each mixing good requests with bad lines, while the core writes as fast as it can.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/probe.h"
#include "tests/support/support.h"
#include "util/clock.h"

namespace {

using namespace testsupport;

constexpr int kClients = 64;
constexpr int kRounds = probe::kSanitized ? 15 : 30;
// Generous: under a sanitizer 64 clients share two processors with the daemon and a flooding core.
constexpr auto kReadLimit = 60s;

// One line of a batch: what is sent, and whether it is a verified request that must get one reply.
struct Item {
  std::string line;
  bool verified;
};

// The batches that clients send, chosen by client and round so that starts, stops and queries interleave.
std::vector<Item> batchFor(int client, int round, const std::string& startPayload) {
  std::int64_t now = util::nowSec();
  auto req = [&](std::string_view cmd, std::string_view payload = "") {
    return Item{signedRequest(kToken, cmd, payload, now), true};
  };
  switch ((client + round) % 4) {
    case 0:
      return {req("ping"), {"garbage that is not json", false}, req("status")};
    case 1:
      return {req("start", startPayload), {"[1,2,3]", false}, req("ping")};
    case 2:
      return {req("stop"), {"{\"cmd\":", false}, req("status")};
    default:
      return {req("status"), {" \t ", false}, {"\"ping\"", false}, req("ping")};
  }
}

// A line that ends its connection, sent on a connection of its own, and the reply it gets (empty: none).
struct ClosingLine {
  std::string line;
  std::string reply;
};

ClosingLine closingLineFor(int client, int round) {
  std::int64_t now = util::nowSec();
  switch ((client + round) % 4) {
    case 0:
      return {"null", R"({"message":"unauthorized: malformed","type":"error"})"};
    case 1:
      return {signedRequest("another-token-0123456789", "ping", "", now),
              R"({"message":"unauthorized: bad signature","type":"error"})"};
    case 2:
      return {signedRequest(kToken, "ping", "", now - 100),
              R"({"message":"unauthorized: timestamp expired","type":"error"})"};
    default:
      return {std::string(262144, 'x'), ""};
  }
}

// What one client saw; checked on the test thread after all clients have ended.
struct Tally {
  int verifiedSent = 0;
  int repliesBeforeMarkers = 0;
  long linesRead = 0;
  std::vector<std::string> problems;
};

class StressClient {
 public:
  StressClient(const Daemon& d, int index, std::string payload)
      : daemon(d), id(index), startPayload(std::move(payload)) {}

  Tally run() {
    auto main = Client::connect(daemon);
    if (!main) {
      fail("cannot connect");
      return tally;
    }
    probe::LineStream lines(main->fd());
    for (int round = 0; round < kRounds && tally.problems.empty(); ++round) {
      sendBatch(*main, lines, round);
      sendClosingLine(round);
    }
    return tally;
  }

 private:
  void fail(std::string what) {
    tally.problems.push_back("client " + std::to_string(id) + ": " + std::move(what));
  }

  // Sends the batch and an unknown command as its marker, all at once, then reads up to the marker's reply:
  // every verified request of the batch must have had exactly one reply by then, and nothing else a reply.
  void sendBatch(Client& c, probe::LineStream& lines, int round) {
    std::string marker = "marker-" + std::to_string(id) + "-" + std::to_string(round);
    std::string bytes;
    int verified = 0;
    for (const Item& item : batchFor(id, round, startPayload)) {
      bytes += item.line + "\n";
      verified += item.verified ? 1 : 0;
    }
    bytes += signedRequest(kToken, marker, "", util::nowSec()) + "\n";
    tally.verifiedSent += verified;
    if (!c.sendRaw(bytes)) return fail("send failed in round " + std::to_string(round));

    const std::string markerReply = R"({"message":"unknown command: )" + marker + R"(","type":"error"})";
    int replies = 0;
    for (;;) {
      std::optional<std::string_view> line = lines.next(kReadLimit);
      if (!line) return fail("no marker reply in round " + std::to_string(round));
      ++tally.linesRead;
      if (probe::isFloodLine(*line)) continue;
      if (!probe::isWholeMessage(*line))
        return fail("not a whole message: " + std::string(line->substr(0, 200)));
      if (*line == markerReply) break;
      if (!probe::isReply(*line)) continue;
      ++replies;
      // Every request of the batches succeeds: a start always finds the core's file and program.
      if (!line->ends_with("\"type\":\"ok\"}")) return fail("error reply: " + std::string(*line));
    }
    tally.repliesBeforeMarkers += replies;
    if (replies != verified) {
      fail("round " + std::to_string(round) + ": " + std::to_string(replies) + " replies to " +
           std::to_string(verified) + " requests");
    }
  }

  void sendClosingLine(int round) {
    ClosingLine bad = closingLineFor(id, round);
    auto c = Client::connect(daemon);
    if (!c) return fail("cannot connect for a closing line");
    (void)c->sendRaw(bad.line + "\n");  // the daemon may close before it has read an over-long line
    if (!bad.reply.empty()) {
      std::optional<std::string> reply = c->readLine(kReadLimit);
      if (reply != bad.reply) return fail("closing line answered with: " + reply.value_or("(none)"));
    }
    if (!c->waitClosed(kReadLimit)) return fail("connection left open after a closing line");
    if (auto extra = c->readLine(0ms)) fail("unexpected line after a closing line: " + *extra);
  }

  const Daemon& daemon;
  int id;
  std::string startPayload;
  Tally tally;
};

TEST(Stress, EveryVerifiedRequestGetsOneWholeReplyWhileTheCoreFloods) {
  Daemon d;
  const pid_t daemonPid = d.process().pid();
  const std::string payload = probe::startPayload(d.dir().write("flood.conf", "flood out\n"), "flood");
  const probe::Usage baseline = probe::idleUsage(d);

  std::vector<Tally> tallies(kClients);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] { tallies[i] = StressClient(d, i, payload).run(); });
    }
    for (auto& t : threads) t.join();
  }

  ASSERT_TRUE(d.process().running()) << "the daemon ended:\n" << d.process().err();
  long lines = 0;
  int requests = 0;
  for (const Tally& t : tallies) {
    for (const auto& p : t.problems) ADD_FAILURE() << p;
    EXPECT_EQ(t.repliesBeforeMarkers, t.verifiedSent);
    lines += t.linesRead;
    requests += t.verifiedSent;
  }
  RecordProperty("verified_requests", requests);
  RecordProperty("lines_read", std::to_string(lines));

  // The core may still be flooding; once it is stopped and every client has gone, nothing may be left.
  auto last = Client::connect(d);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->call("stop"));
  last.reset();
  EXPECT_TRUE(waitUntil([&] { return probe::childrenOf(daemonPid).empty(); }, 30s));
  EXPECT_TRUE(probe::backToBaseline(daemonPid, baseline));
  EXPECT_TRUE(d.process().running());
}

}  // namespace
