#include "core/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

using tavimo::core::JsonValue;

TEST(JsonValue, ObjectsWriteSortedKeysAndWidenedFloats) {
  JsonValue v;
  v.set("zeta", 1).set("inner", 2);
  v.set("alpha", JsonValue(59.94f));
  v.set("nan", JsonValue(std::nanf("")));
  v.set("Upper", JsonValue(JsonValue::Array{true, nullptr, "é\n"}));
  v.set("big", JsonValue(18446744073709551615ull));
  v.set("neg", JsonValue(-3));
  EXPECT_EQ(v.dump(),
            R"({"Upper":[true,null,"é\n"],"alpha":59.939998626708984,"big":18446744073709551615,"nan":null,"neg":-3,"zeta":{"inner":2}})");
}

TEST(JsonValue, CopiesStayIndependent) {
  JsonValue a(JsonValue::Object{{"x", 1}});
  JsonValue b = a;
  b.set("x", 2);
  EXPECT_EQ(a.dump(), R"({"x":1})");
  EXPECT_EQ(b.dump(), R"({"x":2})");
  EXPECT_FALSE(a == b);
  ASSERT_TRUE(a.find("x"));
  EXPECT_EQ(*a.find("x")->as_i64(), 1);
}
