/*
 * Checks canonicalFloat on whole numbers, plain and exponent forms at their boundaries, the
 * shortest round trip and the non-finite values. Each case is also run through stableStringify of
 * a float Value. A built tree then shows member order by key, a replaced invalid byte, empty
 * containers and the text of a default Value.
 */
#include "protocol/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace protocol {
namespace {

TEST(CanonicalFloat, IntegersAndShortestDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double x;
    const char* want;
  };
  const Case cases[] = {
      {"whole number", 3.0, "3"},
      {"negative zero", -0.0, "0"},
      {"negative whole number", -42.0, "-42"},
      {"smallest 64-bit integer", -9223372036854775808.0, "-9223372036854775808"},
      {"whole number beyond 64 bits", 1e21, "1000000000000000000000"},
      {"half", 0.5, "0.5"},
      {"negative fraction", -2.25, "-2.25"},
      {"exponent -4 stays plain", 0.0001, "0.0001"},
      {"exponent -5 switches", 0.00001, "1e-05"},
      {"exponent 5 stays plain", 123456.5, "123456.5"},
      {"exponent 6 switches", 1234567.5, "1.2345675e+06"},
      {"negative with exponent", -1234567.5, "-1.2345675e+06"},
      {"small with exponent", 2.5e-10, "2.5e-10"},
      {"one digit with exponent", 1.5e-7, "1.5e-07"},
      {"three-digit exponent", 1.5e-300, "1.5e-300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"NaN", std::nan(""), "NaN"},
      {"positive infinity", inf, "+Inf"},
      {"negative infinity", -inf, "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalFloat(c.x), c.want);
    EXPECT_EQ(stableStringify(Value::makeFloat(c.x)), c.want);
  }
}

TEST(CanonicalJson, BuiltValues) {
  Value obj = Value::makeObject();
  // Members are set as "z", then "a", and must come out sorted as "a" before "z".
  obj.set("z", Value::makeFloat(0.5));
  obj.set("a", Value::makeNull());
  Value arr = Value::makeArray();
  arr.items().push_back(Value::makeBool(true));
  // 0xFF begins no UTF-8 sequence and becomes EF BF BD; '<' is copied unescaped.
  arr.items().push_back(Value::makeString("\xFF<"));
  arr.items().push_back(Value::makeArray());
  arr.items().push_back(std::move(obj));
  EXPECT_EQ(stableStringify(arr), "[true,\"\xEF\xBF\xBD<\",[],{\"a\":null,\"z\":0.5}]");
  // A default-constructed Value is null.
  EXPECT_EQ(stableStringify(Value()), "null");
  EXPECT_EQ(stableStringify(Value::makeObject()), "{}");
}

}  // namespace
}  // namespace protocol
