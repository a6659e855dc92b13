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

// One member value of an outgoing message: null, boolean, signed integer, string or nested message.
using MsgValue = std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::shared_ptr<const Msg>>;

// An outgoing message: a map from string keys to values. Encoding orders members by key bytes, so the order of
// set() calls does not matter.
class Msg {
 public:
  Msg& set(std::string key, MsgValue v);
  Msg& set(std::string key, const char* s) { return set(std::move(key), MsgValue(std::string(s))); }
  Msg& set(std::string key, int v) { return set(std::move(key), MsgValue(std::int64_t{v})); }
  Msg& set(std::string key, Msg nested);
  const std::vector<std::pair<std::string, MsgValue>>& members() const { return mems; }

 private:
  std::vector<std::pair<std::string, MsgValue>> mems;
};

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

}  // namespace protocol
