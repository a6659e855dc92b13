#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr std::size_t kSigHexDigits = 64;

// HMAC-SHA256 of message under key, as 64 lower-case hexadecimal digits. Any thread; each thread keeps the
// hashed pads of the last key it saw.
std::string computeSig(std::string_view message, std::string_view key);

// The same digits written to out, without an allocation.
void computeSigHex(std::string_view message, std::string_view key, char out[kSigHexDigits]);

}  // namespace protocol
