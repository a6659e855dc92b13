/*
 * Table-driven tests of the formatting functions: each case is a JSON line run through decodeLine
 * and handed to statusLine, kindOf, eventText or a WatchPrinter, and the text is compared exactly,
 * line feed included. The last test feeds a sequence of lines to one printer, so its queue carries
 * over from call to call.
 */
#include "ctl/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ctl {
namespace {

protocol::Value decode(const std::string& line) {
  protocol::Decoded d = protocol::decodeLine(line);
  // A bad fixture fails this expectation with the line attached, and the test goes on with
  // whatever value was decoded.
  EXPECT_EQ(d.outcome, protocol::Decoded::Outcome::message) << line;
  return std::move(d.value);
}

TEST(CtlFormat, StatusLines) {
  struct Case {
    std::string name, data, want;
  };
  // The stopped case has a null pid and empty mode, showing that neither appears when running is
  // false.
  const Case cases[] = {
      {"stopped", R"({"mode":"","pid":null,"protocol":2,"running":false,"version":"3.0.1+724b94e"})",
       "stopped  version 3.0.1+724b94e  protocol 2\n"},
      {"running with mode",
       R"({"mode":"m1","pid":812,"protocol":2,"running":true,"version":"3.0.1+724b94e"})",
       "running  pid 812  mode m1  version 3.0.1+724b94e  protocol 2\n"},
      {"running without mode", R"({"mode":"","pid":9,"protocol":2,"running":true,"version":"v"})",
       "running  pid 9  version v  protocol 2\n"},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusLine(decode(c.data)), c.want);
  }
}

TEST(CtlFormat, TellsRepliesFromEvents) {
  struct Case {
    std::string line;
    LineKind want;
  };
  // The last two cases show that "type" is matched exactly and that a "status" member without
  // "type" does not make an event.
  const Case cases[] = {
      {R"({"data":{},"type":"ok"})", LineKind::okReply},
      {R"({"message":"unknown command: x","type":"error"})", LineKind::errorReply},
      {R"({"mode":"m1","pid":812,"status":"started","type":"status"})", LineKind::event},
      {R"({"line":"x\n","type":"log"})", LineKind::event},
      {R"({"type":"OK"})", LineKind::unknown},
      {R"({"status":"ok"})", LineKind::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kindOf(decode(c.line)), c.want);
  }
}

TEST(CtlFormat, EventLines) {
  struct Case {
    std::string name, event;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"log line as written", R"({"line":"a\u003cb \u0026 \"c\"\n","type":"log"})", "a<b & \"c\"\n"},
      {"log line without line feed", R"({"line":"tail","type":"log"})", "tail\n"},
      {"started", R"({"mode":"m1","pid":812,"status":"started","type":"status"})",
       "started  pid 812  mode m1\n"},
      {"started without mode", R"({"mode":"","pid":5,"status":"started","type":"status"})",
       "started  pid 5\n"},
      {"exited by itself", R"({"code":1,"requested":false,"status":"exited","type":"status"})",
       "exited  code 1\n"},
      {"stopped by signal", R"({"code":-1,"requested":true,"status":"exited","type":"status"})",
       "exited  code -1 (ended by a signal)  (stop requested)\n"},
      {"no wait status", R"({"code":null,"requested":false,"status":"exited","type":"status"})",
       "exited  code unknown\n"},
      {"unknown status", R"({"status":"paused","type":"status"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventText(decode(c.event)), c.want);
  }
}

// Builds the JSON by concatenation, so text must need no escaping; the \n inside is the JSON
// escape that ends the logged line.
std::string logEvent(const std::string& text) { return R"({"line":")" + text + R"(\n","type":"log"})"; }

TEST(CtlFormat, WatchShowsRecentLinesNextToAFailedExit) {
  const std::string failed = R"({"code":1,"requested":false,"status":"exited","type":"status"})";
  const std::string stopped = R"({"code":-1,"requested":true,"status":"exited","type":"status"})";
  WatchPrinter p;
  auto feed = [&p](const std::string& line) { return p.onEvent(decode(line), line); };

  // More lines than the ring holds: only the last kRecentLines come back with the exit.
  std::string want = "exited  code 1\nlast lines the core wrote:\n";
  // Feeds kRecentLines + 2 lines; only those with i >= 2, the last ten, go into the expected exit
  // text.
  for (std::size_t i = 0; i < kRecentLines + 2; ++i) {
    std::string text = "line " + std::to_string(i);
    EXPECT_EQ(feed(logEvent(text)), text + "\n");
    if (i >= 2) want += "  | " + text + "\n";
  }
  EXPECT_EQ(feed(failed), want);

  // The ring starts over after an exit, and a requested stop shows no lines.
  EXPECT_EQ(feed(logEvent("next run")), "next run\n");
  // A requested stop prints no lines although "next run" was queued, and it still clears the
  // queue.
  EXPECT_EQ(feed(stopped), "exited  code -1 (ended by a signal)  (stop requested)\n");
  // With the queue now empty, even a failed exit prints no heading.
  EXPECT_EQ(feed(failed), "exited  code 1\n");

  // An event this client does not know is shown as received.
  const std::string odd = R"({"status":"paused","type":"status"})";
  // An unknown status is echoed as received, with a line feed added.
  EXPECT_EQ(feed(odd), odd + "\n");
}

}  // namespace
}  // namespace ctl
