/*
 * Parses command-line options into typed variables and formats their usage listing. Registering a
 * string, int64 or bool variable writes its default into it at once and records a Flag. parse then
 * walks the arguments and hands each option to parseOption, which splits off an "=value", looks
 * the flag up and converts through set, parseInt64 or parseBool. Parsing stops at the first word,
 * a lone "-" or "--", and the rest is left in remaining. Integer text may carry a sign, a base
 * prefix and underscores, checked by parseMagnitude and underscoresOk; quote escapes values for
 * error messages and defaults.
 */
#include "util/flags.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/utf8.h"

namespace util {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// OR-ing in 0x20 turns ASCII capitals into lower case but also alters some other bytes, so its
// result is only compared against letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix; never lead, trail or come in pairs.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' a digit or base prefix, '_' an underscore, '!' anything else
  bool hex = false;
  std::size_t i = 0;
  // A base prefix counts as a digit, so "0x_ff" passes while "_1", "1__2" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Hex letters count as digits only after a 0x prefix.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Shared failures; parseInt64 tells them apart by comparing messages, since Error carries no kind.
const Error kParseError = Error::failure("parse error");
const Error kRangeError = Error::failure("value out of range");

// The magnitude of an unsigned literal (no sign), base chosen by its prefix. Overflow is reported as soon as
// it happens, even when a malformed digit follows.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return kParseError;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    base = 8;  // a leading zero alone means octal
    std::size_t prefix = 1;
    // A prefix needs a digit after it: "0x" alone stays octal and then fails on 'x'.
    if (s.size() >= 3) {
      const char c1 = lower(s[1]);
      if (c1 == 'b' || c1 == 'o' || c1 == 'x') prefix = 2;
      if (c1 == 'b') base = 2;
      if (c1 == 'x') base = 16;
    }
    s.remove_prefix(prefix);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    // Underscores are left out of the value and checked once, after the loop, against the whole
    // text including its prefix.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    // n * base + d fits exactly when n <= (kMax - d) / base. With base 10 and n =
    // 1844674407370955161, d = 5 gives kMax and d = 6 gives the range error.
    if (n > (kMax - d) / base) return kRangeError;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(whole)) return kParseError;
  return n;
}

bool isAssignedNonPrinting(char32_t cp) {
  // Format characters, separators and private use: the assigned code points above U+007F that do not print.
  static constexpr char32_t kRanges[][2] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the two noncharacters at the end of every plane
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const auto& r) { return cp >= r[0] && cp <= r[1]; });
}

// Writes exactly digits hex digits, most significant first and zero-padded: v = 7 with 2 digits
// gives "07".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t cp) {
  static constexpr std::pair<char32_t, const char*> kNamed[] = {
      {U'\a', "\\a"}, {U'\b', "\\b"}, {U'\f', "\\f"}, {U'\n', "\\n"},
      {U'\r', "\\r"}, {U'\t', "\\t"}, {U'\v', "\\v"},
  };
  for (const auto& [c, text] : kNamed) {
    if (c == cp) {
      out += text;
      return;
    }
  }
  if (cp < 0x80) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

// The text a type shows in the usage listing, and its zero value as text.
struct TypeInfo {
  const char* word;
  const char* zero;
};
// Follows the variant's order of string, int64 and bool; a boolean shows no type word.
TypeInfo typeInfo(const std::variant<std::string*, std::int64_t*, bool*>& target) {
  switch (target.index()) {
    case 0:
      return {"string", ""};
    case 1:
      return {"int", "0"};
    default:
      return {"", "false"};
  }
}

}  // namespace

// Takes one optional sign, then reads the magnitude unsigned, so "+-5" and a lone "-" are parse
// errors.
Result<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return kParseError;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  const Result<std::uint64_t> magnitude = parseMagnitude(s);
  if (!magnitude.ok() && magnitude.error().message() != kRangeError.message()) return magnitude.error();
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  // 2^63 is allowed only when negative: "-9223372036854775808" gives INT64_MIN,
  // "9223372036854775808" a range error.
  if (!magnitude.ok() || magnitude.value() > kLimit || (!negative && magnitude.value() == kLimit)) {
    return kRangeError;
  }
  const std::uint64_t m = magnitude.value();
  // Negating in unsigned arithmetic reaches INT64_MIN without overflow.
  return negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
}

