// The plain reader is a shortcut past the general decoder for the request lines clients usually send. It must
// never take a line the decoder would read differently: whatever it takes decodes to an object with exactly
// the members it found, and gets the same verdict.
#include "protocol/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/hmac.h"
#include "protocol/json.h"

namespace protocol {
namespace {

// A fixed key and clock keep signedLine and the checks in agreement; kNow is also the value put in
// for $T, so every line is fresh.
constexpr std::string_view kToken = "plain-reader-token";
constexpr std::int64_t kNow = 1700000000;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // replaced again; e.g. "$T,$T" becomes two copies of the time.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The line with $T as the current time and $S as the signature the general path expects for it (64 zeros
// when the line does not decode to an object).
std::string signedLine(const std::string& pattern) {
  // The time goes in first so that the signature covers it. The placeholder signature only lets
  // the line decode: the signing string leaves sig out, so the signature computed from that
  // decoded object is the one the final line needs.
  std::string line = replaceAll(pattern, "$T", std::to_string(kNow));
  Decoded d = decodeLine(replaceAll(line, "$S", std::string(kSigHexDigits, '0')));
  std::string sig(kSigHexDigits, '0');
  // Only a decoded object has members to sign; a line that does not decode keeps the placeholder
  // signature.
  if (d.outcome == Decoded::Outcome::message) {
    const Value& r = d.value;
    sig = computeSig(signingString(r.find("v"), r.find("ts"), r.find("cmd"), r.find("payload")), kToken);
  }
  return replaceAll(line, "$S", sig);
}

// Gives a visible marker for an absent member, so a missing field shows up in the failure message.
std::string text(const Value* v) { return v != nullptr ? v->text() : "<absent>"; }

TEST(PlainRequest, TakesOnlyLinesTheDecoderReadsAlike) {
  struct Case {
    const char* name;
    std::string pattern;
    // Whether scanPlainRequest must take the line.
    bool plain;
  };
  // The taken cases cover spacing, key order, a null or empty payload and text after the object,
  // which the decoder must also read as a message. The refused ones are shapes the general decoder
  // may read differently: unknown or repeated keys, escapes, non-ASCII or control bytes in
  // strings, a v that is not a plain integer, payloads with content, and broken objects.
  const Case cases[] = {
      {"as clients write it", R"({"v":2,"ts":$T,"cmd":"ping","sig":"$S"})", true},
      {"spaced and reordered", " {\t\"sig\" : \"$S\" ,\r\n\"cmd\":\"status\" , \"ts\" :$T,\"v\" : 2 } ",
       true},
      {"payload null", R"({"v":2,"ts":$T,"cmd":"stop","payload":null,"sig":"$S"})", true},
      {"payload empty", R"({"payload":{ },"v":2,"ts":$T,"cmd":"stop","sig":"$S"})", true},
      {"text after the object", R"({"v":2,"ts":$T,"cmd":"ping","sig":"$S"} trailing {not json)", true},
      {"empty and punctuated command", R"({"v":2,"ts":$T,"cmd":" <&>'/~","sig":"$S"})", true},
      {"unknown key", R"({"v":2,"ts":$T,"cmd":"ping","id":1,"sig":"$S"})", false},
      {"repeated key", R"({"v":2,"ts":$T,"cmd":"stop","cmd":"ping","sig":"$S"})", false},
      {"escape in a value", R"({"v":2,"ts":$T,"cmd":"p\u0069ng","sig":"$S"})", false},
      {"escape in a key", R"({"\u0076":2,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"non-ASCII command", "{\"v\":2,\"ts\":$T,\"cmd\":\"p\xC3\xAFng\",\"sig\":\"$S\"}", false},
      {"invalid UTF-8 command", "{\"v\":2,\"ts\":$T,\"cmd\":\"p\xFFng\",\"sig\":\"$S\"}", false},
      {"raw tab in a string", "{\"v\":2,\"ts\":$T,\"cmd\":\"pi\tng\",\"sig\":\"$S\"}", false},
      {"v with a fraction", R"({"v":2.0,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"v with an exponent", R"({"v":2e0,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"v as a string", R"({"v":"2","ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"v null", R"({"v":null,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"v with a leading zero", R"({"v":02,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"v a lone minus", R"({"v":-,"ts":$T,"cmd":"ping","sig":"$S"})", false},
      {"payload with members", R"({"v":2,"ts":$T,"cmd":"start","payload":{"mode":"m"},"sig":"$S"})", false},
      {"payload a string", R"({"v":2,"ts":$T,"cmd":"ping","payload":"abc","sig":"$S"})", false},
      {"payload an array", R"({"v":2,"ts":$T,"cmd":"ping","payload":[],"sig":"$S"})", false},
      {"payload nullx", R"({"v":2,"ts":$T,"cmd":"ping","payload":nullx,"sig":"$S"})", false},
      {"sig missing", R"({"v":2,"ts":$T,"cmd":"ping"})", false},
      {"cmd missing", R"({"v":2,"ts":$T,"sig":"$S"})", false},
      {"trailing comma", R"({"v":2,"ts":$T,"cmd":"ping","sig":"$S",})", false},
      {"not closed", R"({"v":2,"ts":$T,"cmd":"ping","sig":"$S")", false},
      {"string not closed", R"({"v":2,"ts":$T,"cmd":"ping","sig":"$S)", false},
      {"empty object", "{}", false},
      {"null line", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = signedLine(c.pattern);
    std::optional<PlainRequest> plain = scanPlainRequest(line);
    // The line is printed on failure so that the substituted time and signature can be seen.
    ASSERT_EQ(plain.has_value(), c.plain) << line;
    if (!plain) continue;
    // For a taken line, the general decoder must produce an object whose v, ts, cmd and sig texts
    // equal the scanner's views.
    Decoded d = decodeLine(line);
    ASSERT_EQ(d.outcome, Decoded::Outcome::message);
    EXPECT_EQ(text(d.value.find("v")), plain->v);
    EXPECT_EQ(text(d.value.find("ts")), plain->ts);
    EXPECT_EQ(text(d.value.find("cmd")), plain->cmd);
    EXPECT_EQ(text(d.value.find("sig")), plain->sig);
    // The payload may only be absent, null or an empty object. The member count, 5 with a payload
    // and 4 without, rules out any member the scanner did not report.
    const Value* payload = d.value.find("payload");
    EXPECT_TRUE(payload == nullptr || payload->kind() == Value::Kind::null ||
                (payload->kind() == Value::Kind::object && payload->members().empty()));
    EXPECT_EQ(d.value.members().size(), payload != nullptr ? 5U : 4U);

    // Both paths accept the signature computed on the general path. A different token must fail
    // the plain path at the signature, not at an earlier check.
    EXPECT_TRUE(verifyRequest(&d.value, kToken, kNow).ok);
    EXPECT_TRUE(verifyPlainRequest(*plain, kToken, kNow).ok);
    EXPECT_EQ(verifyPlainRequest(*plain, "another-token", kNow).reason, "bad signature");
  }
}

}  // namespace
}  // namespace protocol
