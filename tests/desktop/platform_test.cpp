// What the Linux platform builds into the program.
#include "desktop/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace parlox::desktop {
namespace {

TEST(BuildUpdateBaseURL, TheProgramChecksTheCloudServicesReleaseFeed) {
  EXPECT_EQ(BuildUpdateBaseURL(), std::string(config::kDefaultCloudBaseURL) + "/update");
}

}  // namespace
}  // namespace parlox::desktop
