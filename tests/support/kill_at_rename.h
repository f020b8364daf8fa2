// A process killed right before one of its renames, as a crash or a power
// cut stops a program between two steps. A test program that links
// parlox_test_kill_at_rename has its renames (rename, renameat, renameat2 of
// the C library) pass through here: once armed, each is counted and its
// target noted in a log file, and the one asked for kills the process with
// SIGKILL before it is made. The log is written with one write(2) a rename,
// so it holds every step up to the kill.
//
// A test runs the operation in a child process (RunKilledAtRename, which
// starts the test program itself on a child test), first without a kill to
// learn its steps, then killed before each of them in turn, and looks at what
// the child left as the next start of the program would.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace parlox::test {

// From now on counts this process's renames, appends each one's target to
// the file `log` (a line; one the kill stops is written with "!" in front),
// and kills the process (SIGKILL) right before the `nth`, counted from 1;
// with 0 it only counts.
void KillAtRename(int nth, const std::string& log);
// Counts and kills no more.
void StopKillingAtRename();

// What a child process did: whether it was killed at the rename asked for,
// its exit code when it ended on its own, and the targets of the renames it
// made (the last one, when killed, the one it was killed before).
struct KilledRun {
  bool killed = false;
  int exit_code = -1;
  std::vector<std::string> renames;
  // Why the child could not be run, or died otherwise, with what it printed
  // when it did not end well; empty when it was killed or ended well.
  std::string error;
};

// Runs the test `filter` ("Suite.Name") of this test program in a child
// process whose environment holds `env` besides PARLOX_KILL_AT_RENAME (nth)
// and PARLOX_KILL_AT_RENAME_LOG (a file the child arms KillAtRename with,
// through ArmFromEnvironment), and waits for it to end.
KilledRun RunKilledAtRename(const std::string& filter, int nth, const std::map<std::string, std::string>& env,
                            const std::string& log);

// In a child run by RunKilledAtRename: arms KillAtRename as the parent asked;
// false when the process was not started so (a plain run of the test).
bool ArmFromEnvironment();

}  // namespace parlox::test
