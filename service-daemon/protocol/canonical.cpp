/*
 * Produces the canonical text of a Value tree. Scalars go through appendScalar. Containers go
 * through an explicit stack of Frames, so nesting depth never deepens the call stack. Strings are
 * copied in runs of plain bytes, with escapes only for quote, backslash and control bytes and with
 * replacement for bytes that start no valid UTF-8 sequence. Floats are written as exact integers
 * when whole; otherwise the shortest round-trip digits are laid out in plain or exponent form,
 * chosen by the decimal exponent.
 */
#include "protocol/canonical.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/utf8.h"

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// One open array or object: the value and the index of its next element or member.
struct Frame {
  const Value* v;
  // Index of the next child; equal to the child count once every child has been written.
  std::size_t next;
};

// Writes nothing for arrays and objects, which appendStableStringify opens and closes itself;
// numbers keep their received text.
void appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::number:
      out += v.text();
      break;
    case Value::Kind::string:
      appendJsQuote(out, v.text());
      break;
    case Value::Kind::floating:
      out += canonicalFloat(v.floating());
      break;
    case Value::Kind::array:
    case Value::Kind::object:
      break;
  }
}

bool isContainer(const Value& v) { return v.kind() == Value::Kind::array || v.kind() == Value::Kind::object; }

// The shortest digits that read back as x (x finite, not zero, sign dropped) and the decimal exponent of the
// first of them.
void shortestDigits(double x, std::string& digits, int& exponent) {
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that round-trip: 1234567.5
  // gives "1.2345675e+06", so digits is "12345675" and the exponent 6.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "d.ddde+XX"
  std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi takes the signed exponent after 'e', such as "+06" or "-05".
  exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
}

}  // namespace

void appendJsQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  // Plain bytes are copied in whole runs, and the loop stops only at a byte that needs handling.
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      util::Utf8Char u = util::decodeUtf8(s, i);
      // A length of 0 means no valid sequence starts at i: that one byte becomes EF BF BD, and
      // decoding resumes at the next byte.
      if (u.len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, u.len);
        i += u.len;
      }
      continue;
    }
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
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string jsQuote(std::string_view s) {
  std::string out;
  appendJsQuote(out, s);
  return out;
}

std::string canonicalFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // Also catches -0.0, so negative zero is written as "0".
  if (x == 0) return "0";
  // Whole values are printed with fixed notation and no decimals, so 1e21 comes out as all 22
  // digits.
  if (x == std::trunc(x)) {
    char buf[400];  // the largest double has 309 integer digits
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
  }
  std::string digits;
  int d = 0;
  shortestDigits(x, digits, d);
  std::string out = x < 0 ? "-" : "";
  // For example, 0.00001 has d = -5 and gives "1e-05", and 1234567.5 has d = 6 and gives
  // "1.2345675e+06".
  if (d < -4 || d >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += d < 0 ? "e-" : "e+";
    int a = std::abs(d);
    // The exponent is padded to at least two digits; three-digit exponents such as 300 are kept
    // whole.
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (d < 0) {
    // For d from -4 to -1: 0.0001 has digits "1" and d = -4, giving "0." plus three zeros plus
    // "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-d - 1), '0');
    out += digits;
  } else {
    // A fraction is present, so there are more digits than the integer part takes.
    out.append(digits, 0, static_cast<std::size_t>(d) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(d) + 1);
  }
  return out;
}

void appendStableStringify(std::string& out, const Value& root) {
  if (!isContainer(root)) {
    appendScalar(out, root);
    return;
  }
  std::vector<Frame> stack;
  stack.push_back({&root, 0});
  // The root's bracket is written here, since the loop writes brackets only when it pushes a
  // child.
  out += root.kind() == Value::Kind::array ? '[' : '{';
  while (!stack.empty()) {
    Frame& top = stack.back();
    bool isArray = top.v->kind() == Value::Kind::array;
    std::size_t size = isArray ? top.v->items().size() : top.v->members().size();
    // All children are written: close the bracket and return to the parent frame.
    if (top.next == size) {
      out += isArray ? ']' : '}';
      stack.pop_back();
      continue;
    }
    // A comma comes before every child except the first.
    if (top.next > 0) out += ',';
    const Value* child;
    if (isArray) {
      child = &top.v->items()[top.next];
    } else {
      // Members are kept in ascending byte order of keys.
      const auto& m = top.v->members()[top.next];
      appendJsQuote(out, m.first);
      out += ':';
      child = &m.second;
    }
    // next is advanced before any push_back, since top is not used after that.
    ++top.next;
    if (isContainer(*child)) {
      out += child->kind() == Value::Kind::array ? '[' : '{';
      stack.push_back({child, 0});  // may move the vector: top is not used after this
    } else {
      appendScalar(out, *child);
    }
  }
}

std::string stableStringify(const Value& v) {
  std::string out;
  appendStableStringify(out, v);
  return out;
}

}  // namespace protocol
