// The single-instance guard in one process: the lock, the hand-over, and the
// peers and messages the listener refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/lib/single_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo_lib;
using namespace std::chrono_literals;

class Guard : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(config_); }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for `count` hand-overs.
  std::vector<SecondLaunch> wait_for(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return received_.size() >= count; });
    return received_;
  }
  void serve(InstanceGuard& guard) {
    guard.serve([this](const SecondLaunch& launch) {
      std::lock_guard lock(mu_);
      received_.push_back(launch);
      changed_.notify_all();
    });
  }

  fs::path dir_ = fs::temp_directory_path() / ("guard_" + std::to_string(::getpid()));
  fs::path config_ = dir_ / "config";
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> received_;
};

TEST_F(Guard, SecondWindowLaunchIsHandedOver) {
  auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  ASSERT_TRUE(first.guard);
  EXPECT_EQ(fs::status(config_ / "instance.sock").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  serve(*first.guard);

  const SecondLaunch second{{"/usr/bin/kivo", "kivo://model/org/name", "--x=\"q\""}, "/home/u/work"};
  auto handed = take_instance_guard(config_, true, second);
  EXPECT_EQ(handed.kind, GuardOutcome::Kind::HandedOver);
  const auto got = wait_for(1);
  EXPECT_EQ(got[0].arguments, second.arguments);
  EXPECT_EQ(got[0].working_directory, "/home/u/work");
  EXPECT_EQ(second_launch_line(got[0]),
            R"(a new app instance was opened with ["/usr/bin/kivo", "kivo://model/org/name", "--x=\"q\""] and the deep link event was already triggered)");

  // A second headless copy is never handed over: it is refused.
  auto headless = take_instance_guard(config_, false, second);
  EXPECT_EQ(headless.kind, GuardOutcome::Kind::AlreadyRunning);
  EXPECT_NE(headless.message.find("already running"), std::string::npos);
}

TEST_F(Guard, TheLockIsFreeAgainOnceTheFirstCopyEnds) {
  {
    auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
    ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  }
  // The socket file of an ended copy is no obstacle either.
  auto next = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  EXPECT_EQ(next.kind, GuardOutcome::Kind::First);
}

// A copy that quits takes no launch: a window launch and a headless one wait
// for it to end and then start as the first copy, which takes launches again.
TEST_F(Guard, ALaunchWaitsForAQuittingCopyAndThenStartsAsTheFirst) {
  for (const bool window : {true, false}) {
    SCOPED_TRACE(window ? "a window launch" : "a headless launch");
    auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
    ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
    serve(*first.guard);
    first.guard->stop_taking_launches();
    EXPECT_FALSE(fs::exists(config_ / "instance.sock"));

    auto next = std::async(std::launch::async,
                           [&] { return take_instance_guard(config_, window, {{"/kivo", "kivo://model/a/b"}, "/"}); });
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "the launch did not wait";
    first.guard.reset();
    auto taken = next.get();
    ASSERT_EQ(taken.kind, GuardOutcome::Kind::First) << taken.message;
    {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(received_.empty()) << "a launch was handed to the quitting copy";
    }
    if (window) {
      serve(*taken.guard);
      EXPECT_EQ(take_instance_guard(config_, true, {{"/kivo"}, "/"}).kind, GuardOutcome::Kind::HandedOver);
      EXPECT_EQ(wait_for(1).size(), 1u);
      std::lock_guard lock(mu_);
      received_.clear();
    } else {
      EXPECT_EQ(take_instance_guard(config_, false, {{"/kivo"}, "/"}).kind, GuardOutcome::Kind::AlreadyRunning);
    }
  }
}

// A launch that reaches the copy as it begins quitting, before its
// "quitting" mark is written (the write delayed here), is neither answered by
// the quitting copy nor refused: it waits for the copy to end and starts as
// the first copy, which serves.
TEST_F(Guard, ALaunchReachingACopyAsItBeginsQuittingIsNotRefused) {
  auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  serve(*first.guard);
  std::future<GuardOutcome> next;
  guard_testing::set_before_quitting_mark([&] {
    next = std::async(std::launch::async,
                      [&] { return take_instance_guard(config_, true, {{"/kivo", "kivo://model/a/b"}, "/"}); });
    EXPECT_EQ(next.wait_for(500ms), std::future_status::timeout) << "the launch did not wait";
  });
  first.guard->stop_taking_launches();
  guard_testing::set_before_quitting_mark(nullptr);
  ASSERT_TRUE(next.valid());
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "the launch did not wait for the copy to end";
  first.guard.reset();
  auto taken = next.get();
  ASSERT_EQ(taken.kind, GuardOutcome::Kind::First) << taken.message;
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(received_.empty()) << "a launch was handed to the quitting copy";
  }
  serve(*taken.guard);
  EXPECT_EQ(take_instance_guard(config_, true, {{"/kivo"}, "/"}).kind, GuardOutcome::Kind::HandedOver);
  EXPECT_EQ(wait_for(1).size(), 1u);
}

// Connects to the guard's socket, as a launch does.
int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A launch that waited in the socket's queue while the copy relaunched and
// then gave up (closed its end without confirming) is read by the copy that
// answers next and passed over; the launch queued after it is acted on.
TEST_F(Guard, ALaunchThatGaveUpInTheQueueIsNotActedOn) {
  auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  serve(*first.guard);
  ASSERT_TRUE(first.guard->pause_for_relaunch().ok());
  const int gave_up = connect_to(config_ / "instance.sock");
  ASSERT_GE(gave_up, 0);
  const std::string framed = framed_second_launch({{"/kivo", "kivo://model/gave/up"}, "/"});
  ASSERT_EQ(::write(gave_up, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  ::close(gave_up);
  auto waiting = std::async(std::launch::async, [&] {
    return take_instance_guard(config_, true, {{"/kivo", "kivo://model/came/later"}, "/"});
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the launch did not wait";
  first.guard->resume_after_relaunch();
  EXPECT_EQ(waiting.get().kind, GuardOutcome::Kind::HandedOver);
  // Answered in the queue's order: the first was passed over by now.
  const auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].arguments, (std::vector<std::string>{"/kivo", "kivo://model/came/later"}));
}

// Once a relaunch is decided, launches are answered at once but acted on
// only when the relaunch does not happen (here), before those that waited in
// the queue meanwhile; no more than kMostHeldLaunches are taken, and one
// more is told nothing and never acted on.
TEST_F(Guard, LaunchesTakenWhileARelaunchIsDecidedAreKeptForItsOutcome) {
  auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  serve(*first.guard);
  first.guard->hold_launches_for_relaunch();
  for (size_t i = 0; i < kMostHeldLaunches; ++i) {
    const auto kept = take_instance_guard(config_, true, {{"/kivo", "kivo://model/kept/" + std::to_string(i)}, "/"});
    ASSERT_EQ(kept.kind, GuardOutcome::Kind::HandedOver) << i << ": " << kept.message;
  }
  const auto one_more = take_instance_guard(config_, true, {{"/kivo", "kivo://model/one/more"}, "/"});
  EXPECT_EQ(one_more.kind, GuardOutcome::Kind::AlreadyRunning);
  EXPECT_NE(one_more.message.find("the running copy did not answer"), std::string::npos) << one_more.message;
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(received_.empty()) << "a launch was acted on before the relaunch's outcome";
  }
  ASSERT_TRUE(first.guard->pause_for_relaunch().ok());
  auto waiting = std::async(std::launch::async, [&] {
    return take_instance_guard(config_, true, {{"/kivo", "kivo://model/waited"}, "/"});
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the launch did not wait";
  first.guard->resume_after_relaunch();
  EXPECT_EQ(waiting.get().kind, GuardOutcome::Kind::HandedOver);
  const auto got = wait_for(kMostHeldLaunches + 1);
  ASSERT_EQ(got.size(), kMostHeldLaunches + 1);
  for (size_t i = 0; i < kMostHeldLaunches; ++i) {
    EXPECT_EQ(got[i].arguments[1], "kivo://model/kept/" + std::to_string(i));
  }
  EXPECT_EQ(got.back().arguments[1], "kivo://model/waited");
}

// A copy of a version that acted on a launch before answering "ok" and then
// closed without waiting for a confirmation (the running copy when an update
// has just replaced the program file): the launch is handed over once, and
// never sent again.
TEST_F(Guard, ACopyThatAnswersWithoutWaitingForTheConfirmationTakesTheLaunchOnce) {
  const int lock = ::open((config_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (config_ / "instance.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread earlier_version([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      unsigned char size[4];
      std::string body;
      if (::recv(connection, size, 4, MSG_WAITALL) == 4) {
        body.resize(size[0] | (size[1] << 8) | (size[2] << 16) | (static_cast<size_t>(size[3]) << 24));
        if (::recv(connection, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
          ++taken;
          (void)!::send(connection, "ok\n", 3, MSG_NOSIGNAL);
        }
      }
      ::close(connection);
    }
  });
  const auto outcome = take_instance_guard(config_, true, {{"/kivo", "kivo://model/a/b"}, "/"});
  done = true;
  earlier_version.join();
  ::close(listener);
  ::close(lock);
  EXPECT_EQ(outcome.kind, GuardOutcome::Kind::HandedOver) << outcome.message;
  EXPECT_EQ(taken, 1);
}

// The launches a relaunch keeps go through the exec as their framed texts:
// they read back whole, and bytes that are cut, too long or too many read as nothing.
TEST(HeldLaunches, ReadBackWholeOrNotAtAll) {
  const std::vector<SecondLaunch> kept = {{{"/kivo", "kivo://model/a/b"}, "/home/u"}, {{}, ""}};
  const std::string text = held_launches_text(kept);
  const auto back = read_held_launches(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].arguments, kept[0].arguments);
  EXPECT_EQ((*back)[0].working_directory, "/home/u");
  EXPECT_TRUE((*back)[1].arguments.empty());
  EXPECT_TRUE(read_held_launches("").value().empty());

  std::string claims_too_much = text;
  claims_too_much[2] = 0x01;  // the first frame claims 64 KiB more than it has
  const std::vector<SecondLaunch> one_too_many(kMostHeldLaunches + 1, kept[0]);
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"cut in a frame", text.substr(0, text.size() - 1)},
      {"cut in a length", text + std::string("\x05\x00", 2)},
      {"a frame longer than the bytes", claims_too_much},
      {"a frame longer than a message may be",
       framed_second_launch({{std::string(kMaxInstanceMessage, 'a')}, "/"})},
      {"a frame that is no launch", std::string("\x02\x00\x00\x00[]", 6)},
      {"more than are kept", held_launches_text(one_too_many)},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_held_launches(c.bytes).has_value()) << c.what;
}

TEST_F(Guard, AnotherUsersPeerAndOversizedMessagesGetNoAnswer) {
  auto first = take_instance_guard(config_, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  // This process stands in for another user: the listener expects a uid it is not.
  first.guard->set_expected_uid(::getuid() + 1);
  serve(*first.guard);
  auto refused = hand_over(config_ / "instance.sock", {{"/kivo", "kivo://model/a/b"}, "/"}, 5s);
  EXPECT_FALSE(refused.ok());

  first.guard->set_expected_uid(::getuid());
  auto too_long = hand_over(config_ / "instance.sock", {{"/kivo", std::string(kMaxInstanceMessage, 'a')}, "/"}, 5s);
  EXPECT_FALSE(too_long.ok());
  // A framed message that claims more than the cap is dropped unread.
  const int fd = connect_to(config_ / "instance.sock");
  ASSERT_GE(fd, 0);
  const unsigned char huge[4] = {0x01, 0x00, 0x01, 0x00};  // 65537 bytes
  ASSERT_EQ(::write(fd, huge, 4), 4);
  char answer[4];
  EXPECT_EQ(::read(fd, answer, sizeof answer), 0);  // closed without an answer
  ::close(fd);

  auto good = hand_over(config_ / "instance.sock", {{"/kivo"}, "/"}, 5s);
  EXPECT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(wait_for(1).size(), 1u);
}

}  // namespace
