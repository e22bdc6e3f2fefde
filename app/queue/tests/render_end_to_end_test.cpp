// A render from request to file: the interface's `generate` through the
// bridge, the queue runner on a fake clock, the real render dispatch, the
// SDXL driver of the engine module on a tiny random checkpoint, FINISHED
// through `get_render`, and
// the PNG's embedded record read back with the store's metadata reader.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/generation/dispatch/engine_registry.h"
#include "app/pictures/picture_workers.h"
#include "app/queue/queue_runner.h"
#include "comfyui-client/tests/fake/fake_comfyui.h"
#include "core/files/atomic_file.h"
#include "core/files/files.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"
#include "core/tensor/image_codec.h"
#include "core/tensor/image_io.h"
#include "platform/build_paths.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using kivo_core::entities::Timestamp;
using nlohmann::json;

bool operator<(const Timestamp& a, const Timestamp& b) {
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

// The render record the Generate form sends for a reference case: status
// QUEUED, no id, output name or times (the back end assigns them).
json form_render(const kivo_test::ReferenceCase& c) {
  return json{{"status", "QUEUED"},     {"pos", c.prompt},        {"neg", c.negative},
              {"seed", c.seed},         {"width", c.width},       {"height", c.height},
              {"steps", c.steps},       {"guidance", c.guidance}, {"img2imgstrength", 0.0},
              {"bitdepth", 32},         {"pipeline", "SDXL"}};
}

class RenderEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    auto served = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(served.ok()) << served.error();
    server_ = std::move(*served);
    client_ = std::make_unique<bridge::BridgeClient>(server_->port(), server_->secret(), server_->host());

    // The SDXL engine is the engine module's driver on the tiny checkpoint
    // (its own copy, made from the same fixture), counted on the way in; the
    // registry comes back as the module left it afterwards.
    generation::set_engine_module_path(KIVO_TINY_ENGINE_MODULE);
    const auto loaded = generation::load_engine_module();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    saved_engines_ = generation::registered_engines();
    ASSERT_TRUE(saved_engines_.sdxl) << "the engine module registered no SDXL engine";
    generation::register_engines([this, module_sdxl = saved_engines_.sdxl](generation::EngineRegistry& engines) {
      engines.sdxl = [this, module_sdxl](const generation::OptionalDb& queue, const RenderModelV3& render,
                                         const DbHandle& system, const generation::OptionalText& network_render_id) {
        ++engine_runs_;
        return module_sdxl(queue, render, system, network_render_id);
      };
    });

    // The dispatch asks ComfyUI to make room before an SDXL render: point the
    // settings at a stand-in, the way the Settings screen would.
    json settings = call("get_kivo_settings");
    settings["comfy_url"] = comfy_.base_url();
    call("update_kivo_settings", json{{"newSettings", settings}});

    clock_.set_auto_advance(true);
  }

  void TearDown() override {
    runtime_.shutdown();
    generation::register_engines([this](generation::EngineRegistry& engines) { engines = saved_engines_; });
  }

  // The command's JSON answer; a rejection fails the test and answers null.
  json call(const std::string& command, const json& args = json::object()) {
    auto answer = client_->call(command, args.dump());
    if (!answer.ok()) {
      ADD_FAILURE() << command << ": " << answer.error();
      return nullptr;
    }
    return json::parse(*answer);
  }

  RenderModelV3 get_render(const std::string& id) {
    auto answer = client_->call("get_render", json{{"id", id}}.dump());
    if (!answer.ok()) {
      ADD_FAILURE() << "get_render " << id << ": " << answer.error();
      return {};
    }
    auto record = RenderModelV3::from_json_text(*answer);
    if (!record.ok()) {
      ADD_FAILURE() << record.error();
      return {};
    }
    return *record;
  }

  // The id of the queue entry `get_queue` lists with this output file.
  std::string queued_id(const std::string& filename) {
    for (const json& entry : call("get_queue")) {
      if (entry.value("filename", json()) == filename && entry["id"].is_string()) return entry["id"];
    }
    ADD_FAILURE() << "no queue entry writes " << filename;
    return "";
  }

  // Runs cycles until one renders; a bound keeps a broken runner from looping.
  CycleEnd run_until_rendered(QueueRunner& runner) {
    CycleEnd end = CycleEnd::Idle;
    for (int cycle = 0; cycle < 5 && end != CycleEnd::Rendered; ++cycle) end = runner.run_cycle();
    return end;
  }

  Timestamp clock_now() const {
    const auto since = clock_.wall_now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return Timestamp{secs.count(),
                     static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  }

  std::vector<std::string> comfy_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : comfy_.journal()) paths.push_back(request.path);
    return paths;
  }

  static void expect_matches_reference(const std::string& png, const kivo_test::ReferenceCase& c) {
    Tensor got = kivo_test::png_pixels(png).to(at::kInt);
    Tensor want = c.image.to(at::kInt);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LE((got - want).abs().max().item<int64_t>(), 2);
    EXPECT_LT((got - want).abs().to(at::kDouble).mean().item<double>(), 0.1);
    EXPECT_GT(want.to(at::kDouble).std().item<double>(), 1.0) << "reference picture is flat";
  }

  std::string renders_folder() const { return home_.path() + "/KIVO/renders/"; }

  const kivo_test::TinySdxlCheckpoint* checkpoint_ = nullptr;

  commands::testing::TempHome home_;
  kivo_test::FakeComfyUI comfy_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::unique_ptr<bridge::BridgeClient> client_;
  generation::EngineRegistry saved_engines_;
  std::atomic<int> engine_runs_{0};
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
};

