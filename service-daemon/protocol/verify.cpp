#include "protocol/verify.h"

#include <openssl/crypto.h>

#include "protocol/canonical.h"
#include "protocol/hmac.h"

namespace protocol {

namespace {

constexpr std::size_t kKeptSigningBytes = 4096;

// Reads number text written as an optional "-" and decimal digits only, within the signed 64-bit range.
[[gnu::hot]] bool readInt64(std::string_view s, std::int64_t& out) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits on the way.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  const bool mayOverflow = s.size() > 18;  // 18 digits always fit
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (mayOverflow && mag > (kLimit + 1 - digit) / 10) return false;
    mag = mag * 10 + digit;
  }
  if (mag > kLimit + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

bool readInt64(const Value* v, std::int64_t& out) {
  return v != nullptr && v->kind() == Value::Kind::number && readInt64(std::string_view(v->text()), out);
}

bool isString(const Value* v) { return v != nullptr && v->kind() == Value::Kind::string; }

// |a - b| exactly: the difference of two signed 64-bit values always fits in an unsigned one.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  auto ua = static_cast<std::uint64_t>(a);
  auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

Verdict fail(const char* reason) { return Verdict{false, reason}; }

// The checks that follow the fields' types: freshness, then the signature over the text appendSigning writes.
template <typename AppendSigning>
Verdict checkSigned(std::int64_t stamp, std::int64_t now, std::string_view got, std::string_view token,
                    AppendSigning appendSigning) {
  if (distance(now, stamp) > static_cast<std::uint64_t>(kFreshnessSeconds)) return fail("timestamp expired");
  if (got.size() != kSigHexDigits) return fail("bad signature");
  // Each thread signs into one buffer it keeps; one grown by an unusually large payload is let go.
  thread_local std::string text;
  text.clear();
  appendSigning(text);
  char want[kSigHexDigits];
  computeSigHex(text, token, want);
  if (text.capacity() > kKeptSigningBytes) std::string().swap(text);
  if (CRYPTO_memcmp(got.data(), want, kSigHexDigits) != 0) return fail("bad signature");
  return Verdict{true, {}};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the few token shapes a plain request is made of, by the decoder's own lexical rules. Every read skips
// the white space before its token; any other shape fails, and the line goes to the general decoder.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : in(text) {}

  bool eat(char c) {
    skipSpace();
    if (pos >= in.size() || in[pos] != c) return false;
    ++pos;
    return true;
  }

  // A string of ASCII from the space upwards, with no escapes; out is its contents.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    std::size_t start = pos;
    while (pos < in.size() && kJsonPlainStringByte[static_cast<unsigned char>(in[pos])]) ++pos;
    if (pos >= in.size() || in[pos] != '"') return false;
    out = in.substr(start, pos - start);
    ++pos;
    return true;
  }

  // -? (0 | [1-9][0-9]*) with no fraction or exponent after it.
  bool integer(std::string_view& out) {
    skipSpace();
    std::size_t start = pos;
    if (pos < in.size() && in[pos] == '-') ++pos;
    if (pos >= in.size() || !isDigit(in[pos])) return false;
    if (in[pos] == '0') {
      ++pos;
    } else {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == '.' || in[pos] == 'e' || in[pos] == 'E')) return false;
    out = in.substr(start, pos - start);
    return true;
  }

  // null or {}.
  bool emptyPayload() {
    skipSpace();
    if (in.substr(pos, 4) == "null") {
      pos += 4;
      return true;
    }
    return eat('{') && eat('}');
  }

 private:
  void skipSpace() {
    while (pos < in.size() && isJsonSpace(in[pos])) ++pos;
  }

  std::string_view in;
  std::size_t pos = 0;
};

}  // namespace

void appendSigningString(std::string& out, const Value* v, const Value* ts, const Value* cmd,
                         const Value* payload) {
  auto member = [&out](std::string_view head, const Value* value) {
    out += head;
    if (value == nullptr) {
      out += "null";
    } else {
      appendStableStringify(out, *value);
    }
  };
  member("{\"cmd\":", cmd);
  if (payload == nullptr || payload->kind() == Value::Kind::null) {
    out += ",\"payload\":{}";
  } else {
    member(",\"payload\":", payload);
  }
  member(",\"ts\":", ts);
  member(",\"v\":", v);
  out += '}';
}

std::string signingString(const Value* v, const Value* ts, const Value* cmd, const Value* payload) {
  std::string out;
  out.reserve(96);
  appendSigningString(out, v, ts, cmd, payload);
  return out;
}

Verdict verifyRequest(const Value* request, std::string_view token, std::int64_t now) {
  if (request == nullptr) return fail("malformed");
  const Value* v = request->find("v");
  std::int64_t version = 0;
  if (!readInt64(v, version) || version != kProtocolVersion) return fail("bad version");
  const Value* ts = request->find("ts");
  std::int64_t stamp = 0;
  if (!readInt64(ts, stamp)) return fail("bad timestamp");
  const Value* cmd = request->find("cmd");
  const Value* sig = request->find("sig");
  if (!isString(cmd) || !isString(sig)) return fail("missing fields");
  const Value* payload = request->find("payload");
  return checkSigned(stamp, now, sig->text(), token,
                     [&](std::string& out) { appendSigningString(out, v, ts, cmd, payload); });
}

[[gnu::hot]] Verdict verifyPlainRequest(const PlainRequest& r, std::string_view token, std::int64_t now) {
  std::int64_t version = 0;
  if (!readInt64(r.v, version) || version != kProtocolVersion) return fail("bad version");
  std::int64_t stamp = 0;
  if (!readInt64(r.ts, stamp)) return fail("bad timestamp");
  // Every character of these texts stands for itself in canonical text, and the payload signs as {}.
  return checkSigned(stamp, now, r.sig, token, [&](std::string& out) {
    using namespace std::string_view_literals;
    out += "{\"cmd\":\""sv;
    out += r.cmd;
    out += "\",\"payload\":{},\"ts\":"sv;
    out += r.ts;
    out += ",\"v\":"sv;
    out += r.v;
    out += '}';
  });
}

[[gnu::hot]] std::optional<PlainRequest> scanPlainRequest(std::string_view line) {
  PlainScanner s(line);
  if (!s.eat('{')) return std::nullopt;
  PlainRequest r;
  unsigned seen = 0;
  for (;;) {
    std::string_view key;
    if (!s.string(key) || !s.eat(':')) return std::nullopt;
    unsigned bit = 0;
    bool ok = false;
    if (key == "v") {
      bit = 1;
      ok = s.integer(r.v);
    } else if (key == "ts") {
      bit = 2;
      ok = s.integer(r.ts);
    } else if (key == "cmd") {
      bit = 4;
      ok = s.string(r.cmd);
    } else if (key == "sig") {
      bit = 8;
      ok = s.string(r.sig);
    } else if (key == "payload") {
      bit = 16;
      ok = s.emptyPayload();
    }
    // An unknown or repeated key is left to the general decoder, which knows which of two values stays.
    if (!ok || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
    if (s.eat('}')) break;
    if (!s.eat(',')) return std::nullopt;
  }
  if ((seen & 15U) != 15U) return std::nullopt;
  return r;
}

}  // namespace protocol
