#include "protocol/verify.h"

#include <openssl/crypto.h>

#include "protocol/canonical.h"
#include "protocol/hmac.h"

namespace protocol {

namespace {

constexpr std::size_t kKeptSigningBytes = 4096;

// Reads number text written as an optional "-" and decimal digits only, within the signed 64-bit range.
bool readInt64(const Value* v, std::int64_t& out) {
  if (v == nullptr || v->kind() != Value::Kind::number) return false;
  std::string_view s = v->text();
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits on the way.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (mag > (kLimit + 1 - digit) / 10) return false;
    mag = mag * 10 + digit;
  }
  if (mag > kLimit + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

bool isString(const Value* v) { return v != nullptr && v->kind() == Value::Kind::string; }

// |a - b| exactly: the difference of two signed 64-bit values always fits in an unsigned one.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  auto ua = static_cast<std::uint64_t>(a);
  auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

Verdict fail(const char* reason) { return Verdict{false, reason}; }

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
  if (distance(now, stamp) > static_cast<std::uint64_t>(kFreshnessSeconds)) return fail("timestamp expired");

  const std::string& got = sig->text();
  if (got.size() != kSigHexDigits) return fail("bad signature");
  // Each thread signs into one buffer it keeps; one grown by an unusually large payload is let go.
  thread_local std::string text;
  text.clear();
  appendSigningString(text, v, ts, cmd, request->find("payload"));
  char want[kSigHexDigits];
  computeSigHex(text, token, want);
  if (text.capacity() > kKeptSigningBytes) std::string().swap(text);
  if (CRYPTO_memcmp(got.data(), want, kSigHexDigits) != 0) return fail("bad signature");
  return Verdict{true, {}};
}

}  // namespace protocol