// As the program does: the engines read a source picture in a picture worker
// (installed before the engine module loads, which takes it on).
class RenderWithSourcePicture : public RenderEndToEndTest {
 protected:
  void SetUp() override {
    pictures::configure_picture_workers([] {
      auto options = pictures::default_picture_worker_options();
      options.program = kivo_build::binary_dir() + "/app/kivo-picture-worker";
      return options;
    }());
    pictures::use_picture_workers(false);
    RenderEndToEndTest::SetUp();
  }
  void TearDown() override {
    RenderEndToEndTest::TearDown();
    kivo_core::files::set_picture_file_decoder(nullptr);
  }
};

// An image-to-image render whose source is decoded in a worker finishes (a
// JPEG named .png read as a JPEG, a PNG whose only damage is an image data
// checksum read as browsers read it); one whose source is not a picture
// ends with the reader's error, KIVO serving on.
TEST_F(RenderWithSourcePicture, ItsSourceIsReadInAPictureWorker) {
  const auto& c = checkpoint_->reference("guided");
  const std::string source = home_.path() + "/source.jpg";
  {
    kivo_core::files::RgbImage picture;
    picture.width = 64;
    picture.height = 64;
    for (uint32_t i = 0; i < 64 * 64; ++i) {
      for (uint8_t v : {uint8_t(i % 251), uint8_t(i / 64 * 4), uint8_t(128)}) picture.pixels.push_back(v);
    }
    ASSERT_TRUE(kivo_core::files::encode_image_file(picture, source).ok());
  }
  const std::string downloaded = home_.path() + "/downloaded.png";
  std::filesystem::copy_file(source, downloaded);
  const std::string checksum = home_.path() + "/checksum.png";
  {
    auto png = kivo_core::files::read_file(source);
    ASSERT_TRUE(png.ok());
    auto pixels = kivo_core::files::decode_image_bytes(*png, "jpg");
    ASSERT_TRUE(pixels.ok()) << pixels.error();
    auto encoded = kivo_core::files::encode_image_bytes(*pixels, "png");
    ASSERT_TRUE(encoded.ok());
    // The last byte of the first image data chunk's checksum.
    const size_t data = encoded->find("IDAT");
    ASSERT_NE(data, std::string::npos);
    const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>((*encoded)[data - 4])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>((*encoded)[data - 3])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>((*encoded)[data - 2])) << 8 |
                            static_cast<unsigned char>((*encoded)[data - 1]);
    (*encoded)[data + 4 + length + 3] ^= 0x55;
    std::ofstream(checksum, std::ios::binary) << *encoded;
  }
  const std::string damaged = home_.path() + "/damaged.png";
  std::ofstream(damaged) << "\x89PNG\r\n\x1a\n not a picture after all";
  QueueRunner runner{home_.queue, home_.system, runtime_, dispatch_on(runtime_)};
  const struct {
    std::string source;
    std::string status;
  } cases[] = {{source, "FINISHED"}, {downloaded, "FINISHED"}, {checksum, "FINISHED"}, {damaged, "ERROR"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.source);
    json render = form_render(c);
    render["img2img"] = k.source;
    render["img2imgstrength"] = 0.5;
    const json answer = call("generate", json{{"render", render}});
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const std::string id = queued_id(answer);
    ASSERT_FALSE(id.empty());
    for (int cycle = 0; cycle < 5 && runner.run_cycle() != CycleEnd::Idle; ++cycle) {
    }
    const RenderModelV3 done = get_render(id);
    EXPECT_EQ(done.status, k.status) << done.notes.value_or("");
    // A worker that failed is replaced; one that read a picture stays.
    if (k.status == "FINISHED") EXPECT_FALSE(pictures::picture_workers().running().empty()) << "no worker read the source";
  }
}

