// The image commands on the wire: the interface bridge serving the program's
// command table on a temporary home, answering JSON or the error text.
#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tests/held_pictures.h"
#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/bridge/tests/page_session.h"
#include "app/bridge/tests/raw_connection.h"
#include "app/commands/tests/command_test_support.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/vips_image.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;

class ImageCommandsOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(served.ok()) << served.error();
    server_ = std::move(*served);
    client_ = std::make_unique<bridge::BridgeClient>(server_->port(), server_->secret(), server_->host());
  }

  static std::string args(const nlohmann::json& value) { return value.dump(); }

  commands::testing::TempHome home_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::unique_ptr<bridge::BridgeClient> client_;
};

TEST_F(ImageCommandsOverTheBridge, AnswersAndErrorsAsTheInterfaceReceivesThem) {
  const fs::path videos = testing::script_fixtures("tools/image/mp4_fixtures.py", "--ffmpeg");
  const fs::path images = testing::script_fixtures("tools/image/image_tool_references.py");

  const auto size = client_->invoke("get_image_metadata", args({{"input", (videos / "h264_1080p.mp4").string()}}));
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, R"({"height":1080,"width":1920})");

  const auto refused = client_->invoke("get_image_metadata", args({{"input", (videos / "no_moov.mp4").string()}}));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "moov not found");

  const auto resized = client_->invoke(
      "image_resize",
      args({{"path", (images / "rgb.png").string()}, {"nwidth", 512}, {"nheight", 512}, {"filter", "CatmullRom"}}));
  const fs::path expected = fs::path(home_.path()) / "KIVO" / "resized" / "rgb-_512x512.png";
  EXPECT_EQ(resized.status, 200);
  EXPECT_EQ(resized.body, nlohmann::json(expected.string()).dump());
  const auto pixels = testing::read_png(expected.string());
  EXPECT_EQ(pixels.width, 512u);
  EXPECT_EQ(pixels.height, 512u);

  const auto bad_sigma =
      client_->invoke("gaussian_blur", args({{"path", (images / "rgb.png").string()}, {"sigma", "8"}}));
  EXPECT_FALSE(bad_sigma.ok());
  EXPECT_NE(bad_sigma.error_text().find("invalid args `sigma` for command `gaussian_blur`"), std::string::npos)
      << bad_sigma.error_text();
  const auto negative = client_->invoke(
      "image_resize", args({{"path", (images / "rgb.png").string()}, {"nwidth", -4}, {"nheight", 4}, {"filter", "x"}}));
  EXPECT_NE(negative.error_text().find("invalid args `nwidth`"), std::string::npos) << negative.error_text();

  const auto record = client_->invoke("png_load_metadata", args({{"path", (images / "rgb.png").string()}}));
  EXPECT_EQ(record.error_text(), "no metadata");
}

// Holds the decoding of one picture halfway in its picture worker until let
// go (the tests' worker program: app/pictures/tests/held_picture_worker.cpp).
struct PictureHold {
  fs::path picture;

  void ask() const { kivo_test::hold_picture(picture); }
  void release() const { kivo_test::let_go_picture(picture); }
  // The holding worker's process id once it holds; 0 when it did not come
  // within the bound (a hang's, not a speed's).
  pid_t wait_until_held() const {
    return kivo_test::wait_until_held(picture, std::chrono::seconds(60));
  }
  // Whether the worker has been ended (and reaped) within the bound.
  static bool ended(pid_t pid) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < bound) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// A long picture command held while it decodes, and other requests meanwhile.
