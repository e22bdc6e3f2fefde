// The three chat families loaded from tiny GGUF files (float and block
// formats, tools/chat/tiny_chat_gguf.py) against python3-torch on the
// dequantized weights with the kernels' activation quantization: the prompt
// pass, the prompt fed id by id and a greedy run, at 1, 2, 3 and 8 threads
// and on every kernel path this CPU has.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/models/gemma3/gemma3_model.h"
#include "platform/models/qwen2/qwen2_model.h"
#include "platform/models/qwen3/qwen3_model.h"
#include "platform/tensor/gguf/quant_matmul.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo::llm {
namespace {

namespace fs = std::filesystem;
namespace gguf = kivo::tensor::gguf;

struct Cases {
  fs::path dir;
  nlohmann::json cases;
  std::map<std::string, std::vector<float>> logits;
};

Cases& cases() {
  static Cases* loaded = [] {
    auto* c = new Cases;
    auto path = kivo::fixtures::reference_file("tools/chat/tiny_chat_gguf.py");
    if (!path.ok()) {
      ADD_FAILURE() << path.error();
      return c;
    }
    c->dir = path->parent_path();
    std::ifstream in(*path, std::ios::binary);
    std::vector<char> blob((std::istreambuf_iterator<char>(in)), {});
    uint64_t size;
    std::memcpy(&size, blob.data(), 8);
    const auto header = nlohmann::json::parse(std::string(blob.begin() + 8, blob.begin() + 8 + size));
    c->cases = nlohmann::json::parse(header["__metadata__"]["cases"].get<std::string>());
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      const uint64_t begin = entry["data_offsets"][0], end = entry["data_offsets"][1];
      std::vector<float> values((end - begin) / 4);
      std::memcpy(values.data(), blob.data() + 8 + size + begin, end - begin);
      c->logits[name] = std::move(values);
    }
    return c;
  }();
  return *loaded;
}

Result<GgufDecoder> load(const std::string& family, const fs::path& path, size_t threads) {
  if (family == "qwen2") return kivo::models::qwen2::load(path, threads);
  if (family == "qwen3") return kivo::models::qwen3::load(path, threads);
  return kivo::models::gemma3::load(path, threads);
}

float worst_difference(const std::vector<float>& got, const float* want) {
  float worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i]) / (1.0f + std::abs(want[i])));
  }
  return worst;
}

class GgufModels : public ::testing::TestWithParam<std::string> {};

