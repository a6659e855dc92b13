#pragma once

// What the reliability tests look at from outside the daemon: its descriptors, threads and children in /proc,
// and whether a line it sent is one whole message in its exact wire form.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_reader.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "tests/support/support.h"

namespace probe {

using namespace std::chrono_literals;

// Sanitizer builds run the daemon several times slower; the heavy tests do less work there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Entries of /proc/PID/<dir>; 0 once the process is gone.
inline std::size_t countEntries(pid_t pid, const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The descriptors and threads a process holds.
struct Usage {
  std::size_t fds = 0;
  std::size_t threads = 0;
  bool operator==(const Usage&) const = default;
};

inline Usage usageOf(pid_t pid) { return {countEntries(pid, "fd"), countEntries(pid, "task")}; }

// What the daemon holds when idle: measured while the given client is connected and has been served, minus
// that client's descriptor and handler thread. Read before any client was served, the figure might miss a
// thread that the daemon starts just after it logs that it listens.
inline Usage idleUsage(pid_t pid, testsupport::Client& served) {
  if (!served.call("ping")) return {};
  Usage u = usageOf(pid);
  return {u.fds - 1, u.threads - 1};
}

inline Usage idleUsage(testsupport::Daemon& d) {
  auto c = testsupport::Client::connect(d);
  return c ? idleUsage(d.process().pid(), *c) : Usage{};
}

inline std::string describe(const Usage& u) {
  return std::to_string(u.fds) + " descriptors, " + std::to_string(u.threads) + " threads";
}

// Waits until the process is back at base. Handler, pump and waiter threads end a little after the event
// that ends them, so the counts are polled, never read once.
inline ::testing::AssertionResult backToBaseline(pid_t pid, const Usage& base,
                                                 std::chrono::milliseconds limit = 30s) {
  Usage now;
  if (testsupport::waitUntil([&] { return (now = usageOf(pid)) == base; }, limit)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "holds " << describe(now) << ", baseline " << describe(base);
}

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
};

// The processes whose parent is pid.
inline std::vector<ProcessInfo> childrenOf(pid_t parent) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may hold blanks; the fields after it are plain.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  return out;
}

// The line the daemon would write for the message a line decodes to; nullopt when it decodes to none of
// the protocol's messages. A line equal to its rebuild is whole: not cut, not joined to another, not mixed.
inline std::optional<std::string> rebuild(std::string_view line) {
  using protocol::Value;
  std::optional<Value> v = protocol::decodeValue(line);
  if (!v || v->kind() != Value::Kind::object) return std::nullopt;
  auto str = [&](const Value& obj, std::string_view key) -> std::optional<std::string> {
    const Value* m = obj.find(key);
    if (m == nullptr || m->kind() != Value::Kind::string) return std::nullopt;
    return m->text();
  };
  auto integer = [&](const Value& obj, std::string_view key) -> std::optional<std::int64_t> {
    const Value* m = obj.find(key);
    if (m == nullptr || m->kind() != Value::Kind::number) return std::nullopt;
    return std::stoll(m->text());
  };
  auto boolean = [&](const Value& obj, std::string_view key) -> std::optional<bool> {
    const Value* m = obj.find(key);
    if (m == nullptr || m->kind() != Value::Kind::boolean) return std::nullopt;
    return m->boolean();
  };
  auto isNull = [&](const Value& obj, std::string_view key) {
    const Value* m = obj.find(key);
    return m != nullptr && m->kind() == Value::Kind::null;
  };

  std::optional<std::string> type = str(*v, "type");
  std::optional<protocol::Msg> msg;
  if (type == "log") {
    if (auto text = str(*v, "line")) msg = protocol::logEvent(*text);
  } else if (type == "error") {
    if (auto text = str(*v, "message")) msg = protocol::errorReply(*text);
  } else if (type == "status" && str(*v, "status") == "started") {
    auto pid = integer(*v, "pid");
    auto mode = str(*v, "mode");
    if (pid && mode) msg = protocol::startedEvent(*pid, *mode);
  } else if (type == "status" && str(*v, "status") == "exited") {
    auto code = integer(*v, "code");
    auto requested = boolean(*v, "requested");
    if ((code || isNull(*v, "code")) && requested) msg = protocol::exitedEvent(code, *requested);
  } else if (type == "ok" && v->find("data") != nullptr) {
    const Value& data = *v->find("data");
    auto pid = integer(data, "pid");
    auto mode = str(data, "mode");
    auto running = boolean(data, "running");
    auto protocolVersion = integer(data, "protocol");
    auto version = str(data, "version");
    if ((pid || isNull(data, "pid")) && mode && running && protocolVersion && version) {
      protocol::Msg d;
      d.set("mode", *mode)
          .set("protocol", *protocolVersion)
          .set("running", *running)
          .set("version", *version);
      if (pid) {
        d.set("pid", *pid);
      } else {
        d.set("pid", nullptr);
      }
      msg = protocol::okReply(std::move(d));
    }
  }
  if (!msg) return std::nullopt;
  std::string wire = protocol::encode(*msg);
  wire.pop_back();
  return wire;
}

inline bool isWholeMessage(std::string_view line) { return rebuild(line) == line; }

// The log event of a flooding stand-in core's line, checked by its pattern: a reader that decodes every one
// of them falls behind the flood.
inline bool isFloodLine(std::string_view line) {
  constexpr std::string_view kHead = R"({"line":"fakecore: flood line )";
  constexpr std::string_view kTail = R"(\n","type":"log"})";
  if (!line.starts_with(kHead) || !line.ends_with(kTail) || line.size() == kHead.size() + kTail.size())
    return false;
  std::string_view digits = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

inline bool isReply(std::string_view line) {
  return line.ends_with("\"type\":\"ok\"}") || line.ends_with("\"type\":\"error\"}");
}

// The pid of a started event, or 0.
inline pid_t startedPid(std::string_view line) {
  if (line.find("\"status\":\"started\"") == std::string_view::npos) return 0;
  std::size_t at = line.find("\"pid\":");
  return at == std::string_view::npos
             ? 0
             : static_cast<pid_t>(std::atol(std::string(line.substr(at + 6)).c_str()));
}

// Reads the lines of a client's connection in large reads. A flooding core sends more than a client that
// moves its buffer for every line can take, and the daemon drops a client that falls 5 s behind.
class LineStream {
 public:
  explicit LineStream(int socket)
      : fd(socket), reader([this](char* buf, std::size_t n) { return read(buf, n); }, 65536, 4 << 20) {}
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // The next line without its "\n", valid until the next call; nullopt at the end of the stream, on an
  // error, or when the limit passes first. After nullopt there are no more lines.
  std::optional<std::string_view> next(std::chrono::milliseconds limit) {
    deadline = std::chrono::steady_clock::now() + limit;
    platform::LineReader::Next n = reader.next();
    if (n.kind != platform::LineReader::Next::Kind::line) return std::nullopt;
    return n.line;
  }

 private:
  util::Result<std::size_t> read(char* buf, std::size_t n) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return util::Error::failure("timeout");
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return util::Error::failure("recv failed");
      return static_cast<std::size_t>(got);
    }
  }

  int fd;
  std::chrono::steady_clock::time_point deadline;
  platform::LineReader reader;
};

// The JSON text of a start payload.
inline std::string startPayload(std::string_view configPath, std::string_view mode = "rule") {
  std::string p = "{\"configPath\":";
  protocol::encodeString(p, configPath);
  p += ",\"mode\":";
  protocol::encodeString(p, mode);
  return p + "}";
}

}  // namespace probe
