/*
 * Builds an outgoing protocol message from fuzz input and, in step with it, the value its line
 * should decode to, then checks the encoded line. Reader turns the bytes into opcodes, keys,
 * strings and integers. A stack of Level entries holds the open nested objects, and closeLevel
 * folds the top one into its parent. Once the input runs out, the remaining levels are closed. A
 * message with a null nested pointer must give the fallback line; any other line must be one
 * escaped UTF-8 line that decodes back to the expected values.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "protocol/canonical.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "util/utf8.h"

namespace fuzz {

namespace {

using protocol::Msg;
using protocol::MsgValue;
using protocol::Value;

// Depth cap for the level stack, root included; opcode 4 is ignored once 64 levels are open.
constexpr std::size_t kMaxNesting = 64;

// Hands out the input as small numbers and byte strings; past the end everything is zero or empty.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  bool done() const { return pos >= size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string bytes() {
    // The length byte gives 0..47 and is clamped to the bytes left, e.g. a length byte of 100 with
    // 2 bytes left gives 2.
    std::size_t n = std::min<std::size_t>(byte() % 48, size - std::min(pos, size));
    std::string s(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    return s;
  }
  std::int64_t int64() {
    std::uint64_t v = 0;
    // Packs eight bytes big-endian, and bytes past the end read as 0: with only 01 02 left, the
    // result is 0x0102000000000000.
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return static_cast<std::int64_t>(v);
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// Keys are made valid UTF-8, so that two keys never collapse into one on the wire.
std::string validKey(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks an undecodable byte; that single byte gets the fixed three-byte
    // replacement and is skipped.
    std::size_t n = util::decodeUtf8(s, i).len;
    out.append(n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

// A message under construction and the same content as a decoded value, to compare with what the line
// decodes to.
struct Level {
  std::string key;  // the key under which this level goes into its parent
  // The message as the encoder will see it.
  Msg msg;
  // Starts as an empty object, so a level with no members is expected to decode to {}.
  Value value = Value::makeObject();
};

// Whether some nested message, at any depth, is a null pointer (and so has no JSON form).
bool hasNullNested(const Msg& root) {
  // Uses an explicit stack rather than recursion, so deep nesting costs no call depth; it stops at
  // the first null.
  std::vector<const Msg*> work{&root};
  while (!work.empty()) {
    const Msg* m = work.back();
    work.pop_back();
    for (const auto& [key, v] : m->members()) {
      if (const auto* nested = std::get_if<std::shared_ptr<const Msg>>(&v)) {
        if (*nested == nullptr) return true;
        work.push_back(nested->get());
      }
    }
  }
  return false;
}

// Needs at least two levels. The child is moved into the parent's message and expected value under
// the same key, so both stay in step.
void closeLevel(std::vector<Level>& levels) {
  Level child = std::move(levels.back());
  levels.pop_back();
  Level& parent = levels.back();
  parent.msg.set(child.key, std::move(child.msg));
  parent.value.set(child.key, std::move(child.value));
}

// The line must end in exactly one line feed, be valid UTF-8 and hold no control character, '<',
// '>', '&', U+2028 or U+2029. Its decoded form is then compared with the expected value through
// the canonical text of both.
void checkLine(const std::string& line, const Value& want) {
  check(!line.empty() && line.back() == '\n', "line does not end with a line feed");
  // The body excludes the final line feed.
  std::string_view body(line.data(), line.size() - 1);
  check(body.find('\n') == std::string_view::npos, "line holds a raw line feed");
  for (std::size_t i = 0; i < body.size();) {
    util::Utf8Char c = util::decodeUtf8(body, i);
    check(c.len != 0, "line is not valid UTF-8");
    check(c.cp >= 0x20 && c.cp != '<' && c.cp != '>' && c.cp != '&' && c.cp != 0x2028 && c.cp != 0x2029,
          "line holds a character that must be escaped");
    i += c.len;
  }
  std::optional<Value> back = protocol::decodeValue(body);
  check(back.has_value(), "line does not decode");
  check(protocol::stableStringify(*back) == protocol::stableStringify(want), "line decodes to other values");
}

}  // namespace

int encode(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  std::vector<Level> levels(1);
  while (!r.done()) {
    // Taken fresh on each pass, because opcodes 4 and 5 resize the vector and so invalidate
    // earlier references.
    Level& top = levels.back();
    switch (r.byte() % 8) {
      case 0: {
        std::string key = validKey(r.bytes());
        std::string s = r.bytes();
        // The value takes a copy of the key before the message takes it by move; the other order
        // would set an empty key.
        top.value.set(key, Value::makeString(s));
        top.msg.set(std::move(key), std::move(s));
        break;
      }
      case 1: {
        std::string key = validKey(r.bytes());
        std::int64_t i = r.int64();
        // Expected as decimal text, e.g. -5 gives "-5".
        top.value.set(key, Value::makeNumber(std::to_string(i)));
        top.msg.set(std::move(key), i);
        break;
      }
      case 2: {
        std::string key = validKey(r.bytes());
        // Only the low bit of the byte counts.
        bool b = r.byte() % 2 == 1;
        top.value.set(key, Value::makeBool(b));
        top.msg.set(std::move(key), b);
        break;
      }
      case 3: {
        std::string key = validKey(r.bytes());
        top.value.set(key, Value::makeNull());
        top.msg.set(std::move(key), nullptr);
        break;
      }
      case 4:
        if (levels.size() < kMaxNesting)
          levels.push_back(Level{validKey(r.bytes()), {}, Value::makeObject()});
        break;
      case 5:
        // The root is never closed here.
        if (levels.size() > 1) closeLevel(levels);
        break;
      case 6: {
        // Goes into the message only, since a null pointer has no JSON form; such a message must
        // end in the fallback branch below.
        top.msg.set(validKey(r.bytes()), MsgValue(std::shared_ptr<const Msg>()));
        break;
      }
      default: {
        // This line is not added to the message; it only compares the log-event fast path with the
        // generic encoder.
        std::string line = r.bytes() + "\n";
        check(protocol::encodeLogEvent(line) == protocol::encode(protocol::logEvent(line)),
              "log event fast path differs from encode");
        break;
      }
    }
  }
  while (levels.size() > 1) closeLevel(levels);
  std::string line = protocol::encode(levels[0].msg);
  // The fallback check comes first, because such a message has no expected JSON to compare.
  if (hasNullNested(levels[0].msg)) {
    check(line == protocol::kFallbackLine, "a message without JSON form did not give the fallback line");
    return 0;
  }
  check(line != protocol::kFallbackLine, "a message with a JSON form gave the fallback line");
  checkLine(line, levels[0].value);
  return 0;
}

}  // namespace fuzz

#ifdef SVCD_LIBFUZZER
// Built only for libFuzzer; the replay test calls fuzz::encode directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::encode(data, size);
}
#endif
