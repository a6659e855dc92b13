/*
 * Builds the daemon's outgoing JSON lines. Msg keeps its members sorted by key, using lower_bound
 * in both set and find. appendObject walks nested messages with an explicit Frame stack, using
 * encodeString for keys and strings and appendInt for integers. encode wraps that walk and adds
 * the line feed, or returns kFallbackLine when it fails. The protocol constructors build Msg
 * values, while appendStatusReply and appendLogEvent write the same bytes directly, with keys
 * hard-coded in the sorted order encode would give.
 */
#include "protocol/message.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "util/utf8.h"

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string copies unchanged without a closer look: printable ASCII other than the five escaped.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes below 0x20 and from 0x80 upward stay false, so control bytes get escaped and non-ASCII
  // goes through the UTF-8 check. 0x7F lies inside the loop's range and is copied raw.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// An int64 needs at most 20 characters (19 digits and a sign), so 24 always fits and to_chars
// cannot run out of room here.
[[gnu::hot]] void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// One message being written: the message and the index of its next member.
struct Frame {
  const Msg* m;
  // The index of the member to write next. A value above zero means a comma must come first.
  std::size_t next;
};

// Writes msg as a JSON object, nested messages through an explicit stack. False when some member has no JSON
// form; out then holds a partial text.
bool appendObject(std::string& out, const Msg& msg) {
  // The explicit stack bounds depth by kMaxMsgDepth instead of the call stack, and it also stops a
  // message that contains itself.
  std::vector<Frame> stack;
  stack.push_back({&msg, 0});
  out += '{';
  while (!stack.empty()) {
    // This is a reference into the vector, which push_back may reallocate, so it must not be
    // touched after a nested frame is pushed.
    Frame& top = stack.back();
    const auto& mems = top.m->members();
    if (top.next == mems.size()) {
      out += '}';
      stack.pop_back();
      continue;
    }
    const auto& [key, value] = mems[top.next];
    // The post-increment tests the old index and advances before any push. When a nested frame
    // closes, its parent therefore resumes at the following member.
    if (top.next++ > 0) out += ',';
    encodeString(out, key);
    out += ':';
    if (const auto* nested = std::get_if<std::shared_ptr<const Msg>>(&value)) {
      // The stack holds the root plus every open nested frame, so at most kMaxMsgDepth objects are
      // ever open at once. Returning here leaves out unterminated, and encode discards it.
      if (*nested == nullptr || stack.size() >= kMaxMsgDepth) return false;
      out += '{';
      stack.push_back({nested->get(), 0});  // top is not used after this
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      encodeString(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      appendInt(out, *i);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      // The only remaining alternative of MsgValue is nullptr_t.
      out += "null";
    }
  }
  return true;
}

}  // namespace

Msg& Msg::set(std::string key, MsgValue v) {
  // Because insertion happens at the lower_bound position, members stay in ascending byte order of
  // keys whatever the order of set calls.
  auto it = std::lower_bound(mems.begin(), mems.end(), key,
                             [](const auto& m, const std::string& k) { return m.first < k; });
  if (it != mems.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    mems.emplace(it, std::move(key), std::move(v));
  }
  return *this;
}

Msg& Msg::set(std::string key, Msg nested) {
  // The shared_ptr built here is never null; a null nested pointer can only come from a MsgValue
  // the caller builds directly.
  return set(std::move(key), MsgValue(std::make_shared<const Msg>(std::move(nested))));
}

const MsgValue* Msg::find(std::string_view key) const {
  auto it = std::lower_bound(mems.begin(), mems.end(), key,
                             [](const auto& m, std::string_view k) { return std::string_view(m.first) < k; });
  // lower_bound lands on the first key not less than the one sought, so equality must still be
  // checked.
  if (it == mems.end() || it->first != key) return nullptr;
  return &it->second;
}

[[gnu::hot]] void encodeString(std::string& out, std::string_view s) {
  // This is a lower bound only, since escapes can make the output longer.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    // Each run of plain bytes is appended in one call rather than byte by byte.
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      util::Utf8Char u = util::decodeUtf8(s, i);
      if (u.len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (u.cp == 0x2028 || u.cp == 0x2029) {
        out += u.cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += u.len;
      } else {
        out.append(s.data() + i, u.len);
        i += u.len;
      }
      continue;
    }
    // The byte is consumed before the switch, so every case below advances by exactly one.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control bytes, <, > and &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string encode(const Msg& msg) {
  std::string out;
  out.reserve(128);
  // The partial text from a failed walk is discarded whole rather than sent.
  if (!appendObject(out, msg)) return std::string(kFallbackLine);
  out += '\n';
  return out;
}

Msg okReply(Msg data) {
  Msg m;
  m.set("data", std::move(data));
  m.set("type", "ok");
  return m;
}

Msg errorReply(std::string message) {
  Msg m;
  m.set("message", std::move(message));
  m.set("type", "error");
  return m;
}

Msg startedEvent(std::int64_t pid, std::string mode) {
  Msg m;
  m.set("mode", std::move(mode));
  m.set("pid", pid);
  m.set("status", "started");
  m.set("type", "status");
  return m;
}

Msg exitedEvent(std::optional<std::int64_t> code, bool requested) {
  Msg m;
  if (code) {
    m.set("code", *code);
  } else {
    // The nullptr overload makes "code" a JSON null rather than a string or a number.
    m.set("code", nullptr);
  }
  m.set("requested", requested);
  m.set("status", "exited");
  m.set("type", "status");
  return m;
}

Msg logEvent(std::string line) {
  Msg m;
  m.set("line", std::move(line));
  m.set("type", "log");
  return m;
}

Msg statusMsg(const StatusFields& s) {
  Msg data;
  data.set("running", s.running);
  // pid is reported only while running and is null otherwise, as StatusFields requires.
  data.set("pid", s.running ? MsgValue(s.pid) : MsgValue(nullptr));
  data.set("mode", s.mode);
  data.set("version", s.version);
  data.set("protocol", s.protocol);
  return data;
}

// The literals follow ascending key order: data, then type at the top level; mode, pid, protocol,
// running and version inside data. This is the order encode gives for statusMsg.
[[gnu::hot]] void appendStatusReply(std::string& out, const StatusFields& s) {
  using namespace std::string_view_literals;
  out.reserve(out.size() + 96 + s.mode.size() + s.version.size());
  out += "{\"data\":{\"mode\":"sv;
  encodeString(out, s.mode);
  out += ",\"pid\":"sv;
  if (s.running) {
    appendInt(out, s.pid);
  } else {
    out += "null"sv;
  }
  out += ",\"protocol\":"sv;
  appendInt(out, s.protocol);
  // Each branch fuses the running flag with the next key, saving an append.
  out += s.running ? ",\"running\":true,\"version\":"sv : ",\"running\":false,\"version\":"sv;
  encodeString(out, s.version);
  out += "},\"type\":\"ok\"}\n"sv;
}

std::string encodeStatusReply(const StatusFields& s) {
  std::string out;
  appendStatusReply(out, s);
  return out;
}

void appendLogEvent(std::string& out, std::string_view line) {
  constexpr std::string_view head = "{\"line\":";
  constexpr std::string_view tail = ",\"type\":\"log\"}\n";
  // This is an estimate: the quotes count as 2, but escapes in line can grow the output beyond it.
  out.reserve(out.size() + head.size() + line.size() + 2 + tail.size());
  out += head;
  encodeString(out, line);
  out += tail;
}

std::string encodeLogEvent(std::string_view line) {
  std::string out;
  appendLogEvent(out, line);
  return out;
}

}  // namespace protocol
