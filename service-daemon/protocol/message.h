#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace protocol {

class Msg;

// One member value of an outgoing message: null, boolean, signed integer, string or nested message. A nested
// message held by a null pointer has no JSON form.
using MsgValue = std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::shared_ptr<const Msg>>;

// An outgoing message: a map from string keys to values. Members are kept in ascending byte order of keys, so
// the order of set() calls does not matter; setting a key again replaces its value.
class Msg {
 public:
  Msg& set(std::string key, MsgValue v);
  // Exact overloads, so that a bool or a 64-bit integer never converts to int and a null pointer never
  // becomes a string.
  Msg& set(std::string key, std::nullptr_t) { return set(std::move(key), MsgValue(nullptr)); }
  Msg& set(std::string key, bool v) { return set(std::move(key), MsgValue(v)); }
  Msg& set(std::string key, int v) { return set(std::move(key), MsgValue(std::int64_t{v})); }
  Msg& set(std::string key, std::int64_t v) { return set(std::move(key), MsgValue(v)); }
  Msg& set(std::string key, const char* s) { return set(std::move(key), MsgValue(std::string(s))); }
  Msg& set(std::string key, std::string s) { return set(std::move(key), MsgValue(std::move(s))); }
  Msg& set(std::string key, std::string_view s) { return set(std::move(key), MsgValue(std::string(s))); }
  Msg& set(std::string key, Msg nested);
  const std::vector<std::pair<std::string, MsgValue>>& members() const { return mems; }
  // The member's value, or nullptr when the key is absent.
  const MsgValue* find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, MsgValue>> mems;
};

// Nested messages deeper than this have no JSON form (this also stops a message that contains itself).
inline constexpr std::size_t kMaxMsgDepth = 10000;

// The line for a message: JSON with members in ascending byte order of keys, no white space, the daemon's
// string escapes, and a line feed. Never fails: a message without a JSON form gives kFallbackLine.
std::string encode(const Msg& msg);

// Appends the encoded string (quotes included) with the outgoing escapes to out.
void encodeString(std::string& out, std::string_view s);

inline constexpr std::string_view kFallbackLine = "{\"type\":\"error\",\"message\":\"encode failed\"}\n";

// The messages of the protocol.
Msg okReply(Msg data);
Msg errorReply(std::string message);
Msg startedEvent(std::int64_t pid, std::string mode);
Msg exitedEvent(std::optional<std::int64_t> code, bool requested);
Msg logEvent(std::string line);  // line already ends with "\n"

// The status snapshot's fields. pid is used only while running; mode is "" unless running.
struct StatusFields {
  bool running = false;
  std::int64_t pid = 0;
  std::string_view mode;
  std::string_view version;
  std::int64_t protocol = 0;
};
// The snapshot as a message: "running", "pid" (null unless running), "mode", "version", "protocol".
Msg statusMsg(const StatusFields& s);
// The same bytes as encode(okReply(statusMsg(s))), built without the intermediate messages: every ping and
// status request is answered with it.
std::string encodeStatusReply(const StatusFields& s);
// Appends encodeStatusReply(s) to out.
void appendStatusReply(std::string& out, const StatusFields& s);

// The same bytes as encode(logEvent(line)), built without the intermediate message: core output is the
// busiest path. line already ends with "\n".
std::string encodeLogEvent(std::string_view line);
// Appends encodeLogEvent(line) to out.
void appendLogEvent(std::string& out, std::string_view line);

}  // namespace protocol
