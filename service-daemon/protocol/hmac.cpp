// libcrypto 3 marks the one-shot SHA-256 functions deprecated in favour of EVP. Through EVP a short request's
// MAC costs three times the hashing itself (provider dispatch, context copies, allocations); the plain
// functions are still part of every libcrypto 3 build, so this file uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "protocol/hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kBlock = SHA256_CBLOCK;  // 64

// The hash states after the key's inner and outer pads: HMAC's first block on either side depends on the key
// alone, so each thread hashes it once and reuses it while the key stays the same (the daemon has one token).
struct KeyedPads {
  std::string key;
  SHA256_CTX inner;
  SHA256_CTX outer;
  bool ready = false;

  KeyedPads() = default;
  KeyedPads(const KeyedPads&) = delete;
  KeyedPads& operator=(const KeyedPads&) = delete;
  // The pads stand in for the key, so neither outlives the thread in freed memory.
  ~KeyedPads() { forget(); }

  void forget() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    ready = false;
  }

  void rekey(std::string_view k) {
    forget();
    unsigned char block[kBlock] = {};
    if (k.size() > kBlock) {
      SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), block);
    } else if (!k.empty()) {
      std::memcpy(block, k.data(), k.size());
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    key.assign(k);
    ready = true;
  }
};

}  // namespace

[[gnu::hot]] void computeSigHex(std::string_view message, std::string_view key, char out[kSigHexDigits]) {
  thread_local KeyedPads pads;
  if (!pads.ready || pads.key != key) pads.rekey(key);
  unsigned char mac[SHA256_DIGEST_LENGTH];
  SHA256_CTX c = pads.inner;
  SHA256_Update(&c, message.data(), message.size());
  SHA256_Final(mac, &c);
  c = pads.outer;
  SHA256_Update(&c, mac, sizeof mac);
  SHA256_Final(mac, &c);
  OPENSSL_cleanse(&c, sizeof c);
  for (std::size_t i = 0; i < sizeof mac; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 0xF];
  }
}

std::string computeSig(std::string_view message, std::string_view key) {
  std::string out(kSigHexDigits, '0');
  computeSigHex(message, key, out.data());
  return out;
}

}  // namespace protocol
