/*
 * Fuzz target over arbitrary bytes that checks properties instead of outputs. A value from
 * decodeValue must canonicalize stably and hold only valid UTF-8 strings that both string writers
 * read back. decodeLine's outcome must match decodeValue's. For request objects the plain reader
 * and verifier must agree with the general ones. Any failed property calls check, which aborts so
 * the fuzzer records a crash. checkPlain runs before checkVerify on the same value, and both may
 * replace its "sig".
 */
#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "protocol/canonical.h"
#include "protocol/hmac.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/verify.h"
#include "util/utf8.h"

namespace fuzz {

namespace {

using protocol::Value;

constexpr std::string_view kKey = "fuzz-token-0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks bytes that start no valid sequence; otherwise the whole sequence is
    // skipped.
    std::size_t n = util::decodeUtf8(s, i).len;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A decoded string is valid UTF-8, and both string writers produce text that decodes back to it.
void checkString(const std::string& s) {
  check(validUtf8(s), "decoded string is not valid UTF-8");
  std::string out;
  protocol::encodeString(out, s);
  // A line feed would split a protocol line, so encoded strings must never hold one.
  check(out.find('\n') == std::string::npos, "outgoing string holds a line feed");
  // Both encodeString and jsQuote output must decode back to the original string.
  for (const std::string& quoted : {out, protocol::jsQuote(s)}) {
    std::optional<Value> back = protocol::decodeValue(quoted);
    check(back && back->kind() == Value::Kind::string && back->text() == s,
          "quoted string does not read back");
  }
}

void checkAllStrings(const Value& root) {
  // Visits nested values with an explicit stack instead of recursion.
  std::vector<const Value*> work{&root};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (v->kind() == Value::Kind::string) checkString(v->text());
    for (const Value& e : v->items()) work.push_back(&e);
    for (const auto& [key, m] : v->members()) {
      // Member keys go through the same string checks as values.
      checkString(key);
      work.push_back(&m);
    }
  }
}

void checkCanonical(const Value& v) {
  std::string canon = protocol::stableStringify(v);
  check(canon.find('\n') == std::string::npos, "canonical text holds a line feed");
  check(validUtf8(canon), "canonical text is not valid UTF-8");
  std::optional<Value> again = protocol::decodeValue(canon);
  check(again.has_value(), "canonical text does not decode");
  // Canonical form must be a fixed point: decoding it and writing it again gives the same text.
  check(protocol::stableStringify(*again) == canon, "canonical text changes when decoded again");
}

void checkVerify(Value& request) {
  protocol::Verdict first = protocol::verifyRequest(&request, kKey, kNow);
  static const std::string_view reasons[] = {"bad version", "bad timestamp", "missing fields",
                                             "timestamp expired", "bad signature"};
  // Success must carry an empty reason, and failure one of the five listed reasons.
  bool known = first.ok
                   ? first.reason.empty()
                   : std::find(std::begin(reasons), std::end(reasons), first.reason) != std::end(reasons);
  check(known, "verification gave an unknown reason");
  // Only a bad signature can be cured by re-signing; version, timestamp and field failures stop
  // here.
  if (!first.ok && first.reason != "bad signature") return;
  // Signed properly, the same request must pass.
  std::string signing = protocol::signingString(request.find("v"), request.find("ts"), request.find("cmd"),
                                                request.find("payload"));
  request.set("sig", Value::makeString(protocol::computeSig(signing, kKey)));
  check(protocol::verifyRequest(&request, kKey, kNow).ok, "a correctly signed request fails");
}

bool sameText(const Value* v, Value::Kind kind, std::string_view text) {
  return v != nullptr && v->kind() == kind && v->text() == text;
}

// A line the plain reader takes decodes to an object with just the members it found, and the plain path
// gives the general path's verdict, signed as the line came and signed properly at its own time.
void checkPlain(std::string_view in, Value& request) {
  std::optional<protocol::PlainRequest> plain = protocol::scanPlainRequest(in);
  if (!plain) return;
  check(request.kind() == Value::Kind::object, "plain line does not decode to an object");
  // Each member the plain reader found must match the decoded member in kind and text.
  check(sameText(request.find("v"), Value::Kind::number, plain->v) &&
            sameText(request.find("ts"), Value::Kind::number, plain->ts) &&
            sameText(request.find("cmd"), Value::Kind::string, plain->cmd) &&
            sameText(request.find("sig"), Value::Kind::string, plain->sig),
        "plain reader found other member values");
  const Value* payload = request.find("payload");
  check(payload == nullptr || payload->kind() == Value::Kind::null ||
            (payload->kind() == Value::Kind::object && payload->members().empty()),
        "plain reader took a payload with content");
  // Five members with a payload, four without, so any extra member means the plain reader should
  // have refused the line.
  check(request.members().size() == (payload != nullptr ? 5U : 4U), "plain reader skipped a member");

  auto sameVerdict = [](const protocol::Verdict& a, const protocol::Verdict& b) {
    return a.ok == b.ok && a.reason == b.reason;
  };
  check(sameVerdict(protocol::verifyPlainRequest(*plain, kKey, kNow),
                    protocol::verifyRequest(&request, kKey, kNow)),
        "plain verdict differs");
  std::int64_t at = kNow;
  // If ts does not parse, at keeps kNow; otherwise checking at the request's own time keeps the
  // timestamp within the window.
  std::from_chars(plain->ts.data(), plain->ts.data() + plain->ts.size(), at);
  std::string sig = protocol::computeSig(
      protocol::signingString(request.find("v"), request.find("ts"), request.find("cmd"), payload), kKey);
  plain->sig = sig;
  request.set("sig", Value::makeString(sig));
  check(sameVerdict(protocol::verifyPlainRequest(*plain, kKey, at),
                    protocol::verifyRequest(&request, kKey, at)),
        "plain verdict differs when signed");
}

}  // namespace

int decodeVerify(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<Value> v = protocol::decodeValue(in);
  if (v) {
    checkCanonical(*v);
    checkAllStrings(*v);
  }

  protocol::Decoded d = protocol::decodeLine(in);
  using Outcome = protocol::Decoded::Outcome;
  // Mapping: no value gives failure, an object gives message, null gives absent, and any other
  // kind gives failure.
  Outcome want = !v                                 ? Outcome::failure
                 : v->kind() == Value::Kind::object ? Outcome::message
                 : v->kind() == Value::Kind::null   ? Outcome::absent
                                                    : Outcome::failure;
  check(d.outcome == want, "line outcome differs from the decoded value");
  // The plain reader may accept only lines that decode to a request object.
  check(d.outcome == Outcome::message || !protocol::scanPlainRequest(in),
        "plain reader took a line that is no request object");
  if (d.outcome == Outcome::absent) {
    // With no message, the verifier must report "malformed".
    check(protocol::verifyRequest(nullptr, kKey, kNow).reason == "malformed",
          "absent message is not malformed");
  } else if (d.outcome == Outcome::message) {
    checkPlain(in, d.value);
    checkVerify(d.value);
  }
  // Always 0; a broken property aborts before this point.
  return 0;
}

}  // namespace fuzz

#ifdef SVCD_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Entry point used when built for libFuzzer.
  return fuzz::decodeVerify(data, size);
}
#endif
