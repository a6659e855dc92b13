#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

// A decoded JSON value. Numbers keep their exact text ("1.50", "-0", "1E3"); strings hold UTF-8 with escapes
// resolved. Destruction and moves do not recurse, so values nested 10000 deep are safe on small stacks.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object, floating };

  Value() = default;
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value makeNull();
  static Value makeBool(bool b);
  static Value makeNumber(std::string text);
  static Value makeString(std::string s);
  static Value makeFloat(double d);  // never produced by decoding; canonical text covers it
  static Value makeArray();
  static Value makeObject();

  Kind kind() const { return k; }
  bool boolean() const { return b; }
  double floating() const { return f; }
  // Number text for Kind::number, the string for Kind::string.
  const std::string& text() const { return str; }

  // Array elements in order.
  const std::vector<Value>& items() const { return elems; }
  std::vector<Value>& items() { return elems; }
  // Object members, each key once (a repeated key keeps its later value), in ascending byte order of keys.
  const std::vector<std::pair<std::string, Value>>& members() const { return mems; }

  friend void swap(Value& a, Value& b) noexcept;

  // Object member lookup by exact key; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Sets an object member, replacing an existing one with the same key.
  void set(std::string key, Value v);

 private:
  friend class Decoder;

  // Moves every nested value out into a work list and destroys them one level at a time.
  void releaseChildren() noexcept;

  Kind k = Kind::null;
  bool b = false;
  double f = 0;
  std::string str;
  std::vector<Value> elems;
  std::vector<std::pair<std::string, Value>> mems;
};

inline constexpr int kMaxDepth = 10000;

// The decoder's lexical rules, for readers that must agree with it byte for byte.
// White space between tokens.
inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes a string holds as they stand: ASCII from the space upwards but the quote and the backslash.
inline constexpr std::array<bool, 256> kJsonPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Decodes the first JSON value of text; what follows it is never examined. Fails (nullopt) on a syntax error,
// a raw control character inside a string, or nesting deeper than kMaxDepth. Never recurses.
std::optional<Value> decodeValue(std::string_view text);

// Decoding one inbound line (already trimmed, not empty). Only the first JSON value is read; what follows it
// is never examined.
struct Decoded {
  enum class Outcome { message, absent, failure };
  Outcome outcome = Outcome::failure;
  Value value;  // the request object, for Outcome::message
};
Decoded decodeLine(std::string_view line);

}  // namespace protocol