TEST_F(RenderEndToEndTest, GenerateThroughTheBridgeEndsFinishedWithThePictureAndItsRecord) {
  const auto& c = checkpoint_->reference("guided");
  const json answer = call("generate", json{{"render", form_render(c)}});
  ASSERT_TRUE(answer.is_string()) << answer.dump();
  const std::string filename = answer;
  EXPECT_EQ(filename.rfind(renders_folder(), 0), 0u) << filename;
  EXPECT_FALSE(fs::exists(filename)) << "nothing is written before the runner takes the render";
  const std::string id = queued_id(filename);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(get_render(id).status, "QUEUED");

  QueueRunner runner{home_.queue, home_.system, runtime_, dispatch_on(runtime_)};
  const Timestamp before = clock_now();
  ASSERT_EQ(run_until_rendered(runner), CycleEnd::Rendered);
  const Timestamp after = clock_now();
  EXPECT_EQ(engine_runs_, 1);
  EXPECT_EQ(comfy_paths(), (std::vector<std::string>{"/queue", "/free"}));

  // What the queue card sees on its next poll.
  const RenderModelV3 done = get_render(id);
  EXPECT_EQ(done.status, "FINISHED") << done.notes.value_or("");
  ASSERT_TRUE(done.started && done.finished);
  // An added render wakes the runner at once, so it may start within the same clock reading.
  EXPECT_FALSE(*done.started < before);
  EXPECT_TRUE(*done.started < *done.finished);
  EXPECT_EQ(*done.finished, after) << "FINISHED is the last write of the cycle";
  EXPECT_EQ(done.step, c.steps - 1) << "the driver's progress stays";
  EXPECT_EQ(done.filename, filename);
  EXPECT_EQ(done.pos, c.prompt);
  EXPECT_EQ(done.seed, c.seed);
  for (const json& entry : call("get_queue")) EXPECT_NE(entry["id"], id) << "a finished render leaves the queue";

  ASSERT_TRUE(fs::is_regular_file(filename));
  auto meta = kivo_core::files::load_metadata(filename);
  ASSERT_TRUE(meta.ok()) << meta.error();
  ASSERT_TRUE(meta->has_value());
  const RenderModelV3& embedded = **meta;
  EXPECT_EQ(embedded.status, "RENDERED");
  EXPECT_EQ(embedded.pos, c.prompt);
  EXPECT_EQ(embedded.neg, c.negative);
  EXPECT_EQ(embedded.seed, c.seed);
  EXPECT_EQ(embedded.steps, c.steps);
  EXPECT_EQ(embedded.width, c.width);
  EXPECT_EQ(embedded.height, c.height);
  EXPECT_EQ(embedded.guidance, c.guidance);
  EXPECT_EQ(embedded.bitdepth, 32);
  EXPECT_EQ(embedded.pipeline, "SDXL");

  // `generate` passed prompt, seed and size through unchanged, so the file is
  // the python reference render.
  expect_matches_reference(filename, c);

  EXPECT_EQ(runner.run_cycle(), CycleEnd::Idle) << "a finished render is not rendered again";
  EXPECT_EQ(engine_runs_, 1);
}

// The queue card's cancel and pause: get_render, then update_render with the
// status replaced. A render held that way before the runner reaches it is
// never started; a paused one runs once it is resumed the same way.
TEST_F(RenderEndToEndTest, RenderCancelledOrPausedThroughTheBridgeIsNotStarted) {
  const auto& c = checkpoint_->reference("unguided");
  QueueRunner runner{home_.queue, home_.system, runtime_, dispatch_on(runtime_)};

  auto set_status = [&](const std::string& id, const std::string& status) {
    RenderModelV3 polled = get_render(id);
    polled.status = status;
    call("update_render", json::parse("{\"render\":" + polled.to_json_text() + "}"));
  };

  std::string paused_id;
  for (const std::string held : {"CANCEL", "PAUSED"}) {
    SCOPED_TRACE(held);
    const json answer = call("generate", json{{"render", form_render(c)}});
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const std::string filename = answer;
    const std::string id = queued_id(filename);
    ASSERT_FALSE(id.empty());
    set_status(id, held);

    EXPECT_EQ(runner.run_cycle(), CycleEnd::Idle);
    const RenderModelV3 after = get_render(id);
    EXPECT_EQ(after.status, held);
    EXPECT_FALSE(after.started);
    EXPECT_FALSE(after.finished);
    EXPECT_FALSE(fs::exists(filename));
    if (held == "PAUSED") paused_id = id;
  }
  EXPECT_EQ(engine_runs_, 0);
  EXPECT_TRUE(comfy_paths().empty()) << "no engine was prepared";

  ASSERT_FALSE(paused_id.empty());
  set_status(paused_id, "QUEUED");
  ASSERT_EQ(run_until_rendered(runner), CycleEnd::Rendered);
  const RenderModelV3 resumed = get_render(paused_id);
  EXPECT_EQ(resumed.status, "FINISHED") << resumed.notes.value_or("");
  ASSERT_TRUE(resumed.filename);
  auto meta = kivo_core::files::load_metadata(*resumed.filename);
  ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "no record" : meta.error());
  EXPECT_EQ((*meta)->status, "RENDERED");
  EXPECT_EQ((*meta)->seed, c.seed);
  EXPECT_EQ(engine_runs_, 1);
}

}  // namespace
}  // namespace kivo_lib::queue
