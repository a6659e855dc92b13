#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "platform/socket.h"
#include "protocol/json.h"
#include "util/error.h"

namespace ctl {

using namespace std::chrono_literals;

// How long a one-shot command waits for its reply. A start or stop may take the daemon several seconds
// (a core that ignores SIGTERM is killed after 1.5 s, given up 3 s later), so this is generous.
inline constexpr std::chrono::milliseconds kReplyLimit = 60s;
// Bound on one write of a request.
inline constexpr std::chrono::milliseconds kWriteLimit = 5s;
// Longest line accepted from the daemon: a log event of the core's longest line (1 MiB) with every byte
// escaped as \u00XX fits.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// The token in a token file: its content with Unicode white space trimmed at both ends, as the daemon reads
// it. The error names the failed operation and the path.
util::Result<std::string> readToken(const std::string& path);

// A payload typed on the command line: exactly one JSON value of any kind. The value lives in holder.
struct Payload {
  std::unique_ptr<protocol::Value> holder;
  const protocol::Value* value = nullptr;
};
util::Result<Payload> parsePayload(std::string_view json);

// The request line (with its line feed) for cmd and an optional payload, signed with token at time ts.
// Written in canonical form, which is also valid JSON, so the daemon decodes exactly the values signed.
std::string requestLine(std::string_view cmd, const protocol::Value* payload, std::string_view token,
                        std::int64_t ts);

// One connection to the daemon: writes request lines, reads reply and event lines with a time limit.
class Session {
 public:
  static util::Result<std::unique_ptr<Session>> open(const std::string& network, const std::string& addr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  util::Error send(std::string_view line);

  struct Next {
    enum class Kind { line, end, failed, timeout };
    Kind kind = Kind::end;
    std::string_view line;  // Kind::line: without its line feed, valid until the next call
    util::Error error;      // Kind::failed
  };
  // The next line; waits at most limit, or for ever when limit is nullopt. After anything but a line,
  // every later call gives the same again.
  Next next(std::optional<std::chrono::milliseconds> limit);

 private:
  explicit Session(std::shared_ptr<platform::Conn> c);
  util::Result<std::size_t> readSome(char* buf, std::size_t n);

  std::shared_ptr<platform::Conn> conn;
  platform::LineReader reader;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timedOut = false;
};

}  // namespace ctl
