// The single-instance guard. A serving copy (window or headless) holds an
// exclusive lock on KIVO/config/instance.lock for its whole life; the kernel
// frees it when the copy ends, crashed or not. A copy on the window path
// (display or not) also listens on the Unix socket KIVO/config/instance.sock:
// a second window launch hands its arguments and working directory to it and
// ends with 0 before opening the databases. The listener admits only peers of
// its own user (SO_PEERCRED) and messages up to 64 KiB.
//
// Any other second serving launch, or a first copy that does not answer
// within 5 s, is reported and ends with 1: two copies must never run one
// queue. One-shot actions take no guard.
//
// A copy that is quitting (its window closed, or it was asked to end) takes
// no launch any more: it marks the lock file "quitting" before it stops
// answering, then removes its socket and answers nobody. A serving launch that
// finds the lock held by such a copy waits for it to end (up to kQuittingWait)
// and then starts as the first copy, once the ended copy's other locks (its
// databases) are free too.
//
// A planned restart (relaunch, update) keeps the guard through the exec. From
// the moment it is decided, launches are still answered but kept for the
// next image, which acts on them as its own (an address the copy before
// handed out would not open there); when the relaunch does not happen, this
// copy acts on them. Once the commands under way have ended
// the lock file is marked "relaunching" before the copy stops answering,
// launches then wait in the socket's queue, and the lock, the socket and the
// launches kept survive the exec, named in KIVO_INSTANCE_GUARD ("<lock
// descriptor>:<socket descriptor>[:<kept launches' memfd>]", -1 for no
// socket). The next image takes them over and removes the mark once it
// answers again; a launch that finds the mark waits for that, up to
// kRelaunchWait. So a launch during a relaunch is always handed to the
// relaunched copy and never becomes a second first copy.
//
// Message: the framed text of second_launch_message.h. The copy answers the
// line "ok" when it takes the launch; the launch confirms with "go" and only
// then is it acted on, and the copy closes the connection once it has. A
// launch that gave up waiting closes its end unconfirmed, so no copy acts on
// it later, whatever it still had queued.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/args.h"
#include "app/lib/second_launch_message.h"
#include "platform/result.h"

namespace kivo_lib {

// True when the program would run with a window: neither headless nor a
// one-shot action.
bool starts_with_window(const Args& args);

inline constexpr std::chrono::seconds kInstanceAnswerWait{5};
// How long a launch waits for a quitting copy to end; it ends within a few
// seconds whatever it was doing.
inline constexpr std::chrono::seconds kQuittingWait{30};
// How long a launch waits for a relaunching copy to answer again: the
// relaunch lets the answers under way go out first (up to 10 s), then the
// next image opens its stores and its bridge.
inline constexpr std::chrono::seconds kRelaunchWait{60};

inline constexpr const char* kInstanceGuardVariable = "KIVO_INSTANCE_GUARD";

// Reads KIVO_INSTANCE_GUARD once and removes it from the environment, so that
// no program started later sees it. Called first thing at start.
void claim_instance_guard_variable();

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts answering second launches on a thread of its own; `handle` runs
  // there, once per launch, before the answer goes back. Without a socket
  // (headless) this only removes a mark the image before left.
  void serve(std::function<void(const SecondLaunch&)> handle);

  // This copy serves without taking launches (its bridge did not start): a
  // "relaunching" mark the image before left goes, so launches are not kept
  // waiting for an answer that never comes.
  void forget_inherited_mark();

  // Peers whose uid differs are refused (tests use another uid).
  void set_expected_uid(uid_t uid) { expected_uid_ = uid; }

  // This copy is about to end: from now on no launch is handed to it, and a
  // launch waits for it to end instead. The lock stays held until the process
  // ends.
  void stop_taking_launches();

  // A relaunch is decided: launches answered from now on are kept for the
  // next image (or for this copy again, when the relaunch does not happen).
  void hold_launches_for_relaunch();
  // A relaunch is about to exec: marks the lock file "relaunching", then
  // stops taking launches (they wait in the socket's queue) once the one
  // being answered has its answer. An error when the copy is quitting.
  kivo::Status pause_for_relaunch();
  // After pause_for_relaunch: names the lock, the socket and the launches
  // kept for the next image; returns the descriptors that must survive the
  // exec.
  kivo::Result<std::vector<int>> hand_over_on_exec();
  // The relaunch did not happen: the variable goes, both descriptors are
  // close-on-exec again, the launches kept are acted on here, and launches
  // are answered again (unless quitting).
  void resume_after_relaunch();

 private:
  friend struct InstanceGuardAccess;
  InstanceGuard() = default;
  void start_answering();
  void accept_loop();
  void answer(int connection);
  // Removes a mark of the image before, under answer_mu_.
  void drop_inherited_mark();
  // Acts on the launches kept (unless quitting) and forgets them, under answer_mu_.
  void handle_held_launches();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::atomic<uid_t> expected_uid_{0};
  // serve, pause, resume and stop, one at a time.
  std::mutex control_mu_;
  // Held from a launch's check of the flags to its answer; the marks are
  // written and the flags set under it, so a launch gets "ok" only from a copy
  // that neither quits nor stopped answering for a relaunch, and finds the
  // mark otherwise.
  std::mutex answer_mu_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> paused_{false};
  bool inherited_mark_ = false;  // the lock file holds the image before's mark
  bool relaunch_mark_ = false;   // the lock file holds this image's "relaunching"
  bool holding_ = false;         // a relaunch is decided: launches are kept
  // Kept for the next image, or handed over by the image before.
  std::vector<SecondLaunch> held_;
  int held_fd_ = -1;  // their memfd, while the exec is prepared
  std::function<void(const SecondLaunch&)> handle_;
  std::thread thread_;
};

namespace guard_testing {
// Runs in stop_taking_launches right before the "quitting" mark is written
// (tests delay the write with it).
void set_before_quitting_mark(std::function<void()> hook);
}  // namespace guard_testing

struct GuardOutcome {
  enum class Kind { First, HandedOver, AlreadyRunning };
  Kind kind = Kind::First;
  std::unique_ptr<InstanceGuard> guard;  // First
  std::string message;                   // AlreadyRunning: what to report
};

// Takes the lock in `config_folder`, and with `listen` opens the socket; when
// another copy holds the lock and `listen` is set, hands `launch` over to it.
GuardOutcome take_instance_guard(const std::filesystem::path& config_folder, bool listen,
                                 const SecondLaunch& launch);

// Hands a launch to the copy listening at `socket_path`; fails when nobody
// answers "ok" within `wait`.
kivo::Status hand_over(const std::filesystem::path& socket_path, const SecondLaunch& launch,
                       std::chrono::milliseconds wait);

// The single-instance line the first copy prints for a second launch.
std::string second_launch_line(const SecondLaunch& launch);

}  // namespace kivo_lib
