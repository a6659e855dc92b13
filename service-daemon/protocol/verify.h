#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace protocol {

inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::int64_t kFreshnessSeconds = 30;

// The text a request's signature covers: the canonical text of {"v","ts","cmd","payload"}; an absent
// (nullptr) or null payload is taken as {}. v, ts and cmd may be nullptr (absent), which canonicalises as
// null.
std::string signingString(const Value* v, const Value* ts, const Value* cmd, const Value* payload);
// Appends the same text to out.
void appendSigningString(std::string& out, const Value* v, const Value* ts, const Value* cmd,
                         const Value* payload);

struct Verdict {
  bool ok = false;
  std::string reason;  // "malformed", "bad version", "bad timestamp", "missing fields", "timestamp expired",
                       // "bad signature"; empty when ok
};

// Checks a decoded request (nullptr for an absent message, a line of JSON null) against the token at time
// now, tests in their fixed order. Keeps no state; the signature comparison takes the same time for every
// signature of the expected length.
Verdict verifyRequest(const Value* request, std::string_view token, std::int64_t now);

// A request line in the shape clients write it: one object whose members are "v", "ts", "cmd" and "sig" and
// perhaps "payload", each once and in any order; v and ts integers, cmd and sig strings of ASCII without
// escapes, payload null or {}. The views point into the line.
struct PlainRequest {
  std::string_view v, ts;     // number text
  std::string_view cmd, sig;  // string contents, without quotes
};

// Reads a line (trimmed, not empty) in that shape without building a Value; nullopt for any other shape, and
// then the general decoder reads the line. A line read here decodes to an object with the same members, and
// its payload means what an absent one does.
std::optional<PlainRequest> scanPlainRequest(std::string_view line);

// verifyRequest for a scanned line: the verdict its decoded object would get.
Verdict verifyPlainRequest(const PlainRequest& r, std::string_view token, std::int64_t now);

}  // namespace protocol
