// What a start that failed on its application directory tells the user: the
// folder Parlox uses, in plain words what is wrong with it (a file in its
// place, no permission, another user's folder, a read-only or full disk) and
// what the user can do about it. The system's own words stay beside it as
// the detail.
#pragma once

#include <string>

#include "base/error.h"

namespace parlox::shell {

// Payload of a start-up error met on the application directory: the
// directory, as the start resolved it.
struct HomeFailure {
  std::string home;
};

// `err` (its text unchanged) marked as met on the application directory `home`.
base::Error AtHome(const std::string& home, base::Error err);

struct StartFailureText {
  // What the user is told: the error's own text where it is not one of the
  // application directory's known failures.
  std::string message;
  // The system's words behind the message; empty when the message is them.
  std::string detail;
};

// Looks at the application directory an error of AtHome names (as the user
// running the program) to say what is wrong with it.
StartFailureText DescribeStartFailure(const base::Error& err);

}  // namespace parlox::shell
