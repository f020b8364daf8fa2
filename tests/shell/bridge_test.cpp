/*
 * Tests the Bridge, a table of named methods that take and return JSON. Add registers a method,
 * Names lists the registered names, and Invoke runs the named method with an argument array.
 * Invoke returns the method's own result or failure, or an error with the kErrUnknownMethod code
 * when no method has that name. The ArgBool, ArgInt, ArgString and ArgObject readers pick one
 * element of an argument array and report a wrong type or a missing element using a 1-based
 * position. The last test calls Invoke from several threads while more methods are being added.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace parlox::shell {
namespace {

TEST(Bridge, DispatchesByNameAndRejectsUnknownMethods) {
  Bridge b;
  b.Add("Echo", [](const base::JSON& args) -> base::Result<base::JSON> { return args; });
  b.Add("Fail", [](const base::JSON&) -> base::Result<base::JSON> { return base::Fail(base::Errorf("it broke")); });
  // "Echo", "Fail" is both the order of adding and alphabetical order, so this check does not tell
  // which order Names keeps.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"Echo", "Fail"}));

  auto echo = b.Invoke("Echo", base::JSON::array({1, "two"}));
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(*echo, base::JSON::array({1, "two"}));
  // A missing argument list reaches the method as an empty one.
  EXPECT_EQ(*b.Invoke("Echo", nullptr), base::JSON::array());

  auto fail = b.Invoke("Fail", base::JSON::array());
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "it broke");

  auto unknown = b.Invoke("Nope", base::JSON::array());
  ASSERT_FALSE(unknown);
  // The code lets a caller tell a missing method apart from a method that failed, and the message
  // names the method that was asked for.
  EXPECT_TRUE(base::IsError(unknown.error(), kErrUnknownMethod));
  EXPECT_EQ(unknown.error().Message(), "unknown bridge method Nope");
}

TEST(Bridge, ArgumentReadersNameTheArgumentAndType) {
  // The last element is 2^64−1. It fits a JSON unsigned number but not int64, so ArgInt must
  // refuse it (the "int beyond int64" case).
  const base::JSON args = base::JSON::parse(R"([true, 3, 4.0, 4.5, "text", {"a": 1}, 18446744073709551615])");
  EXPECT_EQ(*ArgBool(args, 0), true);
  EXPECT_EQ(*ArgInt(args, 1), 3);
  // The whole-valued 4.0 is read as the integer 4, while 4.5 at index 3 is refused.
  EXPECT_EQ(*ArgInt(args, 2), 4);
  EXPECT_EQ(*ArgString(args, 4), "text");
  EXPECT_EQ(*ArgObject(args, 5), base::JSON::parse(R"({"a": 1})"));

  // Each reader is wrapped in a captureless lambda that turns into a plain function pointer
  // returning JSON. This lets readers with different result types share one table.
  struct Case {
    const char* name;
    base::Result<base::JSON> (*read)(const base::JSON&, size_t);
    size_t index;
    const char* message;
  } cases[] = {
      {"bool from int",
       [](const base::JSON& a, size_t i) -> base::Result<base::JSON> {
         auto v = ArgBool(a, i);
         if (!v) return base::Fail(v.error());
         return *v;
       },
       1, "argument 2: want a boolean"},
      {"int from fraction",
       [](const base::JSON& a, size_t i) -> base::Result<base::JSON> {
         auto v = ArgInt(a, i);
         if (!v) return base::Fail(v.error());
         return *v;
       },
       3, "argument 4: want an integer"},
      {"int beyond int64",
       [](const base::JSON& a, size_t i) -> base::Result<base::JSON> {
         auto v = ArgInt(a, i);
         if (!v) return base::Fail(v.error());
         return *v;
       },
       6, "argument 7: want an integer"},
      {"string from bool",
       [](const base::JSON& a, size_t i) -> base::Result<base::JSON> {
         auto v = ArgString(a, i);
         if (!v) return base::Fail(v.error());
         return *v;
       },
       0, "argument 1: want a text"},
      {"missing",
       [](const base::JSON& a, size_t i) -> base::Result<base::JSON> {
         auto v = ArgString(a, i);
         if (!v) return base::Fail(v.error());
         return *v;
       },
       9, "argument 10: missing, want a text"},
      {"object from text", [](const base::JSON& a, size_t i) -> base::Result<base::JSON> { return ArgObject(a, i); }, 4,
       "argument 5: want an object"},
  };
  // Each case is expected to fail. Messages count from 1, so index 9, past the seven elements,
  // becomes "argument 10: missing".
  for (const auto& c : cases) {
    auto got = c.read(args, c.index);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST(Bridge, MethodsAddedWhileOthersAreCalled) {
  Bridge b;
  b.Add("Count", [](const base::JSON& args) -> base::Result<base::JSON> { return args.size(); });
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&b] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(*b.Invoke("Count", base::JSON::array({1, 2})), 2);
    });
  }
  for (int i = 0; i < 50; ++i) {
    b.Add("M" + std::to_string(i), [](const base::JSON&) -> base::Result<base::JSON> { return nullptr; });
  }
  // Clearing the vector joins every jthread, so all 800 calls have finished before the names are
  // counted: Count plus 50 more, 51 in all.
  callers.clear();
  EXPECT_EQ(b.Names().size(), 51u);
}

}  // namespace
}  // namespace parlox::shell
