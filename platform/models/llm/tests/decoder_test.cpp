// The decoder of the three chat families on tiny random float weights
// against python3-torch (tools/chat/tiny_chat_reference.py): the prompt pass,
// the same prompt fed one id at a time, and a greedy continuation, at 1, 2,
// 3 and 8 threads. Gemma 3 runs past its sliding window and through a global
// layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/models/llm/decoder.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo::llm {
namespace {

// The reference file read whole: tensors as float32 views.
struct Fixture {
  std::vector<uint8_t> blob;
  size_t data_start = 0;
  nlohmann::json header;
  nlohmann::json configs;

  static Fixture load(const std::string& path) {
    Fixture f;
    std::ifstream in(path, std::ios::binary);
    f.blob.assign(std::istreambuf_iterator<char>(in), {});
    uint64_t size;
    std::memcpy(&size, f.blob.data(), 8);
    f.header = nlohmann::json::parse(std::string(f.blob.begin() + 8, f.blob.begin() + 8 + size));
    f.data_start = 8 + size;
    f.configs = nlohmann::json::parse(f.header["__metadata__"]["configs"].get<std::string>());
    return f;
  }
  WeightView view(const std::string& name) const {
    if (!header.contains(name)) return {};
    const auto& e = header[name];
    const auto shape = e["shape"].get<std::vector<uint64_t>>();
    const uint64_t begin = e["data_offsets"][0], end = e["data_offsets"][1];
    WeightView w;
    w.format = kFormatF32;
    w.rows = shape.size() == 2 ? shape[0] : 1;
    w.cols = shape.back();
    w.data = blob.data() + data_start + begin;
    w.bytes = end - begin;
    return w;
  }
  std::vector<float> floats(const std::string& name) const {
    const WeightView w = view(name);
    std::vector<float> out(w.rows * w.cols);
    std::memcpy(out.data(), w.data, out.size() * 4);
    return out;
  }
};

DecoderConfig config_of(const nlohmann::json& c) {
  DecoderConfig d;
  const std::string family = c["family"];
  d.family = family == "qwen2" ? DecoderFamily::Qwen2 : family == "qwen3" ? DecoderFamily::Qwen3 : DecoderFamily::Gemma3;
  d.vocab = c["vocab"];
  d.hidden = c["hidden"];
  d.layers = c["layers"];
  d.heads = c["heads"];
  d.kv_heads = c["kv_heads"];
  d.head_dim = c["head_dim"];
  d.ffn = c["ffn"];
  d.context_length = c["context"];
  d.norm_eps = c["eps"];
  d.rope_base = c["rope_base"];
  d.rope_scale = c["rope_scale"];
  d.rope_base_local = c["rope_base_local"];
  d.sliding_window = c["window"];
  return d;
}

DecoderWeights weights_of(const Fixture& f, const std::string& p, uint64_t layers) {
  DecoderWeights w;
  w.embedding = f.view(p + "token_embd.weight");
  w.output_norm = f.view(p + "output_norm.weight");
  w.output = f.view(p + "output.weight");
  for (uint64_t i = 0; i < layers; ++i) {
    const std::string b = p + "blk." + std::to_string(i) + ".";
    LayerWeights l;
    l.attn_norm = f.view(b + "attn_norm.weight");
    l.q = f.view(b + "attn_q.weight");
    l.k = f.view(b + "attn_k.weight");
    l.v = f.view(b + "attn_v.weight");
    l.o = f.view(b + "attn_output.weight");
    l.q_bias = f.view(b + "attn_q.bias");
    l.k_bias = f.view(b + "attn_k.bias");
    l.v_bias = f.view(b + "attn_v.bias");
    l.q_norm = f.view(b + "attn_q_norm.weight");
    l.k_norm = f.view(b + "attn_k_norm.weight");
    l.post_attn_norm = f.view(b + "post_attention_norm.weight");
    l.ffn_norm = f.view(b + "ffn_norm.weight");
    l.gate = f.view(b + "ffn_gate.weight");
    l.up = f.view(b + "ffn_up.weight");
    l.down = f.view(b + "ffn_down.weight");
    l.post_ffn_norm = f.view(b + "post_ffw_norm.weight");
    w.layers.push_back(l);
  }
  return w;
}

void expect_close(const std::vector<float>& got, const float* want, size_t n, const std::string& what) {
  ASSERT_EQ(got.size(), n) << what;
  float worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got[i] - want[i]) / (1.0f + std::abs(want[i])));
  EXPECT_LT(worst, 2e-4f) << what;
}

class DecoderReference : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    auto path = kivo::fixtures::reference_file("tools/chat/tiny_chat_reference.py");
    ASSERT_TRUE(path.ok()) << path.error();
    fixture_ = new Fixture(Fixture::load(path->string()));
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  static Fixture* fixture_;
};
Fixture* DecoderReference::fixture_ = nullptr;

