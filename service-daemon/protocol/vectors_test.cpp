// The published protocol vectors (docs/protocol-vectors.json) hold for this code: signing strings,
// signatures and verdicts of request lines, canonical texts, string escapes and outgoing lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "protocol/canonical.h"
#include "protocol/hmac.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/verify.h"

namespace protocol {
namespace {

// Gives empty text when the file cannot be opened, which makes the decoding in vectors() fail; the
// path is built from SVCD_SOURCE_DIR.
std::string readVectorsFile() {
  std::string path = std::string(SVCD_SOURCE_DIR) + "/docs/protocol-vectors.json";
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Decoded once, on first use, and shared by every test. A file that is absent or not JSON leaves a
// default Value, which FileHasEverySection reports by asserting that the document is an object.
const Value& vectors() {
  static const Value doc = [] {
    std::optional<Value> v = decodeValue(readVectorsFile());
    return v ? std::move(*v) : Value();
  }();
  return doc;
}

// An absent section gives the static empty list, so a test looping over it checks nothing;
// FileHasEverySection is the test that catches that.
const std::vector<Value>& section(std::string_view name) {
  static const std::vector<Value> none;
  const Value* s = vectors().find(name);
  return s != nullptr ? s->items() : none;
}

// The member's text, or an empty string when the member is absent.
std::string field(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f != nullptr ? f->text() : std::string();
}

// std::stoll throws when the text does not start with a number, and that exception fails the
// running test.
std::int64_t number(const Value& v) { return std::stoll(v.text()); }

// Reads two hex digits per byte, e.g. "41ff" gives the bytes 0x41 and 0xff; a final unpaired digit
// is not read.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// An outgoing message from its JSON description: numbers are 64-bit integers, objects nested messages.
Msg toMsg(const Value& obj) {
  Msg m;
  for (const auto& [key, v] : obj.members()) {
    switch (v.kind()) {
      case Value::Kind::null:
        m.set(key, nullptr);
        break;
      case Value::Kind::boolean:
        m.set(key, v.boolean());
        break;
      case Value::Kind::number:
        m.set(key, number(v));
        break;
      case Value::Kind::string:
        m.set(key, v.text());
        break;
      case Value::Kind::object:
        m.set(key, toMsg(v));
        break;
      // Any other kind has no outgoing form; the test is marked failed while the rest of the
      // message is still built.
      default:
        ADD_FAILURE() << "no outgoing form for member " << key;
    }
  }
  return m;
}

TEST(ProtocolVectors, FileHasEverySection) {
  ASSERT_EQ(vectors().kind(), Value::Kind::object) << "docs/protocol-vectors.json is missing or not JSON";
  for (const char* name : {"requests", "canonical", "strings", "encoding"}) {
    EXPECT_FALSE(section(name).empty()) << name;
  }
}

TEST(ProtocolVectors, RequestsVerifyAsPublished) {
  // The top-level key signs every case, and the top-level now is the clock for any case that does
  // not carry its own now.
  const std::string key = field(vectors(), "key");
  const std::int64_t now = number(*vectors().find("now"));
  int plainLines = 0;
  for (const Value& c : section("requests")) {
    SCOPED_TRACE(field(c, "name"));
    Decoded d = decodeLine(field(c, "line"));
    // Every request line must at least decode. A message gives an object to check; any other
    // outcome is checked as an absent request, which verifyRequest answers with malformed.
    ASSERT_NE(d.outcome, Decoded::Outcome::failure);
    const Value* req = d.outcome == Decoded::Outcome::message ? &d.value : nullptr;
    const Value* at = c.find("now");
    Verdict got = verifyRequest(req, key, at != nullptr ? number(*at) : now);
    std::string want = field(c, "result");
    // The verdict text is the reason on failure and "ok" on success, and the ok flag must agree
    // with it.
    EXPECT_EQ(got.ok ? "ok" : got.reason, want);
    EXPECT_EQ(got.ok, want == "ok");
    // A line the plain reader takes must come to the same verdict there.
    const std::string line = field(c, "line");  // the reader's views point into it
    if (std::optional<PlainRequest> plain = scanPlainRequest(line)) {
      ++plainLines;
      Verdict fast = verifyPlainRequest(*plain, key, at != nullptr ? number(*at) : now);
      EXPECT_EQ(fast.ok ? "ok" : fast.reason, want);
    }
    // Only cases that carry a signing text check the signing string built from the decoded members
    // and the signature computed over it with the key.
    if (c.find("signing") != nullptr) {
      ASSERT_NE(req, nullptr);
      std::string signing =
          signingString(req->find("v"), req->find("ts"), req->find("cmd"), req->find("payload"));
      EXPECT_EQ(signing, field(c, "signing"));
      EXPECT_EQ(computeSig(signing, key), field(c, "sig"));
    }
  }
  // Most of the vectors (every verdict from bad version on) have the plain shape.
  EXPECT_GE(plainLines, 25);
}

TEST(ProtocolVectors, CanonicalTexts) {
  // Each input must decode and print back in exactly the published canonical form.
  for (const Value& c : section("canonical")) {
    SCOPED_TRACE(field(c, "name"));
    std::optional<Value> v = decodeValue(field(c, "input"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(stableStringify(*v), field(c, "canonical"));
  }
}

TEST(ProtocolVectors, StringEscapes) {
  for (const Value& c : section("strings")) {
    SCOPED_TRACE(field(c, "name"));
    // The same bytes go through three encoders: the outgoing line escape, then jsQuote and
    // stableStringify, which must both give the canonical form.
    std::string bytes = fromHex(field(c, "hex"));
    std::string out;
    encodeString(out, bytes);
    EXPECT_EQ(out, field(c, "outgoing"));
    EXPECT_EQ(jsQuote(bytes), field(c, "canonical"));
    EXPECT_EQ(stableStringify(Value::makeString(bytes)), field(c, "canonical"));
  }
}

TEST(ProtocolVectors, OutgoingLines) {
  for (const Value& c : section("encoding")) {
    SCOPED_TRACE(field(c, "name"));
    const Value* m = c.find("message");
    ASSERT_NE(m, nullptr);
    // encode ends each line with a newline, which the published lines leave out.
    EXPECT_EQ(encode(toMsg(*m)), field(c, "line") + "\n");
  }
}

}  // namespace
}  // namespace protocol
