// What the Linux platform builds into the program.
#include "desktop/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace parlox::desktop {
namespace {

// The feed the build was given with -DPARLOX_UPDATE_BASE_URL=<url> (the test
// is given the same value), else the cloud service's own.
TEST(BuildUpdateBaseURL, TheProgramChecksTheFeedItWasBuiltWith) {
#ifdef PARLOX_EXPECTED_UPDATE_BASE_URL
  EXPECT_EQ(BuildUpdateBaseURL(), PARLOX_EXPECTED_UPDATE_BASE_URL);
#else
  EXPECT_EQ(BuildUpdateBaseURL(), std::string(config::kDefaultCloudBaseURL) + "/update");
#endif
}

}  // namespace
}  // namespace parlox::desktop