TEST_P(DecoderReference, PromptSplitPromptAndGreedyRunsMatchTorch) {
  const Fixture& f = *fixture_;
  const auto& c = f.configs[GetParam()];
  const std::string p = GetParam() + "/";
  const auto prompt = c["prompt"].get<std::vector<uint32_t>>();
  const auto greedy = c["greedy"].get<std::vector<uint32_t>>();
  const auto prompt_logits = f.floats(p + "expected.prompt_logits");
  const auto step_logits = f.floats(p + "expected.step_logits");
  const DecoderConfig config = config_of(c);
  // Every share of every job is computed the same way whichever thread
  // takes it: other thread counts give the one-thread logits bit for bit.
  std::vector<float> one_thread;
  for (size_t threads : {1u, 2u, 3u, 8u}) {
    std::vector<float> all_logits;
    SCOPED_TRACE(GetParam() + " at " + std::to_string(threads) + " threads");
    auto decoder = Decoder::create(config, weights_of(f, p, config.layers), nullptr, threads);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    Decoder& d = **decoder;
    ASSERT_TRUE(d.reserve(prompt.size() + greedy.size()).ok());

    // One pass over the prompt, then greedy steps.
    auto logits = d.forward(prompt, 0);
    ASSERT_TRUE(logits.ok()) << logits.error();
    all_logits.insert(all_logits.end(), logits->begin(), logits->end());
    expect_close(*logits, prompt_logits.data(), config.vocab, "prompt pass");
    for (size_t s = 0; s + 1 < greedy.size(); ++s) {
      const auto best = std::max_element(logits->begin(), logits->end()) - logits->begin();
      ASSERT_EQ(static_cast<uint32_t>(best), greedy[s]) << "step " << s;
      const uint32_t id[1] = {greedy[s]};
      logits = d.forward(id, prompt.size() + s);
      ASSERT_TRUE(logits.ok());
      all_logits.insert(all_logits.end(), logits->begin(), logits->end());
      expect_close(*logits, step_logits.data() + (s + 1) * config.vocab, config.vocab, "step " + std::to_string(s + 1));
    }

    // The prompt one id at a time gives the same last logits.
    ASSERT_TRUE(d.reserve(prompt.size()).ok());
    for (size_t i = 0; i < prompt.size(); ++i) {
      logits = d.forward(std::span(prompt).subspan(i, 1), i);
      ASSERT_TRUE(logits.ok());
    }
    expect_close(*logits, prompt_logits.data(), config.vocab, "split prompt");
    all_logits.insert(all_logits.end(), logits->begin(), logits->end());
    if (threads == 1) {
      one_thread = all_logits;
    } else {
      EXPECT_TRUE(all_logits == one_thread) << "logits differ from one thread's";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, DecoderReference, ::testing::Values("qwen2", "qwen3", "gemma3"));

TEST(Decoder, RefusesWrongShapesAndPositionsBeyondTheCache) {
  auto path = kivo::fixtures::reference_file("tools/chat/tiny_chat_reference.py");
  ASSERT_TRUE(path.ok()) << path.error();
  const Fixture f = Fixture::load(path->string());
  const DecoderConfig config = config_of(f.configs["qwen3"]);

  DecoderWeights wrong = weights_of(f, "qwen3/", config.layers);
  std::swap(wrong.layers[1].gate, wrong.layers[1].down);
  EXPECT_EQ(Decoder::create(config, wrong, nullptr, 1).error(), "weight blk.1.ffn_gate is 64x80, expected 80x64");
  DecoderWeights missing = weights_of(f, "qwen3/", config.layers);
  missing.layers[0].k_norm = {};
  EXPECT_EQ(Decoder::create(config, missing, nullptr, 1).error(), "missing weight blk.0.attn_k_norm");
  DecoderWeights quantized = weights_of(f, "qwen3/", config.layers);
  quantized.layers[0].q.format = 8;
  EXPECT_EQ(Decoder::create(config, quantized, nullptr, 1).error(), "weight blk.0.attn_q has an unsupported format 8");

  auto decoder = Decoder::create(config, weights_of(f, "qwen3/", config.layers), nullptr, 2);
  ASSERT_TRUE(decoder.ok());
  ASSERT_TRUE((*decoder)->reserve(4).ok());
  const std::vector<uint32_t> five = {1, 2, 3, 4, 5};
  EXPECT_EQ((*decoder)->forward(five, 0).error(), "position 4 lies beyond the attention cache of 4");
  const std::vector<uint32_t> outside = {1000};
  EXPECT_EQ((*decoder)->forward(outside, 0).error(), "token id 1000 is outside the vocabulary");
  EXPECT_FALSE((*decoder)->reserve(config.context_length + 1).ok());

  // A cache the machine cannot hold is an error, and the decoder then holds
  // no positions rather than the old cache's.
  DecoderConfig unbounded = config;
  unbounded.context_length = 0;
  auto open = Decoder::create(unbounded, weights_of(f, "qwen3/", config.layers), nullptr, 1);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE((*open)->reserve(4).ok());
  const auto too_many = (*open)->reserve(uint64_t{1} << 40);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().rfind("cannot hold the attention cache of 1099511627776 positions", 0), 0u)
      << too_many.error();
  const std::vector<uint32_t> one = {1};
  EXPECT_EQ((*open)->forward(one, 0).error(), "position 0 lies beyond the attention cache of 0");
}

}  // namespace
}  // namespace kivo::llm
