/*
 * Checks computeSig against published HMAC-SHA256 vectors, plus an empty key with an empty
 * message. The keys are shorter than, equal in kind to and longer than the 64-byte block, so the
 * key-hashing path is exercised. The key changes between most cases, which makes the per-thread
 * pads be rebuilt; cases 6 and 7 share a key, so case 7 reuses them.
 */
#include "protocol/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

// Turns each pair of hex digits into one byte, so "0a0b" gives 0x0a 0x0b; a trailing odd digit is
// ignored.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 4231 HMAC-SHA256 vectors (case 5 is omitted: it checks a truncated output).
TEST(ComputeSig, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: short key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6: key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // computeSig takes the message first and the key second.
    EXPECT_EQ(computeSig(c.data, c.key), c.want);
  }
}

}  // namespace
}  // namespace protocol
