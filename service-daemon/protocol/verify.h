#pragma once

#include <cstdint>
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

}  // namespace protocol