// Only these exact spellings count; "yes" or "TRue" gives no value.
std::optional<bool> parseBool(std::string_view s) {
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8(s, i);
    // A zero length is taken as an undecodable byte, printed as \x and its two hex digits, and the
    // scan moves on by one byte.
    if (c.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (c.cp == U'"' || c.cp == U'\\') {
      out += '\\';
      out += static_cast<char>(c.cp);
    } else if ((c.cp >= 0x20 && c.cp < 0x7F) || (c.cp >= 0x80 && !isAssignedNonPrinting(c.cp))) {
      out.append(s.substr(i, c.len));
    } else {
      appendEscaped(out, c.cp);
    }
    i += c.len;
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string programName) : program(std::move(programName)) {}

// The default is written into the target at once, so a flag never given on the command line still
// holds it; its text form is kept for usage.
void FlagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  flags.push_back({std::move(name), std::move(usage), std::move(value), p});
}

void FlagSet::int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  flags.push_back({std::move(name), std::move(usage), std::to_string(value), p});
}

void FlagSet::boolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  flags.push_back({std::move(name), std::move(usage), value ? "true" : "false", p});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Converts by the target's type and leaves the target untouched on failure; any text, even empty,
// is a valid string.
Error FlagSet::set(const Flag& flag, std::string_view value) const {
  if (auto* const* str = std::get_if<std::string*>(&flag.target)) {
    **str = std::string(value);
  } else if (auto* const* num = std::get_if<std::int64_t*>(&flag.target)) {
    const Result<std::int64_t> n = parseInt64(value);
    if (!n.ok()) return n.error();
    **num = n.value();
  } else {
    const std::optional<bool> b = parseBool(value);
    if (!b) return kParseError;
    *std::get<bool*>(flag.target) = *b;
  }
  return Error();
}

// On an error the first failing option's outcome is returned and remaining stays empty.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  remaining.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word or a lone "-": the options are over
    ++next;
    // For {"-v", "x", "-n", "1"} with -v boolean, parsing stops at "x" and remaining is {"x",
    // "-n", "1"}; a "--" is consumed, not kept.
    if (arg == "--") break;
    if (Outcome o = parseOption(arg, args, next); o.status != Status::ok) return o;
  }
  remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

FlagSet::Outcome FlagSet::parseOption(const std::string& arg, const std::vector<std::string>& args,
                                      std::size_t& next) {
  const auto fail = [](std::string message) { return Outcome{Status::error, std::move(message)}; };
  // One or two dashes are equivalent; the name after them may not start with another dash or an
  // equals sign, so "---x" and "-=x" fail.
  std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

  std::optional<std::string_view> value;
  // An equals sign in first position would make an empty name, so the search starts after it.
  if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = find(name);
  if (flag == nullptr) {
    // -h and -help ask for help only when no flag of that name is registered.
    if (name == "h" || name == "help") return {Status::help, ""};
    return fail("flag provided but not defined: -" + std::string(name));
  }
  if (std::holds_alternative<bool*>(flag->target)) {
    // A boolean never takes the next argument: "-v false" is true followed by the word "false".
    if (Error e = set(*flag, value.value_or("true")); !e.ok()) {
      // Only an explicit "=value" can fail here, since the fallback "true" always parses.
      return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": " +
                  e.message());
    }
    return {};
  }
  // The next argument is taken even when it starts with a dash, so "-n -5" sets -5.
  if (!value && next < args.size()) value = args[next++];
  if (!value) return fail("flag needs an argument: -" + std::string(name));
  if (Error e = set(*flag, *value); !e.ok()) {
    return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " + e.message());
  }
  return {};
}

std::string FlagSet::entry(const Flag& flag) const {
  const TypeInfo type = typeInfo(flag.target);
  std::string out = "  -" + flag.name;
  if (*type.word != '\0') out += std::string(" ") + type.word;
  // A one-letter boolean fits its usage on the same line.
  out += out.size() <= 4 ? "\t" : "\n    \t";
  for (const char c : flag.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
  // Defaults equal to the type's zero value (empty string, 0, false) are not shown; string
  // defaults are quoted.
  if (flag.defValue != type.zero) {
    const bool isString = std::holds_alternative<std::string*>(flag.target);
    out += " (default " + (isString ? quote(flag.defValue) : flag.defValue) + ")";
  }
  return out + "\n";
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) out += entry(*f);
  return out;
}

}  // namespace util
