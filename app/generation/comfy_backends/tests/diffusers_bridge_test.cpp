// The DIFFUSERS engine through the render dispatch with fake generation
// scripts in a test-made environment: the request bytes, progress lines,
// failures, cancel, the child's environment and the environment's set-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/generation/comfy_backends/tests/backend_fixture.h"
#include "core/files/folder_set_aside.h"
#include "core/integrations/diffusers/python_env.h"
#include "platform/build_paths.h"

namespace kivo_test {
namespace {

namespace fs = std::filesystem;
namespace python = kivo_core::integrations::diffusers::python;
using nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DiffusersBridge : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    install_ = test_home() / "inst";
    backend_.diffusers.roots.executable = (install_ / "bin" / "kivo").string();
    fs::remove_all(install_ / "bin" / "resources");
    fs::create_directories(install_ / "bin" / "resources" / "diffusers");
    ASSERT_TRUE(python::reset_environment([&] { fs::remove_all(app() + "/.venv"); }));
    fs::remove(test_home() / "setup-count");
  }

  // An environment as the set-up leaves it, with the system interpreter.
  void make_venv() {
    const fs::path venv = app() + "/.venv";
    fs::create_directories(venv / "bin");
    fs::create_directories(venv / "lib" / "python3.11" / "site-packages");
    fs::create_symlink("/usr/bin/python3", venv / "bin" / "python3");
    write_file(venv / python::kSetUpMarker, "");
  }
  void script(const std::string& name, const std::string& body) {
    write_file(install_ / "bin" / "resources" / "diffusers" / name, "import sys, json, os\n" + body);
  }
  // The set-up script: counts its runs, fails once when asked, is killed
  // once when asked after making part of an environment, else runs the real
  // one (whose pinned list holds nothing, so no pip runs).
  void setup_script() {
    write_file(install_ / "bin" / "resources" / "scripts" / "setup-linux.sh",
               "count=\"$HOME/setup-count\"\n"
               "echo $(( $(cat \"$count\" 2>/dev/null || echo 0) + 1 )) > \"$count\"\n"
               "if [ -f \"$HOME/setup-fail\" ]; then rm \"$HOME/setup-fail\"; exit 1; fi\n"
               "if [ -f \"$HOME/setup-killed\" ]; then rm \"$HOME/setup-killed\";\n"
               "  mkdir -p .venv/bin .venv/lib/python3.11/site-packages; ln -s /usr/bin/python3 .venv/bin/python3;\n"
               "  kill -9 $$; fi\n"
               "exec bash \"" + kivo_build::source_dir() + "/resources/scripts/setup-linux.sh\"\n");
  }
  int setup_count() const {
    const std::string text = read_file((test_home() / "setup-count").string());
    return text.empty() ? 0 : std::stoi(text);
  }
  RenderModelV3 render(const std::string& id, const std::string& extension = ".webp") {
    RenderModelV3 r = stored_render(id, "RENDERING", "DIFFUSERS");
    r.filename = app() + "/renders/" + id + extension;
    fs::remove(*r.filename);
    return r;
  }

  fs::path install_;
};

const char* kWritesOutput = R"(
req = json.loads(sys.stdin.read())
open(req["render"]["filename"], "wb").write(b"picture")
)";

