// Running code where the system's rules bind it as they bind a user's
// program on an ordinary machine: as an ordinary user (root ignores file
// modes, and tests run as root in CI), on a small disk that fills up (a
// tmpfs of a few pages in a mount namespace of the test's own, so nothing of
// it reaches the machine's mounts), and beside a host elsewhere on the
// network (in a network namespace of the test's own, so nothing of it
// reaches a real network).
//
// Each runs the code on a thread of its own: credentials and namespaces
// belong to a thread, and threads it starts inherit them, so the rest of the
// test process keeps root, the machine's mounts and its network. The code
// may use GoogleTest's assertions (a fatal one returns from the code only).
//
//   const auto user = test::OrdinaryUser();
//   test::GiveTo(dir.Path(), user);
//   std::filesystem::permissions(dir / "meetings", std::filesystem::perms::owner_read | ...);
//   if (auto why = test::RunAs(user, [&] { ... }); !why.empty()) PARLOX_SKIP_OR_FAIL(why);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::test {

struct UserIDs {
  uid_t uid = 65534;
  gid_t gid = 65534;
  // Further groups the user is a member of.
  std::vector<gid_t> groups;
};

// The ids of the user "nobody" (65534 and its group when no such user is known).
UserIDs Nobody();
// The user whom file modes bind: "nobody" when the test runs as root, else
// the user it runs as.
UserIDs OrdinaryUser();

// Gives path and everything below it to the user (links themselves, not
// followed), so that user may reach and change it as its owner.
void GiveTo(const std::filesystem::path& path, UserIDs ids);

// Runs fn on a thread whose only credentials are the user's (no group but
// its own and `groups`, no capability); for the user the test runs as, on a
// thread as it is.
// Gives an empty text, or, when the thread cannot take them (another user's,
// and the test does not run as root), why; fn has not run then.
std::string RunAs(UserIDs ids, const std::function<void()>& fn);

// Runs fn on a thread in a mount namespace of its own whose mounts reach no
// other: fn mounts there what the test needs (a tmpfs, a folder bound at
// another place), and each such mount goes when the thread and the threads
// it started have ended. Gives an empty text, or why the namespace could not
// be made (the test does not run as root, or the system refuses); fn has not
// run then.
std::string WithMountsOfItsOwn(const std::function<void()>& fn);

// A kind of mount a user makes inside a folder of theirs (in a namespace of
// WithMountsOfItsOwn): mount(at, outside) mounts at `at`, an existing
// folder, and gives an empty text or why it could not; `outside` is a
// folder elsewhere, holding files, which a bind mount shows at `at`.
struct MountKind {
  std::string name;
  std::function<std::string(const std::filesystem::path& at, const std::filesystem::path& outside)> mount;
};
// A folder from elsewhere bound there, and a tmpfs holding a few files.
std::vector<MountKind> MountKinds();

// Runs fn on a thread in a mount namespace of its own in which dir (an
// existing directory) is a new, empty tmpfs of `bytes` bytes (rounded up to
// whole pages), mode 0755; the tmpfs and what is on it go when the thread
// and the threads it started have ended. Gives an empty text, or why the
// namespace or the tmpfs could not be made (the test does not run as root,
// or the system refuses); fn has not run then.
std::string OnSmallDisk(const std::filesystem::path& dir, uint64_t bytes, const std::function<void()>& fn);

// Runs fn on a thread in a mount namespace of its own in which dir (an
// existing directory) is a new, empty FAT disk of `bytes` bytes: an image
// made by mkfs.vfat (dosfstools) beside dir, served by fusefat, so files
// there have no Unix modes, owners or hard links and the system refuses to
// change them (fusefat never reports a full disk: it goes round its
// clusters for ever, so a test never fills this one). The disk and its
// image go when fn returns. Gives an empty text, or why the disk could not
// be made (not root, no FUSE, the programs missing); fn has not run then.
// `open_to_all` lets every user reach the disk, whose files then show as
// root's with mode 0777: a user there works on files not its own, of which
// the system tells it nothing of who holds them open (no lease).
std::string OnFatDisk(const std::filesystem::path& dir, uint64_t bytes, const std::function<void()>& fn,
                      bool open_to_all = false);

// Runs fn(fail) on a thread in a mount namespace of its own in which dir (an
// existing directory) is a new, empty disk (ext2 on a loop device) whose
// blocks are kept in a sparse image on a tmpfs of its own: writes are taken
// into the page cache as on any disk, and once fn calls fail() the tmpfs is
// full, so the disk's writing back of new data fails and a flush of it
// (fsync) says so, while writes still seem to work. heal() makes room again.
// The disk, its loop device and its image go when fn returns. Gives an empty
// text, or why the disk could not be made (not root, no loop device,
// mkfs.ext2 missing); fn has not run then.
struct WriteBackFaults {
  std::function<void()> fail, heal;
};
std::string OnDiskThatFailsToWriteBack(const std::filesystem::path& dir,
                                       const std::function<void(const WriteBackFaults&)>& fn);

// Runs fn in a process of its own that is the first of a new PID namespace,
// as `unshare -p -f` starts one: a copy of the test's process made by fork,
// whose children get the ids of that namespace, where GiveNextProcessID
// chooses the id the next one gets. fn shares nothing with the test but the
// files it leaves and the text it gives, which comes back in `got` (a note
// that it ended without one when it did). Gives an empty text, or why the
// namespace could not be made (the test does not run as root, or the system
// refuses); fn has not run then.
std::string InProcessIDsOfItsOwn(const std::function<std::string()>& fn, std::string& got);

// In a namespace of InProcessIDsOfItsOwn, has the next process started there
// get the id `id`, through the namespace's ns_last_pid; gives an empty text,
// or why that could not be done.
std::string GiveNextProcessID(pid_t id);

// The address of the other host that OnAnotherHost makes (a documentation
// address, never a real host's).
inline constexpr std::string_view kOtherHostAddress = "198.51.100.10";

// Runs fn(kOtherHostAddress) on a thread in a network namespace of its own,
// whose one interface, loopback, is up and holds kOtherHostAddress besides
// 127.0.0.1 and ::1: a stand-in made in fn listens on that address as a
// server elsewhere on the network would, and the client under test, called
// in fn, reaches it there. Nothing in fn reaches any host outside the
// namespace, which has no other interface and no route. Threads that fn
// starts share its namespace, and a socket keeps the namespace it was made
// in (threads made before do not), so make the stand-in and call the client
// in fn, and let nothing made there outlive it. Gives an empty text, or,
// when the namespace cannot be made (the test does not run as root, or the
// system refuses), why; fn has not run then.
std::string OnAnotherHost(const std::function<void(const std::string& address)>& fn);

// Writes a file at path that takes the room left on its file system: the
// next write of data there fails for want of space. Gives how many bytes it
// took.
uint64_t FillDisk(const std::filesystem::path& path);

}  // namespace parlox::test
