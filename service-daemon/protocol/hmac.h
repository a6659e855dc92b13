#pragma once

#include <string>
#include <string_view>

namespace protocol {

// HMAC-SHA256 of message under key, as 64 lower-case hexadecimal digits. Keeps no state; any thread.
std::string computeSig(std::string_view message, std::string_view key);

}  // namespace protocol
