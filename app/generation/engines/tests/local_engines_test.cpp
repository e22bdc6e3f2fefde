// The local engines hand the memory a render freed back to the system once
// it ends: with decay off the allocator would otherwise keep the last
// render's whole footprint in an idle program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/generation/engines/local_engines.h"
#include "core/db/db_queue.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"
#include "platform/tensor/allocator.h"

namespace kivo_lib::generation {
namespace {

namespace fs = std::filesystem;

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

// Bytes of freed pages the allocator still holds (dirty and muzzy, every arena).
size_t cached_free_bytes() {
  auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return 0;
  uint64_t epoch = 1;
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);  // refreshes the statistics
  size_t pages = 0;
  for (const char* name : {"stats.arenas.4096.pdirty", "stats.arenas.4096.pmuzzy"}) {
    size_t value = 0;
    size = sizeof(value);
    EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
    pages += value;
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(LocalEnginesTest, ARenderLeavesNoFreedMemoryWithTheAllocator) {
  ASSERT_TRUE(kivo::tensor::caching_allocator().has_value()) << "the test must run on the caching allocator";
  std::string error;
  const kivo_test::TinySdxlCheckpoint* checkpoint = kivo_test::shared_checkpoint(&error);
  ASSERT_NE(checkpoint, nullptr) << error;
  EngineRegistry engines;
  add_local_engines(engines, [checkpoint] { return checkpoint->run_options(); });
  ASSERT_TRUE(engines.sdxl);

  // Freed, touched memory the allocator keeps, as a render's weights would be.
  constexpr size_t kHeld = size_t{256} << 20;
  void* block = std::malloc(kHeld);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kHeld);
  std::free(block);
  ASSERT_GE(cached_free_bytes(), kHeld);

  const fs::path dir = kivo_test::make_temp_dir("kivo-local-engines");
  auto queue = kivo_core::db_queue::load_queue_at((dir / "queue.db").string());
  const kivo_test::ReferenceCase& c = checkpoint->cases().front();
  RenderModelV3 render;
  render.id = "1";
  render.status = "RENDERING";
  render.pos = c.prompt;
  render.neg = c.negative;
  render.seed = c.seed;
  render.width = c.width;
  render.height = c.height;
  render.steps = c.steps;
  render.guidance = c.guidance;
  render.bitdepth = 32;
  render.pipeline = "SDXL";
  render.filename = (dir / "render.png").string();
  ASSERT_TRUE(kivo_core::db_queue::update_render(queue, render).ok());

  auto rendered = engines.sdxl(OptionalDb(queue), render, nullptr, std::nullopt);
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  EXPECT_TRUE(fs::exists(render.filename.value()));
  EXPECT_LT(cached_free_bytes(), kHeld / 16) << "the engine hands freed pages back when the render ends";

  queue.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kivo_lib::generation
