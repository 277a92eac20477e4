#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

using namespace ostrel;

namespace {
struct StatusDetail {
  int status;
};
}  // namespace

TEST(ErrorTest, WrapKeepsMessageAndDetails) {
  Error inner = Error::withDetail("api error (401)", StatusDetail{401});
  Error outer = Error::wrap("signature verify", Error::wrap("fetch", inner));
  EXPECT_EQ(outer.message(), "signature verify: fetch: api error (401)");
  ASSERT_NE(outer.find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.find<StatusDetail>()->status, 401);
  EXPECT_EQ(outer.cause()->cause()->message(), "api error (401)");
  EXPECT_EQ(Error("plain").find<StatusDetail>(), nullptr);
  EXPECT_TRUE(isCancellation(Error::wrap("pairing", cancelledError())));
  EXPECT_FALSE(isCancellation(inner));
}

TEST(JsonTest, KeysInAnyCaseExactMatchWins) {
  Json j = Json::parse(R"({"PairingCode":"ABC","pairingcode":"exact?","DeviceID":"d1"})");
  EXPECT_EQ(jsonString(j, "pairingcode"), "exact?");
  EXPECT_EQ(jsonString(j, "deviceId"), "d1");
  EXPECT_EQ(jsonString(j, "missing"), "");
}

TEST(JsonTest, WrongTypesReadAsEmpty) {
  Json j = Json::parse(R"({"n":"12","s":5,"b":"true","whole":3.0,"frac":2.5,"o":[1],"a":{},"nul":null})");
  EXPECT_EQ(jsonInt(j, "n"), 0);
  EXPECT_EQ(jsonString(j, "s"), "");
  EXPECT_FALSE(jsonBool(j, "b"));
  EXPECT_FALSE(jsonOptBool(j, "b"));
  EXPECT_EQ(jsonInt(j, "whole"), 3);
  EXPECT_EQ(jsonInt(j, "frac"), 0);
  EXPECT_TRUE(jsonObject(j, "o").empty());
  EXPECT_TRUE(jsonObject(j, "o").is_object());
  EXPECT_TRUE(jsonArray(j, "a").is_array());
  EXPECT_EQ(jsonString(j, "nul"), "");
  EXPECT_EQ(jsonString(Json::array(), "x"), "");
}

TEST(JsonTest, FirstValueOnlyAndEmptyIsError) {
  auto a = parseFirstJson("  {\"a\":1}\n{\"b\":2} trailing");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["a"], 1);
  EXPECT_FALSE(a->contains("b"));
  EXPECT_FALSE(parseFirstJson(""));
  EXPECT_FALSE(parseFirstJson(" \n "));
  EXPECT_FALSE(parseFirstJson("{\"a\":"));
  auto n = parseFirstJson("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is_null());
}

TEST(JsonTest, NestingIsLimitedSoCopiesCannotExhaustTheStack) {
  auto nested = [](int levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  // At the limit it decodes and copies; one level more is refused.
  auto ok = parseFirstJson(nested(kMaxJsonDepth, "1"));
  ASSERT_TRUE(ok) << ok.error().message();
  Json copy = *ok;
  EXPECT_EQ(copy.dump().size(), static_cast<size_t>(2 * kMaxJsonDepth + 1));
  auto deep = parseFirstJson(nested(kMaxJsonDepth + 1, "1"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nested deeper than"), std::string::npos) << deep.error().message();
  // A hostile reply far deeper than any stack: refused, not crashed.
  EXPECT_FALSE(parseFirstJson("{\"configJson\":" + nested(200000, "")));

  // Brackets inside strings, and anything after the first value, do not count.
  const std::string brackets(kMaxJsonDepth * 2, '[');
  auto inString = parseFirstJson("{\"text\":\"" + brackets + "\\\"" + brackets + "\"}");
  ASSERT_TRUE(inString);
  EXPECT_EQ((*inString)["text"].get<std::string>().size(), brackets.size() * 2 + 1);
  EXPECT_TRUE(parseFirstJson("{\"a\":1} " + brackets));
  EXPECT_TRUE(parseFirstJson("7 " + brackets));
}

// Every value costs a node many times its text: a few megabytes of "1," would
// become hundreds of megabytes, so a document holds a bounded number of them.
TEST(JsonTest, ValueCountIsLimitedSoTinyValuesCannotExhaustMemory) {
  auto array = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  auto ok = parseFirstJson("{\"items\":" + array(kMaxJsonValues - 10) + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["items"].size(), kMaxJsonValues - 10);
  auto many = parseFirstJson("{\"items\":" + array(kMaxJsonValues + 10) + "}");
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().message().find("more than 250000 values"), std::string::npos) << many.error().message();
  // Commas and colons inside strings are text, not values.
  std::string text(kMaxJsonValues * 2, ',');
  EXPECT_TRUE(parseFirstJson("{\"text\":\"" + text + ":\"}"));
}
