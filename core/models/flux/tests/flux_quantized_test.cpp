// The FLUX transformer from GGUF files (Q8_0, Q4_K with F16 rows, and a mix
// of block and float types by layer) against the full transformer on the
// same float32 weights.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/models/flux/model.h"
#include "core/models/flux/quantized_model.h"
#include "core/models/flux/sampling.h"
#include "core/models/flux/tests/flux_fixture.h"
#include "platform/tensor/gguf/quant_matmul.h"

namespace kivo_core::models::flux {
namespace {

namespace fs = std::filesystem;
using kivo::tensor::DType;
using kivo_test::flux_gguf_fixture;

struct Inputs {
  Tensor img, img_ids, txt, txt_ids, timesteps, y;
};

// `rows` × `cols` latent patches of 2×2 (image tokens) and `text` tokens.
Inputs random_inputs(const Config& c, int64_t rows = 2, int64_t cols = 3, int64_t text = 7) {
  auto g = kivo::tensor::make_generator(5);
  const Tensor latent = kivo::tensor::randn({1, 16, 2 * rows, 2 * cols}, DType::F32, g);
  auto state = State::create(kivo::tensor::randn({1, text, c.context_in_dim}, DType::F32, g),
                             kivo::tensor::randn({1, c.vec_in_dim}, DType::F32, g), latent);
  EXPECT_TRUE(state.ok());
  return {state->img, state->img_ids, state->txt, state->txt_ids, at::full({1}, 0.6f), state->vec};
}

class QuantizedFluxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "kivo-flux-gguf-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new fs::path(pattern);
    for (const char* name : {"q8_0", "q4_k", "mixed", "driver_q8_0"})
      flux_gguf_fixture().write(name, *dir_ / (std::string(name) + ".gguf"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  // The full transformer on the fixture's float32 weights, or on the
  // expansion of a GGUF file's stored blocks.
  static Tensor full_output(const Inputs& in, const std::optional<fs::path>& gguf = std::nullopt,
                            DType dtype = DType::F32) {
    const auto& f = flux_gguf_fixture();
    std::map<std::string, Tensor> weights;
    std::optional<kivo::tensor::gguf::GgufVarBuilder> stored;
    if (gguf) stored = *kivo::tensor::gguf::GgufVarBuilder::open(*gguf);
    for (const auto& info : f.file->tensors()) {
      if (info.name.rfind("fluxq.", 0) != 0) continue;
      const std::string name = info.name.substr(6);
      weights[name] = stored ? *stored->get_unchecked(name)->dequantize(DType::F32) : f.file->load(info)->clone();
    }
    auto full = model::Flux::create(
        f.fluxq, kivo::tensor::VarBuilder(kivo::tensor::WeightSource::from_tensors(weights), dtype));
    EXPECT_TRUE(full.ok()) << full.error();
    const auto as = [&](const Tensor& t) { return t.to(kivo::tensor::to_scalar_type(dtype)); };
    auto out = full->forward(as(in.img), in.img_ids, as(in.txt), in.txt_ids, in.timesteps, as(in.y), std::nullopt);
    EXPECT_TRUE(out.ok()) << out.error();
    return out->to(at::kFloat);
  }

  static fs::path* dir_;
};

fs::path* QuantizedFluxTest::dir_ = nullptr;

double relative_error(const Tensor& got, const Tensor& want) {
  return ((got - want).norm() / want.norm()).item<double>();
}

TEST_F(QuantizedFluxTest, FormatsAgainstTheFullTransformer) {
  const Config& config = flux_gguf_fixture().fluxq;
  const Inputs in = random_inputs(config);
  const Tensor original = full_output(in);
  struct Case {
    const char* file;
    double bound;           // against the same stored weights expanded
    double original_bound;  // against the weights before quantization
  };
  for (const Case c : {Case{"q8_0", 0.02, 0.03}, Case{"q4_k", 0.02, 0.25}, Case{"mixed", 0.02, 0.25}}) {
    const fs::path file = *dir_ / (std::string(c.file) + ".gguf");
    const Tensor want = full_output(in, file);
    EXPECT_LT(relative_error(want, original), c.original_bound) << c.file;
    auto q = quantized_model::Flux::open(config, file);
    ASSERT_TRUE(q.ok()) << c.file << ": " << q.error();
    auto got = q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt);
    ASSERT_TRUE(got.ok()) << c.file << ": " << got.error();
    ASSERT_EQ(got->sizes(), want.sizes());
    EXPECT_EQ(got->scalar_type(), at::kFloat);
    const double error = relative_error(*got, want);
    EXPECT_LT(error, c.bound) << c.file;
    EXPECT_GT(error, 0.0) << c.file << ": the products were not quantized";
  }
}

TEST_F(QuantizedFluxTest, EveryKernelPathAgrees) {
  const Config& config = flux_gguf_fixture().fluxq;
  const Inputs in = random_inputs(config);
  // Q8_0 blocks agree to rounding. The K-quant vector kernels combine the
  // sub-block scales in another order than the scalar one; through the whole
  // network that shows as about 1e-3 (checked per product against the
  // dequantized reference in the GGUF layer's own tests).
  for (const auto& [file, bound] : {std::pair{"q8_0", 1e-4}, std::pair{"q4_k", 1e-2}}) {
    auto q = quantized_model::Flux::open(config, *dir_ / (std::string(file) + ".gguf"));
    ASSERT_TRUE(q.ok()) << q.error();
    ASSERT_TRUE(kivo::tensor::gguf::set_kernel_path(kivo::tensor::gguf::KernelPath::Scalar));
    auto scalar = q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt);
    for (auto path : {kivo::tensor::gguf::KernelPath::Avx2, kivo::tensor::gguf::KernelPath::Avx512}) {
      if (!kivo::tensor::gguf::kernel_path_supported(path)) continue;
      ASSERT_TRUE(kivo::tensor::gguf::set_kernel_path(path));
      auto other = q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt);
      ASSERT_TRUE(scalar.ok() && other.ok());
      EXPECT_LT(relative_error(*other, *scalar), bound) << kivo::tensor::gguf::kernel_path_name(path) << " " << file;
    }
  }
  kivo::tensor::gguf::set_kernel_path(std::nullopt);
}

