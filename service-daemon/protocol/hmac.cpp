#include "protocol/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace protocol {

std::string computeSig(std::string_view message, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr unsigned char kNoBytes[1] = {0};
  // libcrypto wants real pointers even for empty input.
  const void* keyBytes = key.empty() ? kNoBytes : static_cast<const void*>(key.data());
  const auto* data = message.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(message.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), data, message.size(), mac, &macLen) ==
      nullptr) {
    // Only an allocation failure inside libcrypto gets here; an empty result matches no signature.
    return {};
  }
  std::string out(2 * macLen, '0');
  for (unsigned int i = 0; i < macLen; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 0xF];
  }
  return out;
}

}  // namespace protocol
