/*
 * Tests the error type of base/error.h and the PARLOX_TRY macros. Wrap adds "context: " prefixes,
 * while IsError and SameAs still find the original error and AsError still finds typed payloads.
 * The try macros either yield a Result's value or return its error unchanged from the enclosing
 * function. Number, Check, Doubled and DoubledWrapped are small helpers the Try tests run on, and
 * contexts_built counts how often the wrap context is built.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace parlox::base {
namespace {

const Error kNotFound = Error::Fixed("meeting not found");

struct Kinded {
  std::string kind;
};

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Wrap(Wrap(kNotFound, "get"), "parse meeting abc");
  EXPECT_EQ(wrapped.Message(), "parse meeting abc: get: meeting not found");
  EXPECT_TRUE(IsError(wrapped, kNotFound));
  // IsError compares identity, not text: a new error with the same message does not match.
  EXPECT_FALSE(IsError(Error::New("meeting not found"), kNotFound)) << "same text is not the same error";
  // Wrapf builds its message from a format string, and the wrapped error's identity survives it
  // just as it does with Wrap.
  Error f = Wrapf(kNotFound, "{}: {} (meeting {:?})", kNotFound.Message(), 3, "x");
  EXPECT_TRUE(IsError(f, kNotFound));
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error e = Error::Typed(Kinded{"quota_exceeded"}, "quota used up");
  Error outer = Wrap(e, "summarize");
  ASSERT_NE(AsError<Kinded>(outer), nullptr);
  EXPECT_EQ(AsError<Kinded>(outer)->kind, "quota_exceeded");
  // AsError returns null when no error in the chain carries a payload of the requested type.
  EXPECT_EQ(AsError<int>(outer), nullptr);
}

Result<int> Number(int n) {
  if (n < 0) return Fail(Wrap(kNotFound, fmt::format("number {}", n)));
  return n;
}

Status Check(int n) {
  if (n == 0) return Fail(kNotFound);
  return Ok();
}

// Doubles n after checking it, passing any error up as it is.
Result<int> Doubled(int n) {
  PARLOX_TRY(Check(n));
  // Doubled(0) stops at Check, Doubled(-1) passes Check and fails in Number, and Doubled(21)
  // returns 42.
  return 2 * PARLOX_TRY(Number(n));
}

int contexts_built = 0;
std::string Context(int n) {
  ++contexts_built;
  return fmt::format("double {}", n);
}

// The context argument is evaluated only on failure: n=4 builds none, while n=-2 gives "double -2:
// number -2: meeting not found" and one build.
Result<int> DoubledWrapped(int n) { return 2 * PARLOX_TRY_WRAP(Number(n), Context(n)); }

TEST(Try, GivesTheValueOrPassesTheErrorUpUnchanged) {
  EXPECT_EQ(Doubled(21), 42);

  Result<int> missing = Doubled(0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(kNotFound)) << "the very error, not a copy of its text";

  Result<int> negative = Doubled(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "number -1: meeting not found");
  EXPECT_TRUE(IsError(negative.error(), kNotFound));
}

TEST(Try, WrapAddsContextOnlyOnAnError) {
  contexts_built = 0;
  EXPECT_EQ(DoubledWrapped(4), 8);
  EXPECT_EQ(contexts_built, 0);

  Result<int> negative = DoubledWrapped(-2);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "double -2: number -2: meeting not found");
  EXPECT_TRUE(IsError(negative.error(), kNotFound));
  EXPECT_EQ(contexts_built, 1);
}

Result<std::unique_ptr<int>> Owned(int n) { return std::make_unique<int>(n); }

TEST(Try, MovesATemporaryAndCopiesANamedResult) {
  auto take = []() -> Result<int> {
    // The temporary Result from Owned is moved out, which a move-only unique_ptr requires.
    std::unique_ptr<int> p = PARLOX_TRY(Owned(7));
    return *p;
  };
  EXPECT_EQ(take(), 7);

  Result<std::string> named = std::string("kept");
  auto copy = [&]() -> Result<size_t> {
    // A named Result is copied, so named still holds "kept" afterwards; its 4 bytes twice give 8.
    std::string s = PARLOX_TRY(named);
    // A second use inside the first's argument gets a name of its own.
    return s.size() + PARLOX_TRY(Result<size_t>(PARLOX_TRY(named).size()));
  };
  EXPECT_EQ(copy(), 8u);
  EXPECT_EQ(named, "kept");
}

}  // namespace
}  // namespace parlox::base
