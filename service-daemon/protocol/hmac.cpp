#include "protocol/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <memory>

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr unsigned char kNoBytes[1] = {0};  // libcrypto wants real pointers even for empty input

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// A request's MAC costs less than fetching the algorithm and making a context, so each thread keeps one
// HMAC-SHA256 context and only re-keys it. Null when libcrypto could not provide one.
EVP_MAC_CTX* threadContext() {
  // Shared by all threads (libcrypto reference-counts it) and kept for the life of the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c != nullptr && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

// The key's HMAC pads are hashed once per thread and reused while the key stays the same (the daemon has one
// token), which saves two of the four SHA-256 blocks of a short request and the key setup.
bool macWithContext(EVP_MAC_CTX* ctx, std::string_view key, const unsigned char* data, std::size_t dataLen,
                    unsigned char* out, std::size_t& outLen) {
  thread_local std::string keyedWith;
  thread_local bool keyed = false;
  bool sameKey = keyed && keyedWith == key;
  const auto* keyBytes = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (sameKey ? EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1
              : EVP_MAC_init(ctx, keyBytes, key.size(), nullptr) != 1) {
    keyed = false;
    return false;
  }
  if (!sameKey) {
    keyedWith.assign(key);
    keyed = true;
  }
  return EVP_MAC_update(ctx, data, dataLen) == 1 && EVP_MAC_final(ctx, out, &outLen, EVP_MAX_MD_SIZE) == 1;
}

}  // namespace

std::string computeSig(std::string_view message, std::string_view key) {
  const auto* keyBytes = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
  const auto* data = message.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(message.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  EVP_MAC_CTX* ctx = threadContext();
  if (ctx == nullptr || !macWithContext(ctx, key, data, message.size(), mac, macLen)) {
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), data, message.size(), mac, &len) ==
        nullptr) {
      // Only an allocation failure inside libcrypto gets here; an empty result matches no signature.
      return {};
    }
    macLen = len;
  }
  std::string out(2 * macLen, '0');
  for (std::size_t i = 0; i < macLen; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 0xF];
  }
  return out;
}

}  // namespace protocol
