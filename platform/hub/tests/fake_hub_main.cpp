// The fake hub program: serves FakeHub on 127.0.0.1 (ephemeral ports),
// prints "listening <port>" once it accepts connections, and runs until a
// signal. Repositories and the search answer come from a seed file
// (--seed <file.json>) or a small built-in set:
//   {"search": [ {...model entry...} ],
//    "repos": {"org/name": {"files": {"path": "content" | {"size": N, "lfs": true}},
//                           "token": "...", "gated": false}}}
// A file given by size is that many bytes of a repeating pattern, so a
// download takes a while without a large seed. With --hold-search <text>, a
// search for exactly that text waits until the program gets SIGUSR1 (a slow
// hub); every search then prints "search <text>" as it arrives.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/hub/tests/fake_hub.h"

namespace {

using kivo::hub::testing::FakeFile;
using kivo::hub::testing::FakeHub;
using kivo::hub::testing::FakeRepo;

constexpr const char* kBuiltInSeed = R"({
  "search": [
    {"id": "kivo-test/tiny-sdxl", "downloads": 1200, "likes": 12, "pipeline_tag": "text-to-image",
     "tags": ["diffusers", "safetensors"], "lastModified": "2026-11-02T10:00:00.000Z"},
    {"id": "kivo-test/tiny-flux", "downloads": 800, "likes": 8, "pipeline_tag": "text-to-image",
     "tags": ["gguf"], "lastModified": "2026-10-12T10:00:00.000Z"},
    {"id": "kivo-test/tiny-chat", "downloads": 90, "likes": 1, "pipeline_tag": "text-generation",
     "tags": ["gguf"], "lastModified": "2026-09-01T10:00:00.000Z"}
  ],
  "repos": {
    "kivo-test/tiny-sdxl": {"files": {"README.md": "# tiny-sdxl\n", "model_index.json": "{}",
                                      "unet/diffusion_pytorch_model.safetensors": {"size": 4194304, "lfs": true}}},
    "kivo-test/tiny-flux": {"files": {"README.md": "# tiny-flux\n", "flux1-q8_0.gguf": {"size": 2097152, "lfs": true}}},
    "kivo-test/tiny-chat": {"files": {"README.md": "# tiny-chat\n", "model-q8_0.gguf": {"size": 1048576, "lfs": true}}}
  }
})";

FakeFile file_from(const nlohmann::json& spec) {
  if (spec.is_string()) return FakeFile::text(spec.get<std::string>());
  const size_t size = spec.value("size", size_t{0});
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  FakeFile f = FakeFile::text(std::move(body), spec.value("lfs", false));
  if (f.lfs) f.redirect = FakeFile::Redirect::kOtherHost;
  return f;
}

int usage() {
  std::cerr << "usage: fake_hub [--seed <file.json>] [--hold-search <text>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed_text = kBuiltInSeed;
  std::optional<std::string> held_search;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold-search") == 0 && i + 1 < argc) {
      held_search = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::cerr << "fake_hub: cannot read " << argv[i] << "\n";
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      seed_text = text.str();
    } else {
      return usage();
    }
  }
  nlohmann::json seed = nlohmann::json::parse(seed_text, nullptr, false);
  if (seed.is_discarded() || !seed.is_object()) {
    std::cerr << "fake_hub: the seed is not a JSON object\n";
    return 2;
  }

  // The servers' threads inherit the blocked signals; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeHub hub;
  hub.set_search_reply(200, seed.value("search", nlohmann::json::array()).dump());
  const nlohmann::json repos = seed.value("repos", nlohmann::json::object());
  for (const auto& [id, spec] : repos.items()) {
    FakeRepo repo;
    const nlohmann::json files = spec.value("files", nlohmann::json::object());
    for (const auto& [path, file] : files.items()) {
      repo.add(path, file_from(file));
    }
    if (spec.contains("token")) repo.token = spec["token"].get<std::string>();
    repo.gated = spec.value("gated", false);
    hub.add_repo(id, std::move(repo));
  }

  std::mutex print_mu;
  if (held_search) {
    hub.on_search([&print_mu](const std::string& text) {
      std::lock_guard lock(print_mu);
      std::cout << "search " << text << std::endl;
    });
    hub.hold_searches_for(*held_search);
  }

  const std::string endpoint = hub.endpoint();
  std::cout << "listening " << endpoint.substr(endpoint.rfind(':') + 1) << std::endl;
  for (;;) {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (signal_number != SIGUSR1) break;
    hub.release_searches();
  }
  return 0;
}
