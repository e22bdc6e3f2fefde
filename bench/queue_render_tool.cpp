// Puts one render in a queue database the way the interface's Generate form
// would, and reads a render's status back, for benchmark scripts that drive
// the real program (which serves no interface when headless).
//
//   bench_queue_render add QUEUE.db --out FILE.png [--model=sdxl|flux-schnell] [--size=1024] [--steps=N]
//                          [--seed=1] [--prompt=TEXT] [--negative=TEXT] [--guidance=G] [--bitdepth=16]
//   bench_queue_render status QUEUE.db ID     prints "<status> <step>"
//
// --model picks the form's settings for that model (the later options
// change them): sdxl (the default) renders 2 steps at guidance 7.5 from the
// default repositories; flux-schnell the Q8_0 GGUF of
// city96/FLUX.1-schnell-gguf, 4 steps, guidance 1 (no negative pass).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/db/db_queue.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_queue_render add QUEUE.db --out FILE [--model=sdxl|flux-schnell] [--size=N] [--steps=N] "
               "[--seed=N] "
               "[--prompt=TEXT] [--negative=TEXT] [--guidance=G] [--bitdepth=16|32]\n"
               "       bench_queue_render status QUEUE.db ID\n");
  return 2;
}

bool option(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string path = argv[2];
  // The store prints its own progress lines on stdout; keep ours apart.
  std::FILE* out = stdout;
  if (command == "status") {
    if (argc != 4) return usage();
    auto queue = kivo_core::db_queue::load_queue_at(path);
    auto render = kivo_core::db_queue::get_render(queue, argv[3]);
    if (!render) {
      std::fprintf(stderr, "%s\n", render.error().c_str());
      return 1;
    }
    std::fprintf(out, "STATUS %s %llu\n", render->status.c_str(),
                 static_cast<unsigned long long>(render->step.value_or(0)));
    return 0;
  }
  if (command != "add") return usage();

  std::string model = "sdxl";
  for (int i = 3; i < argc; ++i) (void)option(argv[i], "model", model);
  kivo_core::entities::RenderModelV3 render;
  render.status = "QUEUED";
  render.pos = "red cat, blue sky";
  render.neg = "dog";
  render.seed = 1;
  render.width = render.height = 1024;
  if (model == "sdxl") {
    render.pipeline = "SDXL";
    render.steps = 2;
    render.guidance = 7.5;
    render.bitdepth = 16;
  } else if (model == "flux-schnell") {
    render.pipeline = "FLUX_SCHNELL_Q";
    render.reponame = "city96/FLUX.1-schnell-gguf";
    render.repofiles = std::vector<std::string>{"flux1-schnell-Q8_0.gguf"};
    render.steps = 4;
    render.guidance = 1.0;
    render.time_shift = 1.15;
    render.scheduler = "EXPONENTIAL";
  } else {
    return usage();
  }
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (option(arg, "model", value)) {
      continue;
    } else if (arg == "--out" && i + 1 < argc) {
      render.filename = argv[++i];
    } else if (option(arg, "size", value)) {
      render.width = render.height = std::stoull(value);
    } else if (option(arg, "steps", value)) {
      render.steps = std::stoull(value);
    } else if (option(arg, "seed", value)) {
      render.seed = std::stoull(value);
    } else if (option(arg, "prompt", value)) {
      render.pos = value;
    } else if (option(arg, "negative", value)) {
      render.neg = value;
    } else if (option(arg, "guidance", value)) {
      render.guidance = std::stod(value);
    } else if (option(arg, "bitdepth", value)) {
      render.bitdepth = static_cast<uint8_t>(std::stoul(value));
    } else {
      return usage();
    }
  }
  if (!render.filename) return usage();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  render.created = kivo_core::entities::Timestamp{
      secs.count(), static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count())};
  render.id = std::to_string(secs.count());

  auto queue = kivo_core::db_queue::load_queue_at(path);
  if (auto stored = kivo_core::db_queue::update_render(queue, render); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return 1;
  }
  std::fprintf(out, "ID %s\n", render.id->c_str());
  return 0;
}
