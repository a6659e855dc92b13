#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

// A stream that hands out the given chunks (split further when the reader offers less room), then ends or
// fails. It records the room offered by each read.
struct Script {
  std::deque<std::string> chunks;
  std::string failure;  // empty: a clean end
  std::vector<std::size_t> offered;

  LineReader::ReadFn fn() {
    return [this](char* buf, std::size_t n) -> util::Result<std::size_t> {
      offered.push_back(n);
      if (chunks.empty()) {
        if (failure.empty()) return std::size_t{0};
        return util::Error::failure(failure);
      }
      std::string& front = chunks.front();
      std::size_t k = std::min(n, front.size());
      front.copy(buf, k);
      front.erase(0, k);
      if (front.empty()) chunks.pop_front();
      return k;
    };
  }
};

struct Outcome {
  std::vector<std::string> lines;
  LineReader::Next::Kind last = LineReader::Next::Kind::end;
  std::string error;
};

Outcome readAll(LineReader& r) {
  Outcome out;
  for (;;) {
    LineReader::Next n = r.next();
    if (n.kind != LineReader::Next::Kind::line) {
      out.last = n.kind;
      out.error = n.error.message();
      return out;
    }
    out.lines.emplace_back(n.line);
  }
}

TEST(LineReader, SplitsStreamsIntoLines) {
  using Kind = LineReader::Next::Kind;
  const std::string big(262143, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string failure;
    std::size_t initial;
    std::size_t max;
    std::vector<std::string> want;
    Kind wantLast;
    std::string wantError;
  };
  const Case cases[] = {
      {"lf and crlf", {"a\nb\r\nc\n"}, "", 8192, 262144, {"a", "b", "c"}, Kind::end, ""},
      {"lone cr is data", {"a\rb\n\r\rc\r\r\n"}, "", 8192, 262144, {"a\rb", "\r\rc\r"}, Kind::end, ""},
      {"empty lines", {"\n\r\n\n"}, "", 8192, 262144, {"", "", ""}, Kind::end, ""},
      {"last piece without newline", {"a\nlast\r"}, "", 8192, 262144, {"a", "last"}, Kind::end, ""},
      {"line across reads", {"ab", "c\nd", "e\n"}, "", 8192, 262144, {"abc", "de"}, Kind::end, ""},
      {"empty stream", {}, "", 8192, 262144, {}, Kind::end, ""},
      {"read error after partial line",
       {"a\npart"},
       "read: connection reset by peer",
       8192,
       262144,
       {"a", "part"},
       Kind::failed,
       "read: connection reset by peer"},
      {"grows for a long line",
       {"0123456789abcdef", "0123\nxy\n"},
       "",
       4,
       64,
       {"0123456789abcdef0123", "xy"},
       Kind::end,
       ""},
      {"longest line fits", {big + "\n", "next\n"}, "", 8192, 262144, {big, "next"}, Kind::end, ""},
      {"one byte more is too long",
       {big + "x\n", "next\n"},
       "",
       8192,
       262144,
       {},
       Kind::failed,
       "read: token too long"},
      {"too long after good lines",
       {"ok\n12345678", "9\n"},
       "",
       4,
       8,
       {"ok"},
       Kind::failed,
       "read: token too long"},
      {"too long without newline at end", {"12345678"}, "", 4, 8, {}, Kind::failed, "read: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{{c.chunks.begin(), c.chunks.end()}, c.failure, {}};
    LineReader r(s.fn(), c.initial, c.max);
    Outcome got = readAll(r);
    EXPECT_EQ(got.lines, c.want);
    EXPECT_EQ(got.last, c.wantLast);
    EXPECT_EQ(got.error, c.wantError);
    std::size_t reads = s.offered.size();
    // Once ended or failed it stays so and reads nothing more.
    LineReader::Next again = r.next();
    EXPECT_EQ(again.kind, c.wantLast);
    EXPECT_EQ(again.error.message(), c.wantError);
    EXPECT_EQ(s.offered.size(), reads);
    for (std::size_t n : s.offered) EXPECT_LE(n, c.max);
  }
}

TEST(LineReader, TellsWhetherALineIsBuffered) {
  Script s{{"one\ntwo\nthr", "ee\n"}, "", {}};
  LineReader r(s.fn(), 64, 64);
  EXPECT_FALSE(r.hasBufferedLine());  // nothing read yet
  EXPECT_EQ(r.next().line, "one");
  EXPECT_TRUE(r.hasBufferedLine());
  EXPECT_EQ(r.next().line, "two");
  EXPECT_FALSE(r.hasBufferedLine());  // "thr" is only part of a line
  EXPECT_EQ(s.offered.size(), 1u);
  EXPECT_EQ(r.next().line, "three");
  EXPECT_FALSE(r.hasBufferedLine());
}

TEST(LineReader, ReturnsToInitialSizeAfterALongLine) {
  std::string longLine(100, 'y');
  Script s{{"a\n", longLine + "\n", "b\n"}, "", {}};
  LineReader r(s.fn(), 16, 256);
  Outcome got = readAll(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", longLine, "b"}));
  ASSERT_GE(s.offered.size(), 3u);
  EXPECT_EQ(s.offered.front(), 16u);  // the initial size until a line needs more
  EXPECT_GT(*std::max_element(s.offered.begin(), s.offered.end()), 16u);  // it did grow
  EXPECT_EQ(s.offered[s.offered.size() - 2], 16u);  // the read that brought "b": back to the initial size
}

// A client sends a request and waits for the reply, so each read brings one line that is consumed before the
// next read. That read must go to the front of the buffer again (offered the whole of it), not walk on
// through the buffer into memory that is cold by now.
TEST(LineReader, ReadsIntoTheFrontOnceEverythingIsConsumed) {
  Script s;
  for (int i = 0; i < 100; ++i) s.chunks.push_back("{\"cmd\":\"ping\"}\n");
  LineReader r(s.fn(), 64, 1024);
  Outcome out = readAll(r);
  EXPECT_EQ(out.lines.size(), 100U);
  ASSERT_EQ(s.offered.size(), 101U);
  for (std::size_t room : s.offered) EXPECT_EQ(room, 64U);
}

}  // namespace
}  // namespace platform
