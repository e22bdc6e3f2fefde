// The single-instance guard in one process: the lock, the hand-over, and the
// peers and messages the listener refuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>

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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (config_ / "instance.sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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
