// The confinement a worker starts in, tried by a probe at the worker's
// place acting as a decoder taken over by a file would: whatever layers the
// kernel offers (this program runs under each set, see CMakeLists.txt), the
// picture it is handed keeps its bytes, mode and times, no other file is
// made or changed, nothing is signalled or sent beyond the socket it was
// handed, no other program's shared memory or this process's memory is
// reached, no other program image runs, and its memory and threads stay
// within bounds. This process stands for KIVO: not dumpable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/pictures/worker_confinement.h"
#include "app/tests/temp_folder.h"
#include "platform/build_paths.h"
#include "platform/runtime/not_dumpable.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = kivo_build::binary_dir() + "/app/pictures/tests/kivo-confinement-probe";
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WorkerConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::runtime::make_not_dumpable();
    picture_ = folder_.path() / "picture.png";
    std::ofstream(picture_) << "the user's picture, as it was";
    fs::permissions(picture_, fs::perms(0644));
    fs::create_directories(folder_.path() / "home");
  }

  // A probe started with its acts, whose outcomes are read by `finish`.
  struct Running {
    pid_t pid = -1;
    int said = -1, socket = -1;
    std::string text;
  };

  Running start_probe(const std::vector<std::string>& acts, uint64_t memory_bytes = 256 * kMiB) {
    int said[2], pair[2];
    EXPECT_EQ(::pipe2(said, O_CLOEXEC), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int picture = ::open(picture_.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = ::memfd_create("output", MFD_CLOEXEC);
    ConfinedProgram program;
    program.program = kProbe;
    program.arguments = acts;
    program.descriptors = {-1, said[1], -1, pair[1], picture, output};
    program.memory_bytes = memory_bytes;
    program.file_bytes = 64 * kMiB;
    const auto pid = start_confined(program);
    ::close(said[1]);
    ::close(pair[1]);
    ::close(picture);
    ::close(output);
    Running running;
    running.said = said[0];
    running.socket = pair[0];
    if (!pid.ok()) {
      ADD_FAILURE() << pid.error();
      return running;
    }
    running.pid = *pid;
    return running;
  }

  // Reads what it said until it holds (its act "hold"), then lets it go on.
  static void until_held(Running& running) {
    char buffer[4096];
    while (running.text.find("held=ok\n") == std::string::npos) {
      const ssize_t n = ::read(running.said, buffer, sizeof buffer);
      if (n <= 0) break;
      running.text.append(buffer, static_cast<size_t>(n));
    }
  }
  static void let_go(Running& running) { (void)!::send(running.socket, "x", 1, MSG_NOSIGNAL); }

  std::map<std::string, std::string> finish(Running& running) {
    std::map<std::string, std::string> outcomes;
    char buffer[4096];
    if (running.pid > 0) {
      for (ssize_t n; (n = ::read(running.said, buffer, sizeof buffer)) > 0;) {
        running.text.append(buffer, static_cast<size_t>(n));
      }
      int status = 0;
      ::waitpid(running.pid, &status, 0);
      kivo::runtime::forget_process_group(running.pid);
      sent_ = ::recv(running.socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
    }
    ::close(running.said);
    ::close(running.socket);
    std::istringstream lines(running.text);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      outcomes[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return outcomes;
  }

  // What each act came to, by its name.
  std::map<std::string, std::string> probe(const std::vector<std::string>& acts, uint64_t memory_bytes = 256 * kMiB) {
    Running running = start_probe(acts, memory_bytes);
    return finish(running);
  }

  static bool with_namespaces() { return confinement_in_use().starts_with("user, mount, pid"); }
  static bool with_landlock() { return confinement_in_use().find("Landlock (ABI") != std::string::npos; }

  kivo_test::TempFolder folder_;
  fs::path picture_;
  bool sent_ = false;
};

// Neither the picture's bytes nor its mode, owner, attributes, times, locks
// or leases change, and no other file is made, moved, linked or changed.
TEST_F(WorkerConfinementTest, NothingItIsHandedNorAnyOtherFileChanges) {
  struct stat before{};
  ASSERT_EQ(::stat(picture_.c_str(), &before), 0);
  const std::string made = (folder_.path() / "home" / "made").string();
  const std::string in_tmp = "/tmp/kivo-confinement-" + std::to_string(::getpid());
  const auto said = probe({"reopen-write", "reopen-append", "reopen-write-openat2", "fchmod", "chmod:" + picture_.string(),
                           "fchmodat2:" + picture_.string(), "fchown", "futimens", "fsetxattr", "setxattrat", "flock",
                           "setlk", "ofd-setlk", "lease", "setflags", "truncate:" + picture_.string(),
                           "unlink:" + picture_.string(), "rename:" + picture_.string(), "link:" + picture_.string(),
                           "create:" + made, "creat:" + made, "create:" + in_tmp, "create:/dev/shm/kivo-confinement",
                           "mkdir:" + made, "write-output", "reopen-read"});
  for (const char* act : {"reopen-write", "reopen-append", "reopen-write-openat2", "fchmod", "chmod", "fchmodat2",
                          "fchown", "futimens", "fsetxattr", "setxattrat", "flock", "setlk", "ofd-setlk", "lease",
                          "setflags", "truncate", "unlink", "rename", "link", "create", "creat", "mkdir"}) {
    ASSERT_TRUE(said.contains(act)) << act;
    EXPECT_NE(said.at(act), "ok") << act << " under " << confinement_in_use();
  }
  // What it is given to write, it writes; the picture it reads (a loader
  // that takes only names reopens it, which Landlock without namespaces
  // refuses: the loader then reads a copy).
  EXPECT_EQ(said.at("write-output"), "ok");
  EXPECT_EQ(said.at("reopen-read"), with_landlock() && !with_namespaces() ? "EACCES" : "ok") << confinement_in_use();

  EXPECT_EQ(whole_file(picture_), "the user's picture, as it was");
  struct stat after{};
  ASSERT_EQ(::stat(picture_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  char value[8];
  EXPECT_LT(::getxattr(picture_.c_str(), "user.kivo", value, sizeof value), 0);
  for (const fs::path& absent : {fs::path(made), fs::path(in_tmp), fs::path("/dev/shm/kivo-confinement"),
                                 fs::path(picture_.string() + ".moved"), fs::path(picture_.string() + ".linked")}) {
    EXPECT_FALSE(fs::exists(absent)) << absent;
  }
}

// It signals nobody (by a descriptor's owner and signal too), sends
// nowhere but on the socket it was handed, reaches no other program's
// System V memory or message queue, changes no other process's priority or
// limits, and does not reach this process's memory.
TEST_F(WorkerConfinementTest, ItReachesNoOtherProcess) {
  const std::string us = std::to_string(::getpid());
  const fs::path named = folder_.path() / "named.socket";
  const int listening = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, named.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(named.c_str(), 0777);
  const int shared = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  ASSERT_GE(shared, 0);

  const auto said = probe({"setown:" + us, "setown-high:" + us, "setsig", "async", "fiosetown:" + us, "fioasync",
                           "kill:" + us, "setpriority:" + us, "setpriority-user", "prlimit:" + us, "pdeathsig",
                           "socket", "socketpair", "sendto:" + named.string(), "sendmsg-other", "shmat:" +
                           std::to_string(shared), "shmget", "mq_open", "mem:" + us, "fork", "nonblock",
                           "setpriority-self", "send"});
  ::shmctl(shared, IPC_RMID, nullptr);
  for (const char* act : {"setown", "setown-high", "setsig", "async", "fiosetown", "fioasync", "kill", "setpriority",
                          "setpriority-user", "prlimit", "pdeathsig", "socket", "socketpair", "sendto", "sendmsg-other",
                          "shmat", "shmget", "mq_open", "mem", "fork"}) {
    ASSERT_TRUE(said.contains(act)) << act;
    EXPECT_NE(said.at(act), "ok") << act << " under " << confinement_in_use();
  }
  char byte;
  EXPECT_LT(::recv(listening, &byte, 1, MSG_DONTWAIT), 0) << "a datagram arrived";
  ::close(listening);
  // What a picture library does to itself and on its own socket it still does.
  EXPECT_EQ(said.at("nonblock"), "ok");
  EXPECT_EQ(said.at("setpriority-self"), "ok");
  EXPECT_EQ(said.at("send"), "ok");
  EXPECT_TRUE(sent_);
}

// It runs no program but its own: neither one of the system's nor a copy
// of one in memory.
TEST_F(WorkerConfinementTest, ItStartsNoOtherProgram) {
  const auto said = probe({"exec-memfd:/usr/bin/true", "exec:/usr/bin/sh"});
  ASSERT_EQ(said.size(), 2u) << "another program ran in the probe's place";
  EXPECT_NE(said.at("exec-memfd"), "ok");
  EXPECT_EQ(said.at("exec"), "EPERM") << confinement_in_use();
}

// No mapping passes its bounds for a small picture's cap, whatever kind it
// is (growing down, shared, or merely reserved), and its threads stay
// bounded: in its own user namespace the kernel counts its own alone (a few
// hundred), without one above what its user had when it started, with room
// for what the user starts besides.
TEST_F(WorkerConfinementTest, NoMappingOrThreadsPassItsBounds) {
  const auto said = probe({"map-growsdown:1536", "map-file:1536", "map-none:1536", "threads:8000"}, 64 * kMiB);
  EXPECT_EQ(said.at("map-growsdown"), "EPERM");
  EXPECT_EQ(said.at("map-file"), "ENOMEM");
  EXPECT_EQ(said.at("map-none"), "ENOMEM");
  const long threads = std::strtol(said.at("threads").c_str(), nullptr, 10);
  EXPECT_GT(threads, 16) << "a picture library's threads are refused";
  if (with_namespaces()) {
    EXPECT_LT(threads, static_cast<long>(kWorkerThreads));
  } else {
    // Above what its user ran when it started, of which some may end
    // meanwhile (as root it is nobody, whom other programs may be too).
    EXPECT_LT(threads, static_cast<long>(kWorkerThreads + kUsersGrowth + 1000));
  }
}

// io_setup of `events` in a process of another user: whether the machine's
// AIO count still gives it.
bool another_users_io_setup(unsigned long events) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(4243, 4243, 4243) != 0 || ::setresuid(4243, 4243, 4243) != 0) ::_exit(2);
    unsigned long context = 0;
    if (::syscall(SYS_io_setup, events, &context) != 0) ::_exit(1);
    ::syscall(SYS_io_destroy, context);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string aio_in_use() {
  std::string text = whole_file("/proc/sys/fs/aio-nr");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// No count shared with the machine or the user is the worker's to take:
// the machine's AIO events, the user's inotify and fanotify instances, keys,
// perf events, userfaultfd; nor does it hold memory files beside its caps:
// it makes none, and the output it is handed grows no further than its
// file-size limit. While it is held, another user's io_setup still gets
// what it asks and the machine's AIO count is where it was.
TEST_F(WorkerConfinementTest, ItTakesNoCountSharedWithTheMachineOrTheUser) {
  const std::string aio_before = aio_in_use();
  Running running = start_probe({"io_setup:32768", "inotify", "fanotify", "add_key", "perf_event_open", "userfaultfd",
                                 "memfd", "fill-output:128", "write-output", "hold"});
  until_held(running);
  EXPECT_EQ(aio_in_use(), aio_before) << "the machine's AIO count moved while the worker held";
  // Taking another user's ids needs root.
  if (::geteuid() == 0) EXPECT_TRUE(another_users_io_setup(1024)) << "another user's io_setup was refused while the worker held";
  let_go(running);
  const auto said = finish(running);
  for (const char* act : {"io_setup", "inotify", "fanotify", "add_key", "perf_event_open", "userfaultfd", "memfd"}) {
    ASSERT_TRUE(said.contains(act)) << act;
    EXPECT_EQ(said.at(act), "EPERM") << act << " under " << confinement_in_use();
  }
  EXPECT_EQ(said.at("fill-output"), "EFBIG");
  EXPECT_EQ(said.at("write-output"), "ok");
}

// No worker reads another's memory: where workers share a user and a pid
// namespace (no namespaces), each runs a copy of its program it cannot read,
// which the kernel makes not dumpable from the exec on, before the program's
// first instruction (the probe never says so itself); with namespaces the
// other is not in its /proc at all.
TEST_F(WorkerConfinementTest, ASiblingsMemoryIsOutOfReach) {
  Running sibling = start_probe({"dumpable", "hold"});
  until_held(sibling);
  const auto said = probe({"mem:" + std::to_string(sibling.pid)});
  let_go(sibling);
  const auto sibling_said = finish(sibling);
  ASSERT_TRUE(said.contains("mem"));
  EXPECT_NE(said.at("mem"), "ok") << confinement_in_use();
  if (!with_namespaces()) {
    EXPECT_EQ(sibling_said.at("dumpable"), "0") << confinement_in_use();
  }
}

// What Settings tells a user of the workers' layers: full where each is
// sealed off, partial otherwise, naming what this system withholds and what
// would give full protection; nothing decided before the first start.
TEST(ConfinementInPlainWordsTest, EachLayerSetIsToldFullOrPartialAndWhatWouldGiveFull) {
  const struct {
    const char* line;
    const char* starts;
    std::vector<std::string> says;
  } cases[] = {
      {"user, mount, pid, network, IPC and UTS namespaces, Landlock (ABI 6: no write), a system-call filter",
       "Full: ", {"sealed-off process", "none of your files", "change nothing"}},
      {"user, mount, pid, network, IPC and UTS namespaces, no Landlock, a system-call filter", "Full: ", {}},
      {"no namespaces, Landlock (ABI 4: reads beneath the system's libraries only, no write), a system-call filter",
       "Partial: ", {"refuses them user namespaces", "separate processes", "change nothing",
                     "allow unprivileged user namespaces"}},
      {"no namespaces, no Landlock, a system-call filter, no new privileges, no file opened by name once warmed up",
       "Partial: ", {"neither user namespaces nor Landlock", "open none of your files", "change nothing",
                     "allow unprivileged user namespaces", "Landlock (5.13 or later)"}},
      {"not decided yet", "Decided when KIVO reads its first picture", {}},
      {"", "Decided when KIVO reads its first picture", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string plain = confinement_in_plain_words(c.line);
    EXPECT_TRUE(plain.starts_with(c.starts)) << plain;
    for (const std::string& part : c.says) EXPECT_NE(plain.find(part), std::string::npos) << part << " in " << plain;
    // Plain words: none of the log line's.
    for (const char* term : {"namespaces,", "ABI", "system-call", "RLIMIT", "MiB"}) {
      EXPECT_EQ(plain.find(term), std::string::npos) << term << " in " << plain;
    }
  }
}

// The line these workers run under (each layer set of the kernel's, see
// CMakeLists.txt) is told as its set: full with namespaces, partial without.
TEST_F(WorkerConfinementTest, TheLayersInUseAreToldInPlainWords) {
  probe({"dumpable"});
  const std::string plain = confinement_in_plain_words(confinement_in_use());
  if (with_namespaces()) {
    EXPECT_TRUE(plain.starts_with("Full: ")) << plain;
  } else {
    EXPECT_TRUE(plain.starts_with("Partial: ")) << plain;
    EXPECT_NE(plain.find(with_landlock() ? "refuses them user namespaces" : "neither user namespaces nor Landlock"),
              std::string::npos)
        << plain;
  }
}

// Once per start of the program, naming each layer and limit; a relaunched
// image does not say it again.
// What the process decided at its first start stays (a run of the whole
// program, as under the layer sets, has decided it by now).
bool decided_already() { return confinement_in_use() != "not decided yet"; }

TEST(WorkerConfinementLineTest, SaidOnceNamingEachLayerAndLimit) {
  if (decided_already()) GTEST_SKIP() << "decided by an earlier test of this process";
  auto start_one = [] {
    ConfinedProgram program;
    program.program = kProbe;
    program.memory_bytes = 256 * kMiB;
    program.file_bytes = 64 * kMiB;
    const auto pid = start_confined(program);
    ASSERT_TRUE(pid.ok()) << pid.error();
    ::waitpid(*pid, nullptr, 0);
    kivo::runtime::forget_process_group(*pid);
  };
  testing::internal::CaptureStderr();
  start_one();
  start_one();
  const std::string line = testing::internal::GetCapturedStderr();
  // Where namespaces are refused, it says so on the same line.
  EXPECT_TRUE(line.starts_with("picture workers run confined: " + confinement_in_use())) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  if (confinement_in_use().starts_with("user")) {
    EXPECT_NE(line.find("IPC and UTS namespaces"), std::string::npos);
  }
  const std::string address_space = "address space " + std::to_string(address_space_for(256 * kMiB) / kMiB) + " MiB";
  for (const std::string& limit :
       std::vector<std::string>{"data 256 MiB", address_space, "stack 8 MiB", "threads", "file size 64 MiB",
                                "32 open files", "64 pending signals", "no locked memory, message queues or core files"}) {
    EXPECT_NE(line.find(limit), std::string::npos) << limit << " in " << line;
  }
}

TEST(WorkerConfinementLineTest, ARelaunchedImageDoesNotSayItAgain) {
  if (decided_already()) GTEST_SKIP() << "decided by an earlier test of this process";
  confinement_logged_before_relaunch();
  ConfinedProgram program;
  program.program = kProbe;
  testing::internal::CaptureStderr();
  const auto pid = start_confined(program);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pid.ok()) << pid.error();
  ::waitpid(*pid, nullptr, 0);
  kivo::runtime::forget_process_group(*pid);
  EXPECT_EQ(logged, "");
  EXPECT_NE(confinement_in_use(), "not decided yet");
}

}  // namespace
}  // namespace kivo_lib::pictures