TEST_P(GgufModels, MatchTorchOnDequantizedWeights) {
  const Cases& all = cases();
  ASSERT_TRUE(all.cases.contains(GetParam()));
  const auto& c = all.cases[GetParam()];
  const auto prompt = c["prompt"].get<std::vector<uint32_t>>();
  const auto greedy = c["greedy"].get<std::vector<uint32_t>>();
  const std::vector<float>& steps = all.logits.at(GetParam() + "/expected.step_logits");
  const uint64_t vocab = c["vocab"];
  std::vector<gguf::KernelPath> paths;
  for (auto p : {gguf::KernelPath::Scalar, gguf::KernelPath::Avx2, gguf::KernelPath::Avx512}) {
    if (gguf::kernel_path_supported(p)) paths.push_back(p);
  }
  for (const auto path : paths) {
    ASSERT_TRUE(gguf::set_kernel_path(path));
    // Other thread counts give the one-thread logits bit for bit.
    std::vector<float> one_thread;
    for (size_t threads : {1u, 2u, 3u, 8u}) {
      std::vector<float> all_logits;
      SCOPED_TRACE(std::string(gguf::kernel_path_name(path)) + " kernels, " + std::to_string(threads) + " threads");
      auto loaded = load(c["family"], all.dir / c["file"].get<std::string>(), threads);
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      Decoder& d = *loaded->decoder;
      ASSERT_EQ(d.config().vocab, vocab);
      ASSERT_TRUE(d.reserve(prompt.size() + greedy.size()).ok());
      auto logits = d.forward(prompt, 0);
      ASSERT_TRUE(logits.ok()) << logits.error();
      all_logits.insert(all_logits.end(), logits->begin(), logits->end());
      EXPECT_LT(worst_difference(*logits, steps.data()), 3e-3f) << "prompt pass";
      for (size_t s = 0; s + 1 < greedy.size(); ++s) {
        const auto best = std::max_element(logits->begin(), logits->end()) - logits->begin();
        ASSERT_EQ(static_cast<uint32_t>(best), greedy[s]) << "step " << s;
        const uint32_t id[1] = {greedy[s]};
        logits = d.forward(id, prompt.size() + s);
        ASSERT_TRUE(logits.ok());
        all_logits.insert(all_logits.end(), logits->begin(), logits->end());
        EXPECT_LT(worst_difference(*logits, steps.data() + (s + 1) * vocab), 3e-3f) << "step " << s + 1;
      }
      ASSERT_TRUE(d.reserve(prompt.size()).ok());
      for (size_t i = 0; i < prompt.size(); ++i) {
        logits = d.forward(std::span(prompt).subspan(i, 1), i);
        ASSERT_TRUE(logits.ok());
      }
      EXPECT_LT(worst_difference(*logits, steps.data()), 3e-3f) << "split prompt";
      all_logits.insert(all_logits.end(), logits->begin(), logits->end());
      if (threads == 1) {
        one_thread = all_logits;
      } else {
        EXPECT_TRUE(all_logits == one_thread) << "logits differ from one thread's";
      }
    }
  }
  gguf::set_kernel_path(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(TinyFiles, GgufModels,
                         ::testing::Values("qwen2-f32", "qwen2-q8_0", "qwen3-f16", "qwen3-q4_k", "gemma3-f32",
                                           "gemma3-q8_0"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(GgufModelFiles, WrongArchitectureAndBrokenFilesAreErrorsNamingTheFile) {
  const Cases& all = cases();
  const fs::path qwen3 = all.dir / all.cases["qwen3-f16"]["file"].get<std::string>();
  auto as_gemma = kivo::models::gemma3::load(qwen3, 1);
  ASSERT_FALSE(as_gemma.ok());
  EXPECT_EQ(as_gemma.error(), qwen3.string() + ": the model's architecture is qwen3, not gemma3");

  // Every prefix of a real file, and bytes flipped at many places, fail
  // cleanly or load: never a crash.
  std::ifstream in(qwen3, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const fs::path broken = all.dir / "tiny_chat_broken.gguf";
  auto write = [&](const std::vector<char>& data) {
    std::ofstream(broken, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  };
  for (size_t cut : {0ul, 3ul, 8ul, 24ul, 100ul, 1000ul, bytes.size() / 2, bytes.size() - 1}) {
    write(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto loaded = kivo::models::qwen3::load(broken, 1);
    EXPECT_FALSE(loaded.ok()) << cut;
    if (!loaded.ok()) {
      EXPECT_EQ(loaded.error().rfind(broken.string() + ": ", 0), 0u);
    }
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<char> damaged = bytes;
    for (int i = 0; i < 4; ++i) damaged[rng() % std::min<size_t>(damaged.size(), 2048)] ^= static_cast<char>(1 + rng() % 255);
    write(damaged);
    auto loaded = kivo::models::qwen3::load(broken, 1);
    if (loaded.ok()) {
      ASSERT_TRUE(loaded->decoder->reserve(4).ok());
      const std::vector<uint32_t> ids = {1, 2};
      (void)loaded->decoder->forward(ids, 0);
    }
  }
  fs::remove(broken);
}


// A file image of the GGUF layout, written field by field: a qwen3 header
// whose counts a test chooses, over two small float tensors.
class CraftedGguf {
 public:
  struct Count {
    std::string key;
    uint64_t value;
    bool wide = true;  // u64, else u32
  };

  explicit CraftedGguf(const std::vector<Count>& counts) {
    const std::vector<std::string> tensors = {"token_embd.weight", "blk.0.attn_q.weight"};
    u32(0x46554747);
    u32(3);
    u64(tensors.size());
    u64(counts.size() + 2);
    text("general.architecture");
    u32(8);
    text("qwen3");
    text("qwen3.attention.layer_norm_rms_epsilon");
    u32(6);
    const float eps = 1e-6f;
    bytes_.append(reinterpret_cast<const char*>(&eps), 4);
    for (const Count& c : counts) {
      text(c.key);
      if (c.wide) {
        u32(10);
        u64(c.value);
      } else {
        u32(4);
        u32(static_cast<uint32_t>(c.value));
      }
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
      text(tensors[i]);
      u32(2);
      u64(kSide);
      u64(kSide);
      u32(0);  // F32
      u64(i * kSide * kSide * 4);
    }
    bytes_.resize((bytes_.size() + 31) / 32 * 32, '\0');
    bytes_.append(tensors.size() * kSide * kSide * 4, '\0');
  }
  const std::string& bytes() const { return bytes_; }

 private:
  static constexpr uint64_t kSide = 8;
  void u32(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  void u64(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 8); }
  void text(const std::string& t) {
    u64(t.size());
    bytes_ += t;
  }
  std::string bytes_;
};

TEST(GgufModelFiles, CountsFromTheFileAreCheckedBeforeTheyDriveWork) {
  char folder[] = "/tmp/kivo-gguf-counts-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path path = fs::path(folder) / "crafted.gguf";
  using Count = CraftedGguf::Count;
  auto counts = [](std::vector<Count> changed) {
    std::vector<Count> all = {{"qwen3.context_length", 64},        {"qwen3.embedding_length", 8},
                              {"qwen3.block_count", 1},            {"qwen3.feed_forward_length", 16},
                              {"qwen3.attention.head_count", 2},   {"qwen3.attention.head_count_kv", 1},
                              {"qwen3.attention.key_length", 4}};
    for (const Count& c : changed) {
      for (Count& a : all) {
        if (a.key == c.key) a = c;
      }
    }
    return all;
  };
  const struct {
    const char* what;
    std::vector<Count> counts;
    std::string error;
  } cases[] = {
      {"2^40 blocks", counts({{"qwen3.block_count", uint64_t{1} << 40}}),
       "block_count 1099511627776 is more than the 2 tensors the file holds"},
      {"2^32 - 1 blocks as u32", counts({{"qwen3.block_count", 0xFFFFFFFFu, false}}),
       "block_count 4294967295 is more than the 2 tensors the file holds"},
      {"a block without its tensors", counts({{"qwen3.block_count", 2}}),
       "block_count is 2 but the file has no tensor blk.1.attn_q.weight"},
      {"head widths that wrap", counts({{"qwen3.attention.head_count", uint64_t{1} << 32},
                                        {"qwen3.attention.head_count_kv", uint64_t{1} << 32},
                                        {"qwen3.attention.key_length", uint64_t{1} << 32}}),
       "are wider than any weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CraftedGguf file(c.counts);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.bytes();
    // On a thread of its own: a loader that works through the count fails
    // the test instead of holding it.
    auto task = std::make_shared<std::packaged_task<Result<GgufDecoder>()>>(
        [path] { return kivo::models::qwen3::load(path, 1); });
    auto loaded = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = loaded.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(path.string() + ": ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kivo::llm