class PictureTurnOverTheBridge : public ImageCommandsOverTheBridge {
 protected:
  void SetUp() override {
    ImageCommandsOverTheBridge::SetUp();
    large_ = write_noise_png("large.png", 2048, 2048);
    small_ = write_noise_png("small.png", 64, 64);
    hold_.picture = large_;
    hold_.ask();
  }
  void TearDown() override {
    // Every picture held is let go, a failed assertion's return included.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home_.path(), error)) {
      if (entry.path().extension() == ".hold") fs::remove(entry.path(), error);
    }
    for (auto& thread : threads_) thread.join();
    server_.reset();
  }

  // Grey noise, made here rather than kept in the sources; it hardly
  // compresses, so its decoder reads it piece by piece as the command goes.
  fs::path write_noise_png(const std::string& name, int width, int height) {
    vips::start();
    const fs::path path = fs::path(home_.path()) / name;
    VipsImage* noise = nullptr;
    VipsImage* grey = nullptr;
    EXPECT_EQ(vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 60.0, nullptr), 0);
    EXPECT_EQ(vips_cast_uchar(noise, &grey, nullptr), 0);
    EXPECT_EQ(vips_pngsave(grey, path.c_str(), "compression", 1, nullptr), 0) << vips::error_text();
    g_object_unref(grey);
    g_object_unref(noise);
    return path;
  }

  // Calls `command` on a thread of its own; the reply is kept until the
  // thread is joined in TearDown, if not before.
  bridge::BridgeReply& call_aside(const std::string& command, const nlohmann::json& arguments) {
    bridge::BridgeReply& reply = replies_.emplace_back();
    threads_.emplace_back([this, command, arguments, &reply] {
      bridge::BridgeClient client(server_->port(), server_->secret(), server_->host());
      reply = client.invoke(command, arguments.dump());
    });
    return reply;
  }

  // Waits (within a hang's bound) until `count` commands are under way.
  bool under_way(size_t count) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server_->commands_under_way().size() != count) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<httplib::Client> page_client() const {
    auto client = std::make_unique<httplib::Client>(server_->host(), server_->port());
    client->set_read_timeout(std::chrono::seconds(30));
    client->set_default_headers({{"X-Kivo-Secret", server_->secret()}});
    return client;
  }

  fs::path blurred() const { return fs::path(home_.path()) / "KIVO" / "temp" / "large-blur.png"; }

  fs::path large_, small_;
  PictureHold hold_;
  std::deque<bridge::BridgeReply> replies_;
  std::vector<std::thread> threads_;
};

// Long commands held in every worker the tools may take, and more picture
// commands waiting behind them: the page, the session, another command and
// a small picture's size are answered while they still wait.
TEST_F(PictureTurnOverTheBridge, WaitingPictureCommandsHoldNothingTheRestNeeds) {
  const size_t long_runners = std::max<size_t>(1, pictures::picture_workers().options().workers - 1);
  std::vector<PictureHold> holds(long_runners);
  std::vector<const bridge::BridgeReply*> blurs;
  for (size_t i = 0; i < long_runners; ++i) {
    holds[i].picture = i == 0 ? large_ : write_noise_png("held-" + std::to_string(i) + ".png", 2048, 2048);
    holds[i].ask();
    blurs.push_back(&call_aside("gaussian_blur", {{"path", holds[i].picture.string()}, {"sigma", 50}}));
    ASSERT_NE(holds[i].wait_until_held(), 0);
  }

  const size_t waiting = 24;
  std::vector<const bridge::BridgeReply*> inverts;
  for (size_t i = 0; i < waiting; ++i) inverts.push_back(&call_aside("invert_image", {{"path", small_.string()}}));
  EXPECT_TRUE(under_way(waiting + long_runners)) << server_->commands_under_way().size() << " taken";

  auto page = page_client();
  const auto index = page->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  const auto session = page->Get("/session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200) << session->body;
  const auto settings = client_->invoke("get_kivo_settings");
  EXPECT_EQ(settings.status, 200) << settings.body;
  const auto size = client_->invoke("get_image_metadata", args({{"input", small_.string()}}));
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, R"({"height":64,"width":64})");
  EXPECT_GE(server_->commands_under_way().size(), waiting + long_runners) << "the waiting ones went on";

  for (const PictureHold& hold : holds) hold.release();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (const auto* reply : blurs) EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(fs::exists(blurred()));
  for (const auto* reply : inverts) EXPECT_EQ(reply->status, 200) << reply->body;
}

