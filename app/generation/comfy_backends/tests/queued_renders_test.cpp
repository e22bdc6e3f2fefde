// Queued COMFYUI and DIFFUSERS renders through the queue runner against the
// fakes: the runner's final status follows the engines' answers (FINISHED,
// ERROR with the message, CANCELED kept); a long run of large workflows
// leaves no workflow resident.
#include <algorithm>
#include <fstream>

#include "app/generation/comfy_backends/tests/backend_fixture.h"
#include "app/handlers/queue.h"
#include "app/queue/queue_runner.h"
#include "comfyui-client/tests/fake/fake_comfy_server.h"
#include "core/db/db_system.h"
#include "core/integrations/diffusers/python_env.h"
#include "platform/testing/resident_memory.h"

namespace kivo_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class QueuedRenders : public BackendFixture {
 protected:
  kivo_lib::queue::QueueRunner runner() {
    kivo_lib::generation::EngineRegistry engines;
    kivo_lib::generation::add_backend_engines(engines, backend_);
    return kivo_lib::queue::QueueRunner{
        queue_, system_, runtime_,
        [this, engines](RenderModelV3 render, OptionalText id, OptionalText nr, const DbHandle& system,
                        const OptionalDb& queue) {
          kivo_lib::generation::DispatchOptions options;
          options.engines = engines;
          return kivo_lib::generation::run_generate(std::move(render), std::move(id), std::move(nr), system, queue,
                                                    runtime_, options);
        }};
  }

  // The settings name `server`, which renders `steps` steps into out.png.
  void render_on(FakeComfyServer& server, int steps) {
    auto settings = kivo_core::entities::KivoSettings::defaults();
    settings.comfy_url = server.base_url();
    kivo_core::db_system::update_kivo_settings(system_, settings);
    server.set_view_file("out.png", "IMAGE");
    server.set_script([steps](const std::string& id) { return real_order_script(id, steps, "out.png"); });
  }
};

TEST_F(QueuedRenders, ComfyAndPythonRendersEndFinishedOrError) {
  FakeComfyServer server;
  render_on(server, 2);

  // The Python side: a test-made environment and one script.
  namespace python = kivo_core::integrations::diffusers::python;
  ASSERT_TRUE(python::reset_environment([&] { fs::remove_all(app() + "/.venv"); }));
  fs::create_directories(app() + "/.venv/bin");
  fs::create_directories(app() + "/.venv/lib/python3.11/site-packages");
  fs::create_symlink("/usr/bin/python3", app() + "/.venv/bin/python3");
  std::ofstream(app() + "/.venv/" + python::kSetUpMarker);
  const fs::path scripts = test_home() / "queued" / "bin" / "resources" / "diffusers";
  fs::create_directories(scripts);
  std::ofstream(scripts / "qwen-image-q4.py")
      << "import sys, json\nreq = json.loads(sys.stdin.read())\n"
         "open(req['render']['filename'], 'wb').write(b'x')\nprint(json.dumps({'step': 1}))\n";
  std::ofstream(scripts / "z-image.py") << "import sys\nsys.stdin.read()\nsys.stderr.write('no model')\nsys.exit(3)\n";
  backend_.diffusers.roots.executable = (test_home() / "queued" / "bin" / "kivo").string();

  RenderModelV3 comfy = stored_render("q1", "QUEUED", "COMFYUI");
  comfy.json_data = R"({"9":{"class_type":"SaveImage","inputs":{}}})";
  ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, comfy).ok());
  stored_render("q2", "QUEUED", "DIFFUSERS");
  RenderModelV3 failing = stored_render("q3", "QUEUED", "DIFFUSERS");
  failing.reponame = "Tongyi-MAI/Z-Image";
  ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, failing).ok());

  auto run = runner();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run.run_cycle(), kivo_lib::queue::CycleEnd::Rendered);

  EXPECT_EQ(stored("q1").status, "FINISHED");
  EXPECT_EQ(stored("q1").step, 2u);
  EXPECT_EQ(stored("q2").status, "FINISHED");
  EXPECT_EQ(stored("q3").status, "ERROR");
  EXPECT_EQ(stored("q3").notes, "Python subprocess failed: exit status: 3\nno model");
}

