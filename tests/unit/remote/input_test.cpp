#include "remote/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::remote {
namespace {

TEST(RemoteInputMessage, DecodesEveryKeyAndKeepsDefaultsForMissingOnes) {
  auto full = parseRemoteInput(
      R"({"type":"pointer","action":"down","x":0.25,"y":1,"button":2,"deltaY":-120.5,"code":"KeyA","key":"a",)"
      R"("altKey":true,"ctrlKey":true,"metaKey":true,"shiftKey":true,"extra":[1,2]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (RemoteInput{"pointer", "down", 0.25, 1.0, 2, -120.5, "KeyA", "a", true, true, true, true}));

  struct Case {
    const char* name;
    const char* text;
    RemoteInput want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"a key", R"({"type":"key","action":"up","code":"Enter","key":"Enter","shiftKey":false})",
       {.type = "key", .action = "up", .code = "Enter", .key = "Enter"}},
      {"keys in any letter case", R"({"TYPE":"wheel","DeltaY":3.5})", {.type = "wheel", .deltaY = 3.5}},
      {"null keeps the default", R"({"type":null,"x":null,"button":null,"altKey":null})", {}},
      {"a whole button written with a point", R"({"button":1.0})", {.button = 1}},
      {"white space around the object", " \n{\"type\":\"wheel\"}\t ", {.type = "wheel"}},
  };
  for (const auto& c : cases) {
    auto got = parseRemoteInput(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(RemoteInputMessage, MessagesThatDoNotDecodeAreRefusedWithoutBeingQuoted) {
  // Exactly the longest message still decodes; one byte more does not.
  std::string longest = R"({"type":"key","key":")";
  longest += std::string(kMaxRemoteInputMessage - longest.size() - 2, 'k') + "\"}";
  ASSERT_EQ(longest.size(), 4096u);
  auto got = parseRemoteInput(longest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->key.size(), 4096u - 23);

  const std::string tooLong = R"({"type":"key","key":")" + std::string(4096 - 21 - 2 + 1, 'k') + "\"}";
  ASSERT_EQ(tooLong.size(), 4097u);

  const std::vector<std::string> refused = {
      tooLong,
      "",
      "secret-password",
      R"({"type":"key","key":"secret-password")",  // cut short
      R"({"type":"key","key":"secret-password"} {})",  // something after it
      R"(["key","secret-password"])",
      R"("secret-password")",
      "42",
      R"({"type":7})",
      R"({"action":true})",
      R"({"x":"0.5"})",
      R"({"y":[0.5]})",
      R"({"button":1.5})",
      R"({"button":"left"})",
      R"({"button":4294967296})",
      R"({"button":-2147483649})",
      R"({"button":1e300})",
      R"({"deltaY":"down"})",
      R"({"type":"key","code":{"secret-password":1}})",
      R"({"type":"key","key":1})",
      R"({"shiftKey":1})",
      R"({"altKey":"true"})",
      R"({"ctrlKey":0})",
      R"({"metaKey":[]})",
  };
  for (const auto& text : refused) {
    auto r = parseRemoteInput(text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("kkkk"), std::string::npos) << r.error().message();
  }

  // The largest and smallest buttons that fit are still whole numbers.
  EXPECT_EQ(parseRemoteInput(R"({"button":2147483647})").value_or(RemoteInput{}).button, 2147483647);
  EXPECT_EQ(parseRemoteInput(R"({"button":-2147483648})").value_or(RemoteInput{}).button, -2147483647 - 1);
}

// Records which of its functions was called, and answers with its error.
class RecordingInputSink : public RemoteInputSink {
public:
  Result<void> pointer(const RemoteInput& in) override { return record("pointer", in); }
  Result<void> wheel(const RemoteInput& in) override { return record("wheel", in); }
  Result<void> key(const RemoteInput& in) override { return record("key", in); }

  std::vector<std::string> calls;
  std::string failWith;

private:
  Result<void> record(const char* kind, const RemoteInput& in) {
    calls.push_back(std::string(kind) + ":" + in.action);
    if (!failWith.empty()) return fail(failWith);
    return {};
  }
};

TEST(RemoteInputDispatch, EachTypeGoesToItsOwnFunctionAndOthersAreUnsupported) {
  RecordingInputSink sink;
  for (const char* type : {"pointer", "wheel", "key"}) {
    RemoteInput in{.type = type, .action = "down"};
    EXPECT_TRUE(dispatchRemoteInput(in, sink)) << type;
  }
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"pointer:down", "wheel:down", "key:down"}));

  sink.failWith = "unsupported mouse button";
  auto failed = dispatchRemoteInput(RemoteInput{.type = "pointer", .action = "up"}, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unsupported mouse button");

  sink.calls.clear();
  for (const char* type : {"", "Pointer", "KEY", "touch", "wheel "}) {
    auto r = dispatchRemoteInput(RemoteInput{.type = type}, sink);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().message(), "unsupported remote input") << type;
  }
  EXPECT_TRUE(sink.calls.empty());
}

}  // namespace
}  // namespace ostrel::remote
