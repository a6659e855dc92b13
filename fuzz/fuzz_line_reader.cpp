#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/line_reader.h"

namespace fuzz {

namespace {

using platform::LineReader;

constexpr std::string_view kTooLong = "read: token too long";
constexpr std::string_view kReadFailed = "read: connection reset by peer";

// How the input is read: buffer sizes, where the stream is cut into reads, how it ends.
struct Plan {
  std::size_t initialBytes = 0;
  std::size_t maxBytes = 1;
  bool endsInFailure = false;
  std::vector<std::size_t> chunks;  // read sizes, used in turn; never empty
  std::string_view stream;
};

// Input layout: initial size, maximum size, flags, number of chunk sizes, the chunk sizes, then the stream.
// Small buffers reach every branch of growing, moving and shrinking with short inputs.
Plan makePlan(const std::uint8_t* data, std::size_t size) {
  auto at = [&](std::size_t i) -> std::size_t { return i < size ? data[i] : 0; };
  Plan p;
  p.initialBytes = at(0) % 20;  // 0 asks for the reader's own default
  p.maxBytes = at(1) % 64 + 1;
  p.endsInFailure = (at(2) & 1) != 0;
  std::size_t count = at(3) % 8 + 1;
  for (std::size_t i = 0; i < count; ++i) p.chunks.push_back(at(4 + i) % 24 + 1);
  std::size_t head = std::min(size, 4 + count);
  p.stream = std::string_view(reinterpret_cast<const char*>(data) + head, size - head);
  return p;
}

struct Outcome {
  std::vector<std::string> lines;
  LineReader::Next::Kind kind = LineReader::Next::Kind::end;
  std::string error;
};

// The lines the stream must give, worked out on the whole stream at once.
Outcome expected(const Plan& p) {
  Outcome want;
  want.kind = p.endsInFailure ? LineReader::Next::Kind::failed : LineReader::Next::Kind::end;
  want.error = p.endsInFailure ? std::string(kReadFailed) : "";
  std::string_view rest = p.stream;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (piece.size() >= p.maxBytes) {
      // A full buffer with no line end: the line is too long, wherever the stream would have ended.
      want.kind = LineReader::Next::Kind::failed;
      want.error = std::string(kTooLong);
      return want;
    }
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    want.lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return want;
}

}  // namespace

int lineReader(const std::uint8_t* data, std::size_t size) {
  const Plan p = makePlan(data, size);
  std::size_t pos = 0;
  std::size_t reads = 0;
  bool ended = false;
  LineReader reader(
      [&](char* buf, std::size_t n) -> util::Result<std::size_t> {
        check(!ended, "read after the stream had ended");
        check(n > 0, "read with no room");
        std::size_t chunk = p.chunks[reads++ % p.chunks.size()];
        std::size_t take = std::min({n, chunk, p.stream.size() - pos});
        if (take == 0) {
          ended = true;
          if (p.endsInFailure) return util::Error::failure(std::string(kReadFailed));
          return std::size_t{0};
        }
        std::copy_n(p.stream.data() + pos, take, buf);
        pos += take;
        return take;
      },
      p.initialBytes, p.maxBytes);

  const Outcome want = expected(p);
  Outcome got;
  for (;;) {
    const bool buffered = reader.hasBufferedLine();
    const std::size_t readsBefore = reads;
    LineReader::Next next = reader.next();
    if (buffered)
      check(next.kind == LineReader::Next::Kind::line && reads == readsBefore,
            "a buffered line needed a read");
    if (next.kind != LineReader::Next::Kind::line) {
      got.kind = next.kind;
      got.error = next.error.message();
      break;
    }
    check(next.line.find('\n') == std::string_view::npos, "a line holds a line feed");
    check(got.lines.size() < want.lines.size(), "more lines than the stream holds");
    got.lines.emplace_back(next.line);
  }
  check(got.lines == want.lines, "lines differ from the stream's lines");
  check(got.kind == want.kind, "the stream ended the wrong way");
  check(got.error == want.error, "wrong error text");

  // Once finished, the reader repeats its last answer and reads nothing more.
  const std::size_t readsAtEnd = reads;
  LineReader::Next again = reader.next();
  check(again.kind == got.kind && again.error.message() == got.error && reads == readsAtEnd,
        "the end is not repeated");
  return 0;
}

}  // namespace fuzz

#ifdef SVCD_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::lineReader(data, size);
}
#endif