// A failed node, a refused workflow and a refused image each end the render
// ERROR with the server's reason in its notes; the runner goes on.
TEST_F(QueuedRenders, ComfyFailuresKeepTheServersReason) {
  FakeComfyServer server;
  auto settings = kivo_core::entities::KivoSettings::defaults();
  settings.comfy_url = server.base_url();
  kivo_core::db_system::update_kivo_settings(system_, settings);
  const std::string wide_png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20", 24);
  server.set_view_file("wide.png", wide_png);
  auto run = runner();
  const auto render = [&](const std::string& id) {
    RenderModelV3 r = stored_render(id, "QUEUED", "COMFYUI");
    r.json_data = R"({"9":{"class_type":"SaveImage","inputs":{}}})";
    ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, r).ok());
    ASSERT_EQ(run.run_cycle(), kivo_lib::queue::CycleEnd::Rendered);
    ASSERT_TRUE(server.wait_scripts_done());
  };

  server.set_script([](const std::string& id) {
    return std::vector<ScriptStep>{{ScriptStep::Kind::Text,
                                    FakeComfyServer::message(
                                        "execution_error",
                                        {{"prompt_id", id}, {"node_id", "9"}, {"node_type", "SaveImage"},
                                         {"executed", json::array({"4"})}, {"exception_message", "disk full"},
                                         {"exception_type", "OSError"}, {"traceback", json::array()},
                                         {"current_inputs", json::array()}, {"current_outputs", json::array({"4"})},
                                         {"timestamp", 1}}),
                                    0}};
  });
  render("node");
  EXPECT_EQ(stored("node").status, "ERROR");
  EXPECT_EQ(stored("node").notes, "ComfyUI node 9 (SaveImage) failed: OSError: disk full");

  server.set_script([](const std::string& id) { return real_order_script(id, 1, "wide.png"); });
  render("wide");
  EXPECT_EQ(stored("wide").status, "ERROR");
  EXPECT_EQ(stored("wide").notes,
            "ComfyUI's image \"wide.png\" was not saved: a PNG of 20000 x 20000 pixels is above the limits of 16384 "
            "pixels a side and 268435456 pixels");
  EXPECT_FALSE(fs::exists(app() + "/renders/wide.png"));

  server.set_prompt_reply(
      {400,
       R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation","details":"","extra_info":{}},"node_errors":{"9":{"errors":[{"type":"required_input_missing","message":"Required input is missing","details":"images","extra_info":{"input_name":"images"}}],"dependent_outputs":["9"],"class_type":"SaveImage"}}})"});
  render("refused");
  EXPECT_EQ(stored("refused").status, "ERROR");
  EXPECT_EQ(stored("refused").notes,
            "ComfyUI refused the prompt (HTTP 400 Bad Request): Prompt outputs failed validation; node 9 (SaveImage), "
            "input images: Required input is missing");
}

TEST_F(QueuedRenders, ACancelledComfyRenderStaysCanceled) {
  FakeComfyServer server;
  auto settings = kivo_core::entities::KivoSettings::defaults();
  settings.comfy_url = server.base_url();
  kivo_core::db_system::update_kivo_settings(system_, settings);
  server.set_script([this](const std::string& id) {
    // The interface cancels while the prompt runs.
    set_status("c1", "CANCEL");
    using K = ScriptStep::Kind;
    return std::vector<ScriptStep>{ScriptStep{K::AwaitInterrupt, "", 0}};
  });
  RenderModelV3 r = stored_render("c1", "QUEUED", "COMFYUI");
  r.json_data = R"({"9":{"class_type":"SaveImage","inputs":{}}})";
  ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, r).ok());
  auto run = runner();
  ASSERT_EQ(run.run_cycle(), kivo_lib::queue::CycleEnd::Rendered);
  EXPECT_EQ(stored("c1").status, "CANCELED");
  ASSERT_TRUE(server.wait_scripts_done());
  EXPECT_EQ(server.count_requests("POST", "/interrupt"), 1u);
}

// Neither the runner nor the listing a page polls may hold the stored
// queue's workflows: with the program's allocator (decay off) whatever a
// cycle held at its peak stays resident too, so reading whole records at
// once would grow by a workflow per render.
TEST_F(QueuedRenders, ManyLargeComfyRendersLeaveNoWorkflowResident) {
  if (!kivo::testing::kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  FakeComfyServer server;
  render_on(server, 1);
  constexpr size_t kWorkflowBytes = 200 << 10;
  const std::string workflow = R"({"9":{"class_type":"SaveImage","inputs":{}},)"
                               R"("1":{"class_type":"Note","inputs":{"text":")" +
                               std::string(kWorkflowBytes, 'w') + R"("}}})";
  auto run = runner();
  // The page's poll of the queue.
  const auto listing = [&] {
    auto answer = kivo_lib::handlers::queue::get_queue(queue_);
    return answer.ok() ? *answer : "error: " + answer.error();
  };
  int rendered = 0;
  const auto render_batch = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "big" + std::to_string(rendered++);
      RenderModelV3 r = stored_render(id, "QUEUED", "COMFYUI");
      r.json_data = workflow;
      ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, r).ok());
      ASSERT_NE(listing().find(id), std::string::npos);
      ASSERT_EQ(run.run_cycle(), kivo_lib::queue::CycleEnd::Rendered);
      ASSERT_EQ(stored(id).status, "FINISHED");
      ASSERT_EQ(listing(), "[]");
      ASSERT_TRUE(server.wait_scripts_done());
      server.clear_journal();  // the fake's own copies of the prompts
    }
  };

  // The first renders bring every thread and allocator arena the work uses
  // to its working size; after them the resident size stays put.
  ASSERT_NO_FATAL_FAILURE(render_batch(20));
  const uint64_t start = kivo::testing::resident_bytes();
  ASSERT_NO_FATAL_FAILURE(render_batch(30));
  const uint64_t end = kivo::testing::resident_bytes();
  const uint64_t grown = end > start ? end - start : 0;
  // Holding every stored workflow would add 30 of them.
  EXPECT_LT(grown, 8 * kWorkflowBytes) << "after " << rendered << " renders of " << kWorkflowBytes << " bytes";
}

}  // namespace
}  // namespace kivo_test