TEST_F(DiffusersBridge, RequestBytesAndProgressLines) {
  make_venv();
  script("qwen-image-q4.py", R"(
data = sys.stdin.buffer.read()
req = json.loads(data)
open(req["render"]["filename"] + ".request", "wb").write(data)
open(req["render"]["filename"], "wb").write(b"picture")
for line in [b'{"step": 1}', b'plain text', b'\xff\xfe not utf8', b'{"step": -1}', b'{"step": 2.0}',
             b'{"status": "DONE"}', b'{"step": 3, "step": 4}', b'{"step": 2, "status": "RENDERING", "extra": 1}',
             b'{"status": "FINISHED"}']:
    sys.stdout.buffer.write(line + b'\r\n')
    sys.stdout.flush()
)");
  RenderModelV3 r = render("d1");
  r.status = "QUEUED";
  r.created = kivo_core::entities::Timestamp{60, 678000000};
  r.img2imgstrength = 0.5;
  r.scheduler = "EULER_A";
  r.loras = std::vector<kivo_core::entities::LoraRepo>{{"LOCAL", {"a.safetensors"}, 0.5f}, {"local", {"b"}, 1.0f}};

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = dispatch(r, r.id, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error() << "\n" << out << err;

  EXPECT_EQ(read_file(*r.filename + ".request"),
            "{\"render\":{\"id\":\"d1\",\"status\":\"QUEUED\",\"created\":60,\"img2imgstrength\":0.5,\"filename\":\"" +
                *r.filename + "\",\"loras\":[{\"repo\":\"" + app() +
                "/loras\",\"files\":[\"a.safetensors\"],\"strength\":0.5},{\"repo\":\"local\",\"files\":[\"b\"],"
                "\"strength\":1.0}],\"pipeline\":\"DIFFUSERS\",\"scheduler\":\"EULER_A\"},\"sampler_options\":{"
                "\"stochastic_sampling\":true,\"use_karras_sigmas\":false,\"use_exponential_sigmas\":false,"
                "\"use_beta_sigmas\":false}}");
  // Lines in order; invalid ones printed raw; the final word not stored.
  const auto at = [&](const std::string& needle) { return out.find(needle); };
  EXPECT_NE(at("Raw: plain text"), std::string::npos);
  EXPECT_NE(at("Raw: {\"step\": -1}"), std::string::npos);
  EXPECT_NE(at("Raw: {\"step\": 2.0}"), std::string::npos);
  EXPECT_NE(at("Raw: {\"status\": \"DONE\"}"), std::string::npos);
  EXPECT_NE(at("Raw: {\"step\": 3, \"step\": 4}"), std::string::npos);
  EXPECT_LT(at("Recieved PythonResponse { step: Some(1)"), at("Recieved PythonResponse { step: Some(2)"));
  EXPECT_NE(at("status word FINISHED"), std::string::npos);
  EXPECT_NE(err.find("stdout read error: "), std::string::npos);
  const RenderModelV3 after = stored("d1");
  EXPECT_EQ(after.status, "RENDERING");
  EXPECT_EQ(after.step, 2u);
  EXPECT_EQ(read_file(*r.filename), "picture");
}

TEST_F(DiffusersBridge, StderrFloodBeforeReadingStdin) {
  make_venv();
  script("qwen-image-q4.py", std::string("sys.stderr.write('x' * (1 << 20)); sys.stderr.flush()\n") + kWritesOutput);
  RenderModelV3 r = render("f1");
  testing::internal::CaptureStderr();
  auto result = dispatch(r, r.id, std::nullopt);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();
}

TEST_F(DiffusersBridge, FailuresTable) {
  make_venv();
  struct Case {
    const char* body;
    std::optional<std::string> reponame;
    std::string error;  // "<file>" stands for the render's filename
  };
  const Case cases[] = {
      {"sys.stdin.read(); sys.stderr.write('boom'); sys.exit(1)\n", std::nullopt,
       "Python subprocess failed: exit status: 1\nboom"},
      {"sys.stdin.read(); os.kill(os.getpid(), 9)\n", std::nullopt,
       "Python subprocess failed: signal: 9 (SIGKILL)\n"},
      {"sys.stdin.read()\n", std::nullopt, "The script ended without writing <file>"},
      {"", std::string("Qwen/Qwen-Image"), "The generation script qwen-image.py is not installed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    script("qwen-image-q4.py", c.body);
    RenderModelV3 r = render("x" + std::to_string(++n));
    r.reponame = c.reponame;
    std::string expected = c.error;
    if (auto p = expected.find("<file>"); p != std::string::npos) expected.replace(p, 6, *r.filename);
    auto result = dispatch(r, r.id, std::nullopt);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error(), expected);
  }
  // Unsafe inputs are refused before any child starts.
  RenderModelV3 r = render("x9");
  r.loras = std::vector<kivo_core::entities::LoraRepo>{{"LOCAL", {"../../secret"}, 1.0f}};
  EXPECT_EQ(dispatch(r, r.id, std::nullopt).error(), "A LOCAL LoRA file must be a plain file name: ../../secret");
  r.loras.reset();
  r.filename = "/tmp/outside.webp";
  EXPECT_EQ(dispatch(r, r.id, std::nullopt).error(), "The render's filename is outside the app folder: /tmp/outside.webp");
}

bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(DiffusersBridge, CancelStopsTheWholeProcessGroup) {
  make_venv();
  script("qwen-image-q4.py", R"PY(
import subprocess, time
req = json.loads(sys.stdin.read())
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
open(req["render"]["filename"] + ".pid", "w").write(str(child.pid))
print('{"step": 1}', flush=True)
time.sleep(600)
)PY");
  RenderModelV3 r = render("k1");
  auto running = std::async(std::launch::async, [&] { return dispatch(r, r.id, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return !read_file(*r.filename + ".pid").empty() && stored("k1").step == 1u; }));
  const pid_t grandchild = std::stoi(read_file(*r.filename + ".pid"));
  // The environment is in use: a reset is refused.
  bool removed = false;
  EXPECT_FALSE(python::reset_environment([&] { removed = true; }));
  EXPECT_FALSE(removed);
  set_status("k1", "CANCEL");
  auto result = running.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(stored("k1").status, "CANCELED");
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(DiffusersBridge, ChildEnvironmentOnlyInTheChild) {
  make_venv();
  script("qwen-image-q4.py", std::string("json.dump(dict(os.environ), open(os.environ['HOME'] + '/env.json', 'w'))\n") +
                                 kWritesOutput);
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  json env;
  for (int i = 0; i < 3; ++i) {
    RenderModelV3 r = render("v" + std::to_string(i));
    auto result = dispatch(r, r.id, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    env = json::parse(read_file((test_home() / "env.json").string()));
  }
  const std::string venv = app() + "/.venv";
  EXPECT_EQ(env["VIRTUAL_ENV"], venv);
  EXPECT_EQ(env["PATH"], venv + "/bin:" + path_before);
  EXPECT_EQ(env["PYTHONPATH"], venv + "/lib/python3.11/site-packages");
  EXPECT_EQ(env["PYTORCH_ALLOC_CONF"], "expandable_segments:True");
  EXPECT_EQ(std::getenv("VIRTUAL_ENV"), nullptr);
  EXPECT_EQ(std::getenv("PATH") ? std::string(std::getenv("PATH")) : "", path_before);
  EXPECT_EQ(std::getenv("PYTORCH_ALLOC_CONF"), nullptr);
}

TEST_F(DiffusersBridge, SetUpOnceRetriedAfterFailureAndAfterReset) {
  setup_script();
  script("qwen-image-q4.py", kWritesOutput);
  write_file(test_home() / "setup-fail", "1");
  RenderModelV3 first = render("s1");
  auto failed = dispatch(first, first.id, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The Python environment could not be set up (setup script exit status: 1)");
  EXPECT_FALSE(fs::exists(app() + "/.venv"));
  EXPECT_EQ(setup_count(), 1);

  // Two first runs at once: one set-up.
  RenderModelV3 a = render("s2"), b = render("s3");
  auto ra = std::async(std::launch::async, [&] { return dispatch(a, a.id, std::nullopt); });
  auto rb = std::async(std::launch::async, [&] { return dispatch(b, b.id, std::nullopt); });
  auto result_a = ra.get(), result_b = rb.get();
  ASSERT_TRUE(result_a.ok()) << result_a.error();
  ASSERT_TRUE(result_b.ok()) << result_b.error();
  EXPECT_EQ(setup_count(), 2);
  EXPECT_TRUE(fs::exists(app() + "/.venv/bin/python3"));

  ASSERT_TRUE(python::reset_environment([&] { fs::remove_all(app() + "/.venv"); }));
  RenderModelV3 c = render("s4");
  auto again = dispatch(c, c.id, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(setup_count(), 3);
}

// An environment is taken as set up only with the marker its whole set-up
// writes last: whatever a cut removal or a killed set-up left is removed
// (links in it not followed) and set up again by the next render.
TEST_F(DiffusersBridge, AnEnvironmentWhoseSetUpDidNotFinishIsSetUpAgain) {
  setup_script();
  script("qwen-image-q4.py", kWritesOutput);
  const fs::path venv = app() + "/.venv";
  const fs::path canary = test_home() / "canary";
  write_file(canary / "keep.txt", "a user's file");
  const fs::path stub_python = test_home() / "killed-python";
  // Makes part of the script's work folder, then kills the script.
  write_file(stub_python, "#!/bin/sh\nmkdir -p \"$4/bin\" \"$4/lib\"\nkill -9 $PPID\nexit 1\n");
  fs::permissions(stub_python, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::function<void()> leave;  // leaves what was cut; may render once itself
  };
  const Case cases[] = {
      {"a reset cut mid-way",
       [&] {
         fs::create_directories(venv / "bin");
         fs::create_directories(venv / "lib" / "python3.11" / "site-packages");
         fs::create_symlink("/usr/bin/python3", venv / "bin" / "python3");
         write_file(venv / "lib" / "left.py", "x");
         fs::create_directory_symlink(canary, venv / "lib" / "canary");
       }},
      {"a set-up script killed before its end",
       [&] {
         write_file(test_home() / "setup-killed", "1");
         RenderModelV3 r = render("u0");
         auto killed = dispatch(r, r.id, std::nullopt);
         ASSERT_FALSE(killed.ok());
         EXPECT_EQ(killed.error(), "The Python environment could not be set up (setup script signal: 9 (SIGKILL))");
       }},
      {"the set-up's python killed with the script",
       [&] {
         ::setenv("KIVO_SETUP_PYTHON", stub_python.c_str(), 1);
         RenderModelV3 r = render("u0");
         auto killed = dispatch(r, r.id, std::nullopt);
         ::unsetenv("KIVO_SETUP_PYTHON");
         ASSERT_FALSE(killed.ok());
         EXPECT_FALSE(fs::exists(venv));
         // Its work folder goes at the next start.
         const int folder = ::open(app().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         const auto aside = python::set_aside_leftovers(folder);
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(kivo_core::files::remove_tree_at(folder, aside[0]), 0);
         ::close(folder);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(python::reset_environment([&] { fs::remove_all(venv); }));
    c.leave();
    const int runs_before = setup_count();
    RenderModelV3 r = render("u" + std::to_string(++n));
    auto result = dispatch(r, r.id, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(setup_count(), runs_before + 1);
    EXPECT_TRUE(python::set_up_whole(venv.string()));
    EXPECT_FALSE(fs::exists(venv / "lib" / "left.py"));
    EXPECT_EQ(read_file((canary / "keep.txt").string()), "a user's file");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(app()))
      if (entry.path().filename().string().rfind(".venv.", 0) == 0) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kivo_test
