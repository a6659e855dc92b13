/*
 * Tests outgoing encoding. The protocol constructors are checked against exact expected lines.
 * Messages with a null nested pointer at any depth, or with a cycle, must produce kFallbackLine.
 * The two fast paths must agree byte for byte with encode over escapes, invalid UTF-8 and NUL
 * bytes.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace protocol {
namespace {

Msg statusSnapshot() {
  Msg data;
  // set returns the message itself, which allows chaining. The literal 2 goes through the int
  // overload and is stored as an int64.
  data.set("running", false).set("pid", nullptr).set("mode", "").set("version", "3.0.1+724b94e");
  data.set("protocol", 2);
  return data;
}

TEST(Encode, CatalogueLines) {
  struct Case {
    const char* name;
    Msg msg;
    const char* want;
  };
  const Case cases[] = {
      {"ok reply when no core runs", okReply(statusSnapshot()),
       R"({"data":{"mode":"","pid":null,"protocol":2,"running":false,"version":"3.0.1+724b94e"},"type":"ok"})"},
      {"error reply", errorReply("unknown command: foo"),
       R"({"message":"unknown command: foo","type":"error"})"},
      {"started event", startedEvent(812, "m1"),
       R"({"mode":"m1","pid":812,"status":"started","type":"status"})"},
      {"exited by a signal after a stop", exitedEvent(-1, true),
       R"({"code":-1,"requested":true,"status":"exited","type":"status"})"},
      {"exited without a status", exitedEvent(std::nullopt, false),
       R"({"code":null,"requested":false,"status":"exited","type":"status"})"},
      {"log event", logEvent("a<b & \"c\"\n"), R"({"line":"a\u003cb \u0026 \"c\"\n","type":"log"})"},
      {"64-bit values keep their width",
       Msg()
           .set("big", std::numeric_limits<std::int64_t>::max())
           .set("small", std::numeric_limits<std::int64_t>::min()),
       R"({"big":9223372036854775807,"small":-9223372036854775808})"},
      {"a key set again keeps its place and the new value", Msg().set("b", true).set("a", 1).set("b", "x"),
       R"({"a":1,"b":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lines omit the line feed, which is appended here.
    EXPECT_EQ(encode(c.msg), std::string(c.want) + "\n");
  }
}

TEST(Encode, FallbackLineForMessagesWithoutJsonForm) {
  // The 43 bytes pin the fallback text, whose "type" comes before "message" unlike encode's sorted
  // output.
  ASSERT_EQ(kFallbackLine.size(), 43u);
  ASSERT_EQ(kFallbackLine.back(), '\n');

  Msg direct;
  direct.set("a", "x").set("b", MsgValue(std::shared_ptr<const Msg>()));
  EXPECT_EQ(encode(direct), kFallbackLine);

  Msg inner;
  inner.set("n", MsgValue(std::shared_ptr<const Msg>()));
  Msg outer;
  // The null pointer sits two levels down, so the fallback must replace the partial text written
  // before it was reached.
  outer.set("data", Msg().set("deeper", std::move(inner)));
  EXPECT_EQ(encode(outer), kFallbackLine);

  auto self = std::make_shared<Msg>();
  // The shared_ptr shares ownership with self, so the message contains itself. The walk descends
  // until kMaxMsgDepth and then fails.
  self->set("self", MsgValue(std::shared_ptr<const Msg>(self)));
  EXPECT_EQ(encode(*self), kFallbackLine);
  self->set("self", nullptr);  // breaks the cycle so the message can be freed
}

TEST(Encode, LogEventFastPathMatchesEncode) {
  const std::string lines[] = {
      "\n",
      "plain output line\n",
      "<>&\"\\\x1b\x7f\t\r\n",
      "\xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBF\xBD \xF0\x9F\x98\x80\n",
      "\xFF\xE2\x82"
      "A\xC0\xAF\xED\xA0\x80\n",
      std::string("nul\0byte\n", 9),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Each line covers a different escape class: plain, control and the five escaped ASCII bytes,
    // the two escaped code points, invalid sequences, and an embedded NUL.
    EXPECT_EQ(encodeLogEvent(line), encode(logEvent(line)));
  }
}

TEST(Encode, StatusReplyFastPathMatchesEncode) {
  const StatusFields cases[] = {
      {false, 0, "", "3.0.1+724b94e", 2},
      {false, 77, "", "pid is null while stopped", 2},
      {true, 812, "tun", "3.0.1+724b94e", 2},
      {true, std::numeric_limits<std::int64_t>::max(), "<>&\"\\\x1b\n \xE2\x80\xA8 \xFF", "", -1},
      {true, 0, std::string_view("nul\0byte", 8), "\xC0\xAF", 0},
  };
  for (const StatusFields& s : cases) {
    SCOPED_TRACE(std::string(s.mode) + " / " + std::string(s.version));
    // The expected side builds the intermediate messages, so any divergence in key order or
    // escaping shows up here.
    EXPECT_EQ(encodeStatusReply(s), encode(okReply(statusMsg(s))));
  }
  // The bytes are also pinned directly, since agreement with encode alone would pass if both paths
  // changed the same way.
  EXPECT_EQ(encodeStatusReply({true, 812, "m1", "3.0.1+724b94e", 2}),
            R"({"data":{"mode":"m1","pid":812,"protocol":2,"running":true,"version":"3.0.1+724b94e"},"type":"ok"})"
            "\n");
}

}  // namespace
}  // namespace protocol