// Waits (within a hang's bound) until the picture queue holds `count` long
// ones waiting.
bool pictures_waiting(const bridge::BridgeServer& server, size_t count) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.picture_commands_held().long_waiting != count) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A tab whose picture commands wait (long ones held in every worker the
// tools may take, 32 more behind them) still gets its folder, over plain
// HTTP and over its socket, and a small picture's size; once the picture
// queue is full, one more is answered busy at once (429, not a restart's 503).
TEST_F(PictureTurnOverTheBridge, ATabWithPicturesWaitingGetsItsOtherCommands) {
  bridge::testing::PageSession page(*server_);
  ASSERT_TRUE(page.open());
  bridge::testing::PageSessionSocket socket(page);
  ASSERT_EQ(socket.open(), 101);
  const std::string small_args = nlohmann::json{{"path", small_.string()}}.dump();
  const std::string app_dir = nlohmann::json((fs::path(home_.path()) / "KIVO").string()).dump();

  const size_t long_runners = std::max<size_t>(1, pictures::picture_workers().options().workers - 1);
  std::vector<PictureHold> holds(long_runners);
  std::vector<std::unique_ptr<bridge::testing::RawConnection>> over_http;
  for (size_t i = 0; i < long_runners; ++i) {
    holds[i].picture = i == 0 ? large_ : write_noise_png("held-" + std::to_string(i) + ".png", 2048, 2048);
    holds[i].ask();
    over_http.push_back(page.send("gaussian_blur", nlohmann::json{{"path", holds[i].picture.string()}, {"sigma", 50}}.dump()));
    ASSERT_NE(holds[i].wait_until_held(), 0);
  }
  // 32 wait, half sent over each way, in turns the session's own bound takes whole.
  uint64_t socket_sent = 0;
  for (size_t i = 0; i < 16; ++i) over_http.push_back(page.send("invert_image", small_args));
  ASSERT_TRUE(pictures_waiting(*server_, 16)) << server_->picture_commands_held().long_waiting;
  for (size_t i = 0; i < 16; ++i) socket.send(++socket_sent, "invert_image", small_args);
  ASSERT_TRUE(pictures_waiting(*server_, 32)) << server_->picture_commands_held().long_waiting;

  const auto folder = page.invoke("app_dir");
  EXPECT_EQ(folder.status, 200) << folder.body;
  EXPECT_EQ(folder.body, app_dir);
  socket.send(++socket_sent, "app_dir");
  auto answer = socket.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, socket_sent);
  EXPECT_EQ(answer->second.status, 200) << answer->second.body;
  EXPECT_EQ(answer->second.body, app_dir);
  socket.send(++socket_sent, "get_image_metadata", nlohmann::json{{"input", small_.string()}}.dump());
  answer = socket.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second.status, 200) << answer->second.body;
  EXPECT_EQ(answer->second.body, R"({"height":64,"width":64})");

  // The queue full: busy at once, with the sentence the page shows.
  const size_t most_waiting = bridge::PictureQueue::Bounds{}.most_waiting;
  for (size_t waiting = 32; waiting < most_waiting;) {
    for (size_t i = 0; i < 16; ++i, ++waiting) over_http.push_back(page.send("invert_image", small_args));
    ASSERT_TRUE(pictures_waiting(*server_, waiting)) << server_->picture_commands_held().long_waiting;
  }
  const auto full = page.invoke("invert_image", small_args);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(full.body, nlohmann::json(bridge::kPictureQueueFullText).dump());
  socket.send(++socket_sent, "invert_image", small_args);
  answer = socket.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second.status, 429) << answer->second.body;

  for (const PictureHold& hold : holds) hold.release();
  for (auto& connection : over_http) {
    const auto reply = bridge::testing::PageSession::reply(*connection);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  for (size_t i = 0; i < 16; ++i) {
    answer = socket.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second.status, 200) << answer->second.body;
  }
  EXPECT_TRUE(fs::exists(blurred()));
}

