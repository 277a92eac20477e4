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
