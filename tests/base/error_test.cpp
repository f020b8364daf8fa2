#include "base/error.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(IsError(Error::New("meeting not found"), kNotFound)) << "same text is not the same error";
  Error f = Wrapf(kNotFound, "{}: {} (meeting {:?})", kNotFound.Message(), 3, "x");
  EXPECT_TRUE(IsError(f, kNotFound));
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error e = Error::Typed(Kinded{"quota_exceeded"}, "quota used up");
  Error outer = Wrap(e, "summarize");
  ASSERT_NE(AsError<Kinded>(outer), nullptr);
  EXPECT_EQ(AsError<Kinded>(outer)->kind, "quota_exceeded");
  EXPECT_EQ(AsError<int>(outer), nullptr);
}

}  // namespace
}  // namespace parlox::base
