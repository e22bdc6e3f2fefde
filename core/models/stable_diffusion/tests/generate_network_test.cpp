// A network render on the tiny checkpoint: the service hears RENDERING with
// every step under the stored key and receives each preview; a local render
// makes no service call at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/db_queue.h"
#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"
#include "core/network_render/background_tasks.h"
#include "core/network_render/tests/network_render_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace gen = kivo_core::models::stable_diffusion::generate;

class GenerateNetworkTest : public kivo_test::NetworkRenderFixture {
 protected:
  void SetUp() override {
    NetworkRenderFixture::SetUp();
    std::string error;
    checkpoint_ = kivo_test::shared_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
  }

  gen::RunOptions options() { return checkpoint_->run_options(); }

  kivo_core::entities::RenderModelV3 render(const std::string& id) {
    store_render(id, "QUEUED");
    auto r = kivo_core::db_queue::get_render(queue_, id);
    EXPECT_TRUE(r.ok());
    const auto& c = checkpoint_->reference("guided");
    r->pos = c.prompt;
    r->neg = c.negative;
    r->seed = c.seed;
    r->width = c.width;
    r->height = c.height;
    r->steps = 3;
    r->filename = folder() + "/render-" + id + ".png";
    return *r;
  }

  const kivo_test::TinySdxlCheckpoint* checkpoint_ = nullptr;
};

TEST_F(GenerateNetworkTest, TheServiceHearsEveryStepAndGetsThePreviews) {
  const std::string network_id = create_network_render();
  auto r = render("1");
  fake_->clear_journal();
  auto status = gen::run(queue_, r, system_, network_id, options());
  ASSERT_TRUE(status.ok()) << status.error();
  kivo_core::network_render::wait_for_background_tasks();

  std::vector<std::string> puts;
  int uploads = 0;
  for (const auto& e : fake_->journal()) {
    if (e["method"] == "PUT" && e["path"] == "/network_renders/" + network_id) {
      EXPECT_EQ(e["headers"]["x-api-key"], user_.token);
      puts.push_back(e["body"]);
    }
    if (e["method"] == "POST" && e["path"] == "/network_renders_image") ++uploads;
  }
  // update_nr's step 0 (in the background, so in any order with position 0),
  // then one per position.
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(puts, (std::vector<std::string>{R"({"status":"RENDERING","step":0})",
                                            R"({"status":"RENDERING","step":0})",
                                            R"({"status":"RENDERING","step":1})",
                                            R"({"status":"RENDERING","step":2})"}));
  EXPECT_EQ(uploads, 1);  // a preview after position 0 only (3 steps)
}

TEST_F(GenerateNetworkTest, ALocalRenderMakesNoServiceCall) {
  auto r = render("2");
  fake_->clear_journal();
  ASSERT_TRUE(gen::run(queue_, r, system_, std::nullopt, options()).ok());
  kivo_core::network_render::wait_for_background_tasks();
  EXPECT_TRUE(fake_->journal().empty()) << fake_->journal().dump();
  EXPECT_TRUE(fs::exists(*r.filename));
}

}  // namespace