// Enough tokens for the attention to matter (256 image + 64 text): the
// quantized files and bfloat16 weights stay within 2e-2 of float32 on the
// same weights, and repeat to the byte whatever the thread count.
TEST_F(QuantizedFluxTest, ManyTokensStayNearFloat32AndRepeatExactly) {
  const Config& config = flux_gguf_fixture().fluxq;
  const Inputs in = random_inputs(config, 16, 16, 64);
  const int threads = at::get_num_threads();
  const auto twice = [&](const std::function<Tensor()>& run, const std::string& what) {
    const Tensor first = run();
    at::set_num_threads(threads == 1 ? 3 : 1);
    const Tensor second = run();
    at::set_num_threads(threads);
    EXPECT_TRUE(at::equal(first, second)) << what << " differs between thread counts";
    return first;
  };
  for (const char* name : {"q8_0", "q4_k"}) {
    const fs::path file = *dir_ / (std::string(name) + ".gguf");
    const Tensor want = full_output(in, file);
    auto q = quantized_model::Flux::open(config, file);
    ASSERT_TRUE(q.ok()) << q.error();
    const Tensor got = twice(
        [&] { return *q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt); }, name);
    const double error = relative_error(got, want);
    EXPECT_LT(error, 2e-2) << name;
    RecordProperty(std::string(name) + "_relative_l2", std::to_string(error));
  }
  const Tensor want = full_output(in);
  const Tensor got = twice([&] { return full_output(in, std::nullopt, DType::BF16); }, "bf16");
  const double error = relative_error(got, want);
  EXPECT_LT(error, 2e-2) << "bf16";
  RecordProperty("bf16_relative_l2", std::to_string(error));
}

// A batch of two gives each item what it gives alone: to the byte on the
// bfloat16 blocks; on quantized weights to float rounding. The products
// pick their kernels, and so their summation order, by row count: on the
// AVX2 kernels a product over the 6 rows of one item and over the 12 of
// both differ by about 1e-7 of its size, and the network's bfloat16
// roundings carry that to about 2e-3 of the output.
TEST_F(QuantizedFluxTest, BatchItemsMatchTheirSingleRuns) {
  const Config& config = flux_gguf_fixture().fluxq;
  const Inputs one = random_inputs(config);
  Inputs two = one;
  two.img = at::cat({one.img, one.img.flip(1)});
  two.txt = at::cat({one.txt, one.txt * 0.5});
  two.y = at::cat({one.y, -one.y});
  two.img_ids = at::cat({one.img_ids, one.img_ids});
  two.txt_ids = at::cat({one.txt_ids, one.txt_ids});
  two.timesteps = at::cat({one.timesteps, one.timesteps * 0.5});
  Inputs second{two.img[1].unsqueeze(0), one.img_ids, two.txt[1].unsqueeze(0), one.txt_ids,
                two.timesteps.narrow(0, 1, 1), two.y[1].unsqueeze(0)};
  auto q = quantized_model::Flux::open(config, *dir_ / "q8_0.gguf");
  ASSERT_TRUE(q.ok()) << q.error();
  const auto run = [&](const Inputs& in) {
    return *q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt);
  };
  const Tensor both = run(two);
  const double bound = kivo::tensor::gguf::kernel_path() == kivo::tensor::gguf::KernelPath::Avx2 ? 5e-3 : 1e-3;
  EXPECT_LT(relative_error(both[0], run(one)[0]), bound) << "q8_0, first item";
  EXPECT_LT(relative_error(both[1], run(second)[0]), bound) << "q8_0, second item";
  const Tensor both_bf16 = full_output(two, std::nullopt, DType::BF16);
  EXPECT_TRUE(at::equal(both_bf16[0], full_output(one, std::nullopt, DType::BF16)[0])) << "bf16, first item";
  EXPECT_TRUE(at::equal(both_bf16[1], full_output(second, std::nullopt, DType::BF16)[0])) << "bf16, second item";
}

TEST_F(QuantizedFluxTest, PrintsAndChecksInputsFirst) {
  const Config& config = flux_gguf_fixture().fluxq;
  auto q = quantized_model::Flux::open(config, *dir_ / "q8_0.gguf");
  ASSERT_TRUE(q.ok()) << q.error();
  const Inputs in = random_inputs(config);
  ::testing::internal::CaptureStdout();
  auto bad = q->forward(in.img, in.img_ids, in.txt[0], in.txt_ids, in.timesteps, in.y, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unexpected shape for txt [7, 256]");

  ::testing::internal::CaptureStdout();
  auto good = q->forward(in.img, in.img_ids, in.txt, in.txt_ids, in.timesteps, in.y, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 9) << printed;
  EXPECT_EQ(printed.rfind("in flux foward model call\n", 0), 0u);
  EXPECT_NE(printed.find("double blocks\n"), std::string::npos);
  EXPECT_NE(printed.find("single blocks\n"), std::string::npos);

  Config deeper = config;
  deeper.depth_single_blocks += 1;
  ::testing::internal::CaptureStdout();
  auto missing = quantized_model::Flux::open(deeper, *dir_ / "q8_0.gguf");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new flux quantized model\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("single_blocks.1."), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kivo_core::models::flux
