#include "protocol/json.h"

#include <algorithm>

#include "util/utf8.h"

namespace protocol {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool hasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool keyLess(const std::pair<std::string, Value>& a, const std::pair<std::string, Value>& b) {
  return a.first < b.first;  // std::string compares bytes as unsigned char
}

}  // namespace

Value::Value(Value&& o) noexcept
    : k(o.k), b(o.b), f(o.f), str(std::move(o.str)), elems(std::move(o.elems)), mems(std::move(o.mems)) {}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // Old children may hold o itself (v = std::move(v.items()[0])), so they stay alive until o is taken.
  Value old;
  if (!elems.empty() || !mems.empty()) old = Value(std::move(*this));
  k = o.k;
  b = o.b;
  f = o.f;
  str = std::move(o.str);
  elems = std::move(o.elems);
  mems = std::move(o.mems);
  return *this;
}

void swap(Value& a, Value& b) noexcept {
  std::swap(a.k, b.k);
  std::swap(a.b, b.b);
  std::swap(a.f, b.f);
  a.str.swap(b.str);
  a.elems.swap(b.elems);
  a.mems.swap(b.mems);
}

Value::~Value() {
  if (!elems.empty() || !mems.empty()) releaseChildren();
}

void Value::releaseChildren() noexcept {
  // Children that have children of their own are moved to a work list, so each destructor that runs sees
  // only leaves and the stack depth stays constant whatever the nesting.
  std::vector<Value> work;
  auto detach = [&work](Value& v) {
    for (Value& e : v.elems) {
      if (hasChildren(e)) work.push_back(std::move(e));
    }
    for (auto& m : v.mems) {
      if (hasChildren(m.second)) work.push_back(std::move(m.second));
    }
  };
  detach(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    detach(v);
  }
}

Value Value::makeNull() { return Value(); }

Value Value::makeBool(bool bv) {
  Value v;
  v.k = Kind::boolean;
  v.b = bv;
  return v;
}

Value Value::makeNumber(std::string text) {
  Value v;
  v.k = Kind::number;
  v.str = std::move(text);
  return v;
}

Value Value::makeString(std::string s) {
  Value v;
  v.k = Kind::string;
  v.str = std::move(s);
  return v;
}

Value Value::makeFloat(double d) {
  Value v;
  v.k = Kind::floating;
  v.f = d;
  return v;
}

Value Value::makeArray() {
  Value v;
  v.k = Kind::array;
  return v;
}

Value Value::makeObject() {
  Value v;
  v.k = Kind::object;
  return v;
}

const Value* Value::find(std::string_view key) const {
  // Requests have a handful of members: a scan that compares lengths first beats a binary search there.
  if (mems.size() <= 8) {
    for (const auto& m : mems) {
      if (m.first.size() == key.size() && std::string_view(m.first) == key) return &m.second;
    }
    return nullptr;
  }
  auto it = std::lower_bound(mems.begin(), mems.end(), key, [](const auto& m, std::string_view k2) {
    return std::string_view(m.first) < k2;
  });
  if (it == mems.end() || it->first != key) return nullptr;
  return &it->second;
}

void Value::set(std::string key, Value v) {
  auto it = std::lower_bound(mems.begin(), mems.end(), key,
                             [](const auto& m, const std::string& k2) { return m.first < k2; });
  if (it != mems.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    mems.emplace(it, std::move(key), std::move(v));
  }
}