// The long command's caller closes its connection: its worker is ended
// while it still holds the picture, and nothing is left under way for a
// relaunch to wait for.
TEST_F(PictureTurnOverTheBridge, ALongCommandWhoseCallerLeftStopsAndGivesUpItsWorker) {
  pid_t worker = 0;
  {
    bridge::testing::RawConnection caller(server_->port(), server_->host());
    const std::string body = args({{"path", large_.string()}, {"sigma", 50}});
    ASSERT_TRUE(caller.send_all("POST /invoke/gaussian_blur HTTP/1.1\r\nHost: " + server_->host() + ":" +
                                std::to_string(server_->port()) + "\r\nX-Kivo-Secret: " + server_->secret() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    worker = hold_.wait_until_held();
    ASSERT_NE(worker, 0);
  }
  ASSERT_TRUE(PictureHold::ended(worker)) << "the caller's leaving went unnoticed";
  const bridge::BridgeReply& next = call_aside("invert_image", {{"path", small_.string()}});
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_FALSE(fs::exists(blurred())) << "the long command ran to its end for no one";
  // What a relaunch waits for has ended.
  EXPECT_TRUE(server_->hand_over_on_exec().ok());
  server_->keep_after_failed_exec();
  EXPECT_TRUE(server_->commands_under_way().empty());
}

// Every picture command answers while a long one is held in its worker:
// one worker is always left to the others, and a command that needs none
// answers too.
TEST_F(PictureTurnOverTheBridge, EveryPictureCommandAnswersBesideAHeldOne) {
  const bridge::BridgeReply& blur = call_aside("gaussian_blur", {{"path", large_.string()}, {"sigma", 50}});
  ASSERT_NE(hold_.wait_until_held(), 0);

  const fs::path jpeg = fs::path(home_.path()) / "small.jpg";
  {
    VipsImage* picture = vips_image_new_from_file(small_.c_str(), nullptr);
    ASSERT_NE(picture, nullptr) << vips::error_text();
    EXPECT_EQ(vips_jpegsave(picture, jpeg.c_str(), nullptr), 0) << vips::error_text();
    g_object_unref(picture);
  }
  const std::string small = small_.string();
  const struct {
    const char* command;
    nlohmann::json args;
    std::string answer;  // the JSON answered, or the file it names
  } cases[] = {
      {"add_noise_to_image", {{"path", small}}, "KIVO/temp/small-noise.png"},
      {"image_resize", {{"path", small}, {"nwidth", 32}, {"nheight", 16}, {"filter", "Lanczos3"}},
       "KIVO/resized/small-_32x16.png"},
      {"find_edges", {{"path", small}}, "KIVO/temp/small-edge.png"},
      {"luma_map", {{"path", small}}, "KIVO/temp/small-luma.png"},
      {"gaussian_blur", {{"path", small}, {"sigma", 2}}, "KIVO/temp/small-blur.png"},
      {"invert_image", {{"path", small}}, "KIVO/temp/small-invert.png"},
      {"rotate_image", {{"path", small}}, "KIVO/temp/small-rotate.png"},
      {"get_image_metadata", {{"input", jpeg.string()}}, R"({"height":64,"width":64})"},
  };
  for (const auto& c : cases) {
    const auto reply = client_->invoke(c.command, c.args.dump());
    ASSERT_EQ(reply.status, 200) << c.command << ": " << reply.body;
    if (c.answer.front() == '{') {
      EXPECT_EQ(reply.body, c.answer) << c.command;
    } else {
      const fs::path written = fs::path(home_.path()) / c.answer;
      EXPECT_EQ(reply.body, nlohmann::json(written.string()).dump()) << c.command;
      EXPECT_TRUE(fs::exists(written)) << c.command;
    }
  }
  EXPECT_TRUE(kivo_test::hold_asked(large_));
  const auto record = client_->invoke("png_load_metadata", args({{"path", small}}));
  EXPECT_EQ(record.error_text(), "no metadata");

  hold_.release();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  EXPECT_EQ(blur.status, 200) << blur.body;
  EXPECT_TRUE(fs::exists(blurred()));
}

}  // namespace
}  // namespace kivo_lib::files
