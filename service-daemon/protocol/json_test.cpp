/*
 * Tests the JSON decoder and the Value type. It covers how decodeLine classifies whole inbound
 * lines, with each accepted message checked against its stableStringify text, and how escapes and
 * invalid UTF-8 are handled in keys and values alike. It also checks the kMaxDepth limit exactly
 * at its boundary, the sorted and replacing member storage, and the full life of the deepest
 * allowed value on a small thread stack. Each table row is named through SCOPED_TRACE, so a
 * failure reports which input broke.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "protocol/canonical.h"

namespace protocol {
namespace {

using Outcome = Decoded::Outcome;

// A value nested depth levels deep, alternating objects and arrays: {"a":[{"a":[ ... 1 ... ]}]}.
std::string nested(int depth) {
  // close is built by prepending, so brackets shut in the reverse of their opening order. For
  // depth 2, i=0 gives open "{\"a\":" and close "}", and i=1 gives open "{\"a\":[" and close "]}",
  // so the result is {"a":[1]}. depth counts containers, so nested(kMaxDepth) opens exactly
  // kMaxDepth of them.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "{\"a\":" : "[";
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "1" + close;
}

// Only an object gives a message and a bare null gives absent; every other top-level kind fails.
// Rows such as "null]x" and "{\"a\":1}{\"b\":" show that text after the first value is not
// examined, even when it is broken.
TEST(JsonDecode, LineOutcomes) {
  struct Case {
    const char* name;
    std::string line;
    Outcome want;
    const char* canonical;  // of the message
  };
  const Case cases[] = {
      {"null", "null", Outcome::absent, ""},
      {"null then garbage", "null]x", Outcome::absent, ""},
      {"empty object", "{}", Outcome::message, "{}"},
      {"array", "[1,2]", Outcome::failure, ""},
      {"string", "\"x\"", Outcome::failure, ""},
      {"number", "12", Outcome::failure, ""},
      {"boolean", "true", Outcome::failure, ""},
      {"unterminated object", "{\"a\":1", Outcome::failure, ""},
      {"unterminated string", "{\"a\":\"x", Outcome::failure, ""},
      {"missing colon", "{\"a\" 1}", Outcome::failure, ""},
      {"missing value", "{\"a\":}", Outcome::failure, ""},
      {"trailing comma", "{\"a\":1,}", Outcome::failure, ""},
      {"array trailing comma", "{\"a\":[1,]}", Outcome::failure, ""},
      {"key not a string", "{1:2}", Outcome::failure, ""},
      {"single quotes", "{'a':1}", Outcome::failure, ""},
      {"misspelt literal", "{\"a\":tru}", Outcome::failure, ""},
      {"capitalised literal", "{\"a\":True}", Outcome::failure, ""},
      {"garbage after the object", "{\"a\":1}garbage", Outcome::message, "{\"a\":1}"},
      {"second object ignored", "{\"a\":1} {\"b\":2}", Outcome::message, "{\"a\":1}"},
      {"broken text after the object", "{\"a\":1}{\"b\":", Outcome::message, "{\"a\":1}"},
      {"JSON white space between tokens", "{\t\"a\"\r:\n[ 1 ,2 ] }", Outcome::message, "{\"a\":[1,2]}"},
      {"form feed is not white space", "{\f}", Outcome::failure, ""},
      {"duplicate keys keep the later value", "{\"k\":1,\"j\":0,\"k\":{\"x\":2}}", Outcome::message,
       "{\"j\":0,\"k\":{\"x\":2}}"},
      {"duplicate keys in nested objects", "{\"o\":{\"b\":1,\"b\":2}}", Outcome::message,
       "{\"o\":{\"b\":2}}"},
      {"raw tab inside a string", "{\"a\":\"x\ty\"}", Outcome::failure, ""},
      {"raw line feed inside a string", "{\"a\":\"x\ny\"}", Outcome::failure, ""},
      {"raw NUL inside a string", std::string("{\"a\":\"x\0\"}", 9), Outcome::failure, ""},
      {"raw DEL inside a string", "{\"a\":\"\x7f\"}", Outcome::message, "{\"a\":\"\x7f\"}"},
      {"unknown escape", "{\"a\":\"\\x\"}", Outcome::failure, ""},
      {"short unicode escape", "{\"a\":\"\\u12\"}", Outcome::failure, ""},
      {"bad hex in unicode escape", "{\"a\":\"\\u12g4\"}", Outcome::failure, ""},
      {"numbers as written", "{\"a\":[0,-0,1.50,1E3,2e-7,-12.5E+10]}", Outcome::message,
       "{\"a\":[0,-0,1.50,1E3,2e-7,-12.5E+10]}"},
      {"leading zero", "{\"a\":01}", Outcome::failure, ""},
      {"leading plus", "{\"a\":+1}", Outcome::failure, ""},
      {"bare minus", "{\"a\":-}", Outcome::failure, ""},
      {"dot without digits", "{\"a\":1.}", Outcome::failure, ""},
      {"dot first", "{\"a\":.5}", Outcome::failure, ""},
      {"exponent without digits", "{\"a\":1e+}", Outcome::failure, ""},
      {"hex number", "{\"a\":0x10}", Outcome::failure, ""},
      {"NaN", "{\"a\":NaN}", Outcome::failure, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decodeLine(c.line);
    EXPECT_EQ(d.outcome, c.want);
    // The canonical text is compared only when both sides are message, so a wrong outcome is
    // reported once by the check above and not again as a confusing text mismatch.
    if (d.outcome == Outcome::message && c.want == Outcome::message) {
      EXPECT_EQ(stableStringify(d.value), c.canonical);
    }
  }
}

// Escaped lone or misordered surrogates each yield one replacement sequence. In these rows,
// invalid raw bytes yield one replacement per byte: one for 0xFF, two for the truncated pair, two
// for the overlong pair, three for the encoded surrogate and four for the four-byte sequence. The
// byte that follows is kept.
TEST(JsonDecode, StringsResolveEscapesAndRepairUtf8) {
  struct Case {
    const char* name;
    std::string json;  // a JSON string literal, quotes included
    std::string want;  // its decoded bytes
  };
  const Case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"two-byte escape", R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {"three-byte escape", R"("\u20ac")", "\xE2\x82\xAC"},
      {"surrogate pair is one character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"("\udc00x")", "\xEF\xBF\xBDx"},
      {"high surrogate before a letter escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates then a low", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"low before high", R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw valid UTF-8 kept", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\"",
       "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"raw 0xFF",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"raw truncated sequence",
       "\"\xE2\x82"
       "A\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"raw overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw above U+10FFFF", "\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys go through the same rules as values.
    std::optional<Value> v = decodeValue("{" + c.json + ":" + c.json + "}");
    ASSERT_TRUE(v.has_value());
    // Exactly one member is expected because the object has a single key-value pair.
    ASSERT_EQ(v->members().size(), 1u);
    EXPECT_EQ(v->members()[0].first, c.want);
    EXPECT_EQ(v->members()[0].second.text(), c.want);
  }
}

// Both boundaries are probed: exactly kMaxDepth levels must pass and one more must fail. They are
// probed for alternating object and array nesting through decodeLine, and for plain arrays through
// decodeValue.
TEST(JsonDecode, NestingLimit) {
  EXPECT_EQ(decodeLine(nested(kMaxDepth)).outcome, Outcome::message);
  EXPECT_EQ(decodeLine(nested(kMaxDepth + 1)).outcome, Outcome::failure);
  EXPECT_TRUE(decodeValue(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
  EXPECT_FALSE(decodeValue(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).has_value());
}

// "b" is set first but sorts after "a", and setting "b" again replaces its value without adding a
// member. Lookup is exact and case-sensitive, and find on a non-object yields nullptr.
TEST(JsonValue, MembersSortedAndReplaced) {
  Value v = Value::makeObject();
  v.set("b", Value::makeNumber("1"));
  v.set("a", Value::makeNumber("2"));
  v.set("b", Value::makeString("3"));
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members()[0].first, "a");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->text(), "3");
  EXPECT_EQ(v.find("B"), nullptr);
  EXPECT_EQ(Value::makeString("x").find("x"), nullptr);
}

// Decoding, canonical text, moves and destruction of the deepest value allowed, on a thread whose stack
// would not survive recursion over every level.
TEST(JsonValue, DeepValueOnSmallStack) {
  // Run lives on the main thread and is passed by pointer, so the worker's results survive the
  // thread and can be read after the join.
  struct Run {
    std::string text = nested(kMaxDepth);
    bool decoded = false;
    std::string canonical;
  } run;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    std::optional<Value> v = decodeValue(r->text);
    r->decoded = v.has_value();
    if (v) {
      r->canonical = stableStringify(*v);
      Value other = Value::makeArray();
      other.items().push_back(std::move(*v));
      // The source is owned by the target itself, so the move assignment must take the child out
      // before releasing the target's old contents. The canonical text is then compared again.
      other = std::move(other.items()[0]);  // a value takes over its own child
      // A mismatch after the move is recorded as a suffix on canonical, so the single EXPECT_EQ
      // after the join catches failures in both the decode and the move.
      r->canonical += stableStringify(other) == r->text ? "" : " after the move";
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // pthread_attr_setstacksize rejects sizes below the platform minimum, hence the assertion.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, &attr, body, &run), 0);
  // The join must come before run is read, because the worker writes into it.
  pthread_join(tid, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(run.decoded);
  EXPECT_EQ(run.canonical, run.text);
}

}  // namespace
}  // namespace protocol