// Reads one JSON value with an explicit stack of open containers instead of recursion.
class Decoder {
 public:
  // Each thread keeps the frame stack of its last decoding while it stays small, so that a request line
  // costs no allocation for it.
  explicit Decoder(std::string_view text) : in(text) {
    stack.swap(spareStack());
    if (stack.capacity() < kKeptFrames / 4) stack.reserve(kKeptFrames / 4);
  }
  ~Decoder() {
    stack.clear();  // a failed decoding leaves open containers behind
    if (stack.capacity() <= kKeptFrames) stack.swap(spareStack());
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::optional<Value> run();

 private:
  struct Frame {
    Value container;  // the array or object being filled
    std::string key;  // for an object: the key of the member whose value comes next
  };

  void skipSpace() {
    while (pos < in.size() && isJsonSpace(in[pos])) ++pos;
  }
  bool consume(char c) {
    skipSpace();
    if (pos >= in.size() || in[pos] != c) return false;
    ++pos;
    return true;
  }
  bool open(char c);
  bool readKey(std::string& key);
  bool readScalar(Value& out);
  bool readString(std::string& out);
  bool readEscape(std::string& out);
  bool readHex4(std::size_t at, char32_t& cp) const;
  bool readNumber(Value& out);
  bool readLiteral(std::string_view word);
  void attach(Frame& top, Value&& v);
  Value close();

  static constexpr std::size_t kKeptFrames = 16;
  static std::vector<Frame>& spareStack() {
    thread_local std::vector<Frame> spare;
    return spare;
  }

  std::string_view in;
  std::size_t pos = 0;
  std::vector<Frame> stack;
};

std::optional<Value> Decoder::run() {
  Value cur;
  for (;;) {
    // Here a value starts: either a container opens (and its first value follows) or a whole value is read.
    skipSpace();
    if (pos >= in.size()) return std::nullopt;
    char c = in[pos];
    if (c == '{' || c == '[') {
      if (!open(c)) return std::nullopt;
      char closer = c == '{' ? '}' : ']';
      skipSpace();
      if (pos < in.size() && in[pos] == closer) {
        ++pos;
        cur = close();
      } else {
        if (c == '{' && !readKey(stack.back().key)) return std::nullopt;
        continue;
      }
    } else if (!readScalar(cur)) {
      return std::nullopt;
    }
    // A value is complete: hand it to its container, closing every container that ends after it.
    for (;;) {
      if (stack.empty()) return std::optional<Value>(std::move(cur));
      Frame& top = stack.back();
      attach(top, std::move(cur));
      skipSpace();
      if (pos >= in.size()) return std::nullopt;
      char d = in[pos++];
      bool isObject = top.container.kind() == Value::Kind::object;
      if (d == ',') {
        if (isObject && !readKey(top.key)) return std::nullopt;
        break;
      }
      if (d != (isObject ? '}' : ']')) return std::nullopt;
      cur = close();
    }
  }
}

bool Decoder::open(char c) {
  if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
  ++pos;
  stack.push_back(Frame{c == '{' ? Value::makeObject() : Value::makeArray(), {}});
  return true;
}

bool Decoder::readKey(std::string& key) {
  skipSpace();
  if (pos >= in.size() || in[pos] != '"') return false;
  return readString(key) && consume(':');
}

void Decoder::attach(Frame& top, Value&& v) {
  if (top.container.k == Value::Kind::array) {
    top.container.elems.push_back(std::move(v));
  } else {
    auto& mems = top.container.mems;
    if (mems.empty()) mems.reserve(6);
    mems.emplace_back(std::move(top.key), std::move(v));
  }
}

// Pops the innermost container. Object members are put in key order; of a repeated key the later value stays.
Value Decoder::close() {
  Value v = std::move(stack.back().container);
  stack.pop_back();
  auto& mems = v.mems;
  if (mems.size() < 2 || std::adjacent_find(mems.begin(), mems.end(), [](const auto& a, const auto& b2) {
                           return !(a.first < b2.first);
                         }) == mems.end()) {
    return v;
  }
  if (mems.size() <= 16) {
    // Requests have a handful of members: an insertion sort is stable and needs no buffer.
    for (std::size_t i = 1; i < mems.size(); ++i) {
      for (std::size_t j = i; j > 0 && keyLess(mems[j], mems[j - 1]); --j) mems[j].swap(mems[j - 1]);
    }
  } else {
    std::stable_sort(mems.begin(), mems.end(), keyLess);
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < mems.size(); ++i) {
    if (i + 1 < mems.size() && mems[i].first == mems[i + 1].first) continue;
    if (w != i) mems[w].swap(mems[i]);
    ++w;
  }
  mems.erase(mems.begin() + static_cast<std::ptrdiff_t>(w), mems.end());
  return v;
}

bool Decoder::readScalar(Value& out) {
  // out is a value already moved from: it owns no children, and its fields are set here in place.
  out.b = false;
  out.f = 0;
  switch (in[pos]) {
    case '"':
      out.k = Value::Kind::string;
      return readString(out.str);
    case 't':
      out.k = Value::Kind::boolean;
      out.b = true;
      out.str.clear();
      return readLiteral("true");
    case 'f':
      out.k = Value::Kind::boolean;
      out.str.clear();
      return readLiteral("false");
    case 'n':
      out.k = Value::Kind::null;
      out.str.clear();
      return readLiteral("null");
    default:
      return readNumber(out);
  }
}

bool Decoder::readLiteral(std::string_view word) {
  if (in.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, kept as written.
bool Decoder::readNumber(Value& out) {
  std::size_t start = pos;
  auto digits = [this] {
    std::size_t from = pos;
    while (pos < in.size() && isDigit(in[pos])) ++pos;
    return pos > from;
  };
  if (pos < in.size() && in[pos] == '-') ++pos;
  if (pos >= in.size() || !isDigit(in[pos])) return false;
  if (in[pos] == '0') {
    ++pos;
  } else {
    digits();
  }
  if (pos < in.size() && in[pos] == '.') {
    ++pos;
    if (!digits()) return false;
  }
  if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
    ++pos;
    if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
    if (!digits()) return false;
  }
  out.k = Value::Kind::number;
  out.str.assign(in.data() + start, pos - start);
  return true;
}

// At the opening quote. Invalid UTF-8 in the raw text becomes U+FFFD, one for each byte at which no valid
// sequence begins.
bool Decoder::readString(std::string& out) {
  ++pos;
  out.clear();
  for (;;) {
    std::size_t start = pos;
    while (pos < in.size() && kJsonPlainStringByte[static_cast<unsigned char>(in[pos])]) ++pos;
    out.append(in.data() + start, pos - start);
    if (pos >= in.size()) return false;
    auto ch = static_cast<unsigned char>(in[pos]);
    if (ch == '"') {
      ++pos;
      return true;
    }
    if (ch < 0x20) return false;
    if (ch == '\\') {
      if (!readEscape(out)) return false;
      continue;
    }
    util::Utf8Char u = util::decodeUtf8(in, pos);
    if (u.len == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(in.data() + pos, u.len);
      pos += u.len;
    }
  }
}

bool Decoder::readHex4(std::size_t at, char32_t& cp) const {
  if (at + 4 > in.size()) return false;
  cp = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int h = hexValue(in[i]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<char32_t>(h);
  }
  return true;
}

// At the backslash. A surrogate pair gives one character; a surrogate without its partner gives U+FFFD.
bool Decoder::readEscape(std::string& out) {
  if (pos + 1 >= in.size()) return false;
  char e = in[pos + 1];
  pos += 2;
  switch (e) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  char32_t cp = 0;
  if (!readHex4(pos, cp)) return false;
  pos += 4;
  if (cp >= 0xD800 && cp < 0xE000) {
    char32_t low = 0;
    if (cp < 0xDC00 && pos + 6 <= in.size() && in[pos] == '\\' && in[pos + 1] == 'u' &&
        readHex4(pos + 2, low) && low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  appendUtf8(out, cp);
  return true;
}

std::optional<Value> decodeValue(std::string_view text) { return Decoder(text).run(); }

Decoded decodeLine(std::string_view line) {
  Decoded d;
  std::size_t first = 0;
  while (first < line.size() && isJsonSpace(line[first])) ++first;
  // Only an object or null is of use, so anything else fails without being read.
  if (first >= line.size() || (line[first] != '{' && line[first] != 'n')) return d;
  std::optional<Value> v = decodeValue(line.substr(first));
  if (!v) return d;
  if (v->kind() == Value::Kind::object) {
    d.outcome = Decoded::Outcome::message;
    d.value = std::move(*v);
  } else if (v->kind() == Value::Kind::null) {
    d.outcome = Decoded::Outcome::absent;
  }
  return d;
}

}  // namespace protocol
