/*
 * Tests of the request and input helpers, checked against the protocol's own code: requestLine
 * output is decoded and passed to verifyRequest, parsePayload runs over accepted and rejected
 * inputs, and readToken reads a temporary file.
 */
#include "ctl/session.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/canonical.h"
#include "protocol/hmac.h"
#include "protocol/verify.h"
#include "tests/support/support.h"

namespace ctl {
namespace {

constexpr std::string_view kKey = "ctl-test-token-0123456789";
constexpr std::int64_t kTs = 1700000000;

TEST(CtlRequest, SignsTheCanonicalFormOfWhatItSends) {
  // Without a payload the daemon signs {} in its place.
  std::string want = "{\"cmd\":\"ping\",\"sig\":\"" +
                     protocol::computeSig(R"({"cmd":"ping","payload":{},"ts":1700000000,"v":2})", kKey) +
                     "\",\"ts\":1700000000,\"v\":2}\n";
  EXPECT_EQ(requestLine("ping", nullptr, kKey, kTs), want);

  // Whatever the payload, the daemon's own verifier accepts the line, and only with the right key.
  const std::string payloads[] = {R"({"mode":"m1","configPath":"/tmp/a.json"})", R"("text")", "1.50", "null",
                                  R"({"s":"a<b\u2028\u0001\"","n":[1E3,-0,{}]})"};
  for (const std::string& json : payloads) {
    SCOPED_TRACE(json);
    auto p = parsePayload(json);
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::string line = requestLine("start", p.value().value, kKey, kTs);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    protocol::Decoded d = protocol::decodeLine(line);
    ASSERT_EQ(d.outcome, protocol::Decoded::Outcome::message) << line;
    // Verified at kTs, the signing time, so the timestamp check passes and only the signature
    // decides.
    EXPECT_TRUE(protocol::verifyRequest(&d.value, kKey, kTs).ok) << line;
    // A different key must fail with exactly "bad signature".
    EXPECT_EQ(protocol::verifyRequest(&d.value, "another-token-0123456789", kTs).reason, "bad signature");
    EXPECT_EQ(protocol::stableStringify(*d.value.find("payload")),
              protocol::stableStringify(*p.value().value));
  }
}

TEST(CtlRequest, PayloadMustBeExactlyOneJsonValue) {
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true}, {" [1, 2]\n", true},     {"false", true}, {"", false},
      {"{", false},         {R"({"a":1} x)", false}, {"1 2", false},  {"1],\"end\":0,\"x\":[1", false},
      {"]", false},         {"'a'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parsePayload(c.json).ok(), c.ok);
  }
}

TEST(CtlToken, TrimsWhiteSpaceLikeTheDaemon) {
  testsupport::TempDir dir;
  // The leading three-byte sequence counts as white space, as the expected value shows, along with
  // the spaces, line feed and tab.
  auto tok = readToken(dir.write("token", "\xE3\x80\x80 0123456789abcdef \n\t"));
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok.value(), "0123456789abcdef");

  std::string missing = dir.file("none");
  auto err = readToken(missing);
  ASSERT_FALSE(err.ok());
  // The error message is the operation, the path, then the system error text.
  EXPECT_EQ(err.error().message(), "open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace ctl
