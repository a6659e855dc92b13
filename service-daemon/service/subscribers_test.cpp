/*
 * Drives manager::addSub, delSub and broadcast over connected socket pairs, with a client reading
 * at each far end. The tests check that a duplicate addSub still yields one copy per broadcast. A
 * subscriber whose write fails or stalls must be dropped and closed while the rest keep receiving
 * in order. Broadcasts from several threads, mixed with direct replies, must still arrive as whole
 * lines.
 */
#include "service/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message.h"
#include "tests/support/support.h"

namespace service {
namespace {

using namespace testsupport;

// A subscriber as the daemon holds it, and the client at the other end.
struct Sub {
  std::shared_ptr<platform::Conn> conn;
  std::unique_ptr<Client> peer;
};

// The daemon side goes into the manager; the client side is wrapped so the test can read, one line
// at a time, what the daemon wrote.
Sub makeSub() {
  auto [daemonSide, clientSide] = connPair();
  return {daemonSide, Client::wrap(clientSide)};
}

bool isSubscribed(manager& m, const std::shared_ptr<platform::Conn>& c) {
  util::MutexLock lock(m.subMu);
  return m.subscribers.count(c) == 1;
}

// Encoded messages end with a newline that readLine strips, so expected lines are compared without
// it.
std::string withoutNewline(std::string line) {
  line.pop_back();
  return line;
}

TEST(Broadcast, ReachesEachSubscriberOnce) {
  manager m("/bin/true");
  Sub twice = makeSub();
  Sub once = makeSub();
  Sub never = makeSub();
  m.addSub(twice.conn);
  // The second add finds the existing entry, so this subscriber still gets one copy of each
  // broadcast.
  m.addSub(twice.conn);
  m.addSub(once.conn);
  m.broadcast(protocol::logEvent("a<b\n"));
  // Removed between the two broadcasts, so it sees only the first.
  m.delSub(once.conn);
  m.broadcast(protocol::logEvent("second\n"));

  EXPECT_EQ(twice.peer->readLine(), R"({"line":"a\u003cb\n","type":"log"})");
  EXPECT_EQ(twice.peer->readLine(), R"({"line":"second\n","type":"log"})");
  EXPECT_EQ(once.peer->readLine(), R"({"line":"a\u003cb\n","type":"log"})");
  // Every write has completed when broadcast returns, so what is not here now never comes.
  EXPECT_EQ(twice.peer->readLine(0ms), std::nullopt);
  EXPECT_EQ(once.peer->readLine(0ms), std::nullopt);
  EXPECT_EQ(never.peer->readLine(0ms), std::nullopt);
}

TEST(Broadcast, DropsAndClosesSubscriberWhoseWriteFails) {
  manager m("/bin/true");
  Sub gone = makeSub();
  Sub alive = makeSub();
  m.addSub(gone.conn);
  m.addSub(alive.conn);
  // Destroying the client closes its end, so the next write to gone fails and broadcast removes
  // and closes it.
  gone.peer.reset();
  m.broadcast(protocol::logEvent("x\n"));

  EXPECT_FALSE(isSubscribed(m, gone.conn));
  EXPECT_TRUE(gone.conn->isClosed());
  EXPECT_TRUE(isSubscribed(m, alive.conn));
  EXPECT_EQ(alive.peer->readLine(), R"({"line":"x\n","type":"log"})");
}

TEST(Broadcast, StalledSubscriberIsDroppedWhileOthersKeepReceiving) {
  manager m("/bin/true");
  Sub stalled = makeSub();  // never reads
  Sub reader = makeSub();
  m.addSub(stalled.conn);
  m.addSub(reader.conn);
  // Each line carries over 16 KB, so the stalled peer's socket buffer fills after a few
  // broadcasts.
  auto lineFor = [](int i) { return protocol::logEvent(std::to_string(i) + std::string(16384, 'x') + "\n"); };

  std::atomic<int> sent{0};
  std::atomic<bool> pumpDone{false};
  std::thread pump([&] {
    // Once the stalled peer's buffer is full, a write to it fails after the write limit.
    for (int i = 0; i < 10000 && !stalled.conn->isClosed(); ++i) {
      m.broadcast(lineFor(i));
      sent = i + 1;
    }
    pumpDone = true;
  });
  int received = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Reads until the pump has finished and every line it counted as sent has arrived, checking the
  // order against the index; the deadline bounds a hang.
  while (!(pumpDone && received == sent) && std::chrono::steady_clock::now() < deadline) {
    auto line = reader.peer->readLine(100ms);
    if (!line) continue;
    EXPECT_EQ(*line, withoutNewline(protocol::encode(lineFor(received))));
    ++received;
  }
  pump.join();

  EXPECT_TRUE(stalled.conn->isClosed());
  EXPECT_FALSE(isSubscribed(m, stalled.conn));
  EXPECT_TRUE(isSubscribed(m, reader.conn));
  EXPECT_EQ(received, sent.load());
  m.broadcast(protocol::logEvent("after\n"));
  EXPECT_EQ(reader.peer->readLine(), R"({"line":"after\n","type":"log"})");
}

TEST(Broadcast, LinesNeverInterleaveWithOtherBroadcastsOrReplies) {
  manager m("/bin/true");
  Sub sub = makeSub();
  m.addSub(sub.conn);
  constexpr int kBroadcasters = 3;
  constexpr int kPerThread = 30;
  // Sizes beyond the socket buffer make each write take several system calls.
  auto text = [](int thread, int i) {
    // Thread t fills its text with the letter 'a' + t, and lengths run from 1 to 300000 bytes,
    // stepping by 7919 modulo 300000.
    return "t" + std::to_string(thread) + "-" + std::to_string(i) +
           std::string(1 + (i * 7919) % 300000, 'a' + thread);
  };
  std::vector<std::string> want;
  std::vector<std::thread> writers;
  for (int t = 0; t <= kBroadcasters; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      protocol::Msg msg =
          t < kBroadcasters ? protocol::logEvent(text(t, i) + "\n") : protocol::errorReply(text(t, i));
      want.push_back(withoutNewline(protocol::encode(msg)));
    }
    writers.emplace_back([&m, &sub, &text, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t < kBroadcasters) {
          m.broadcast(protocol::logEvent(text(t, i) + "\n"));
        } else {
          writeMsg(*sub.conn, protocol::errorReply(text(t, i)));
        }
      }
    });
  }
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto line = sub.peer->readLine(30s);
    // A 30 s silence ends reading, and the size assertion then reports the shortfall.
    if (!line) break;
    got.push_back(std::move(*line));
  }
  for (auto& w : writers) w.join();

  EXPECT_TRUE(isSubscribed(m, sub.conn));
  ASSERT_EQ(got.size(), want.size());
  // Arrival order across threads is not fixed, so both lists are sorted; equal lists mean each
  // line arrived whole.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << "some line arrived broken";
}

}  // namespace
}  // namespace service
