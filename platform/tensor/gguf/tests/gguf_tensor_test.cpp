/*
 * Checks the products of stored GGUF weight matrices with float activations against plain libtorch
 * arithmetic on the expanded weights. A shared builder looks weights up in formats.gguf;
 * activations are then quantized into blocks, multiplied by the kernels of a chosen path, and
 * either returned by qmatmul or finished in place by qlinear_into. The tests repeat this over
 * kernel paths, formats, row counts and thread counts, asking for equal bytes where the order of
 * summation is fixed and for error bounds elsewhere. Kernel path, tile switch and thread count are
 * process-wide settings, so a test that changes one must see it restored.
 */
#include "platform/tensor/gguf/gguf_tensor.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/tensor/gguf/gguf_linear.h"
#include "platform/tensor/gguf/tests/test_files.h"
#include "platform/tensor/tensor.h"

namespace kivo::tensor::gguf {
namespace {

using testing::test_files_dir;

// Each name is looked up as fmt.NAME, a stored 37 × 512 matrix, and as expected.NAME, the float
// values it must expand to. A format added here therefore needs both tensors in formats.gguf.
const char* const kAllFormats[] = {"F32",  "F16",  "BF16", "Q4_0", "Q4_1", "Q5_0", "Q5_1",
                                   "Q8_0", "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K"};
// The formats tried on rows of 96 values. The K formats are left out because their blocks hold 256
// values, and 96 is not a whole number of those.
const char* const kOddFormats[] = {"F32", "F16", "BF16", "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0"};

// Opens the test file once for the suite and shares the builder through a static pointer, which
// SetUpTestSuite allocates and TearDownTestSuite frees. Tests only look tensors up through it, so
// they do not depend on one another's order.
class GgufTensorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A few threads (libtorch and OpenBLAS): the work is split (an odd count),
    // the machine not flooded.
    configure_threads(3);
    auto vb = GgufVarBuilder::open(test_files_dir() / "formats.gguf");
    ASSERT_TRUE(vb.ok()) << vb.error();
    vb_ = new GgufVarBuilder(std::move(*vb));
  }
  static void TearDownTestSuite() {
    delete vb_;
    vb_ = nullptr;
  }
  // Drops a path forced by set_kernel_path, even when an ASSERT left the test early, so the next
  // test does not inherit it. The tile switch is not reset here; tests that turn it off turn it on
  // again themselves.
  void TearDown() override { set_kernel_path(std::nullopt); }

  static GgufVarBuilder* vb_;
};

GgufVarBuilder* GgufTensorTest::vb_ = nullptr;

// Lists the paths this machine can run, Scalar first. A test looping over the result covers fewer
// kernels on a processor without AVX2 or AVX-512, and still passes.
std::vector<KernelPath> supported_paths() {
  std::vector<KernelPath> paths;
  for (auto p : {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512}) {
    if (kernel_path_supported(p)) paths.push_back(p);
  }
  return paths;
}

// x as the integer kernels see it: 8-bit blocks expanded back to floats.
at::Tensor as_quantized_activations(const at::Tensor& x, GgmlType type) {
  const auto format = block_format(type);
  if (format.is_float) return x;
  const int64_t m = x.size(0), k = x.size(1);
  ActivationBlocks act;
  // The arguments after the data pointer are the row stride, the row count and the row length.
  // Here the stride equals the length, so x must be contiguous.
  act.reset(type, x.data_ptr<float>(), k, m, k);
  act.quantize_rows(0, m);
  const int64_t block = format.block_length == 32 ? 32 : 256;
  at::Tensor out = at::empty_like(x);
  auto o = out.accessor<float, 2>();
  for (int64_t i = 0; i < m; ++i) {
    // The first k / block entries of scales(i) hold one scale per block. Value 300 of a row uses
    // scale 300 / 32 = 9 with blocks of 32, and scale 300 / 256 = 1 with blocks of 256.
    for (int64_t l = 0; l < k; ++l) o[i][l] = static_cast<float>(act.q(i)[l]) * act.scales(i)[l / block];
  }
  return out;
}

// y against dequantize + matmul: exact (up to summation order) on the
// activations the kernels saw, and close to the product of the f32 inputs.
void check_product(const QTensor& w, const at::Tensor& x, const at::Tensor& bias) {
  auto y = qmatmul(x, w, bias);
  ASSERT_TRUE(y.ok()) << y.error();
  const at::Tensor wd = *w.dequantize();
  const at::Tensor b = bias.defined() ? bias : at::zeros({w.shape()[0]});
  const at::Tensor xq = as_quantized_activations(x, w.type()).to(at::kDouble);
  const at::Tensor exact = at::matmul(xq, wd.to(at::kDouble).t()) + b.to(at::kDouble);
  // The allowed error of each output grows with the sum of |x|·|w| rather than with the output
  // itself. Large terms can cancel to a result near zero and still leave the rounding error of the
  // large terms behind. The added 1e-6 covers sums that are zero.
  const at::Tensor bound = at::matmul(xq.abs(), wd.abs().to(at::kDouble).t()) * 2e-6 + 1e-6;
  const at::Tensor err = (y->to(at::kDouble) - exact).abs();
  EXPECT_TRUE((err <= bound).all().item<bool>())
      << w.name() << " m=" << x.size(0) << " worst excess " << (err - bound).max().item<double>();

  const at::Tensor plain = at::matmul(x, wd.t()) + b;
  const double rms = plain.pow(2).mean().sqrt().item<double>();
  // The tolerance is a share of the root mean square of the outputs. Float formats lose only
  // rounding, while quantized activations may move an output by up to 5% of it.
  const double tolerance = block_format(w.type()).is_float ? 1e-5 : 0.05;
  EXPECT_LE((*y - plain).abs().max().item<double>(), tolerance * rms + 1e-6) << w.name() << " m=" << x.size(0);
}

TEST_F(GgufTensorTest, ProductMatchesDequantizedMatmulForEveryFormatPathAndShape) {
  auto bias = vb_->get_dequantized({37}, "bias");
  ASSERT_TRUE(bias.ok()) << bias.error();
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    SCOPED_TRACE(std::string(kernel_path_name(path)));
    for (const char* name : kAllFormats) {
      auto w = vb_->pp("fmt").get({37, 512}, name);
      ASSERT_TRUE(w.ok()) << w.error();
      for (int64_t m : {1, 3, 7, 33}) {
        // Seeding from the row count gives every path and format the same activations for a given
        // m, so a failure on one path can be compared directly with the others.
        auto generator = make_generator(static_cast<uint64_t>(m));
        const at::Tensor x = randn({m, 512}, DType::F32, generator) * 2.0;
        check_product(*w, x, at::Tensor());
        check_product(*w, x, *bias);
      }
    }
    // Rows of 96: three 32-blocks, a tail for every vector width.
    for (const char* name : kOddFormats) {
      auto w = vb_->pp("odd").get({5, 96}, name);
      ASSERT_TRUE(w.ok()) << w.error();
      for (int64_t m : {1, 6}) {
        auto generator = make_generator(static_cast<uint64_t>(100 + m));
        // The weight has five rows and so needs five bias values; the first five of the 37 stored
        // ones serve.
        check_product(*w, randn({m, 96}, DType::F32, generator), bias->slice(0, 0, 5).contiguous());
      }
    }
  }
}

TEST_F(GgufTensorTest, ProductKeepsLeadingDimensionsAndChecksInputs) {
  auto w = vb_->get({37, 512}, "fmt.Q4_K");
  ASSERT_TRUE(w.ok());
  auto generator = make_generator(3);
  const at::Tensor x = randn({2, 3, 512}, DType::F32, generator);
  auto y = qmatmul(x, *w);
  ASSERT_TRUE(y.ok()) << y.error();
  EXPECT_EQ(y->sizes(), (at::IntArrayRef{2, 3, 37}));
  // Leading dimensions only shape the result: 2 × 3 rows must give the same values, bit for bit,
  // as 6 rows in a flat matrix.
  auto flat = qmatmul(x.reshape({6, 512}), *w);
  EXPECT_TRUE(at::equal(y->reshape({6, 37}), *flat));

  EXPECT_NE(qmatmul(x.to(at::kDouble), *w).error().find("expects f32 activations"), std::string::npos);
  EXPECT_NE(qmatmul(randn({2, 100}, DType::F32, generator), *w).error().find("do not end in 512"), std::string::npos);
  EXPECT_NE(qmatmul(x, *w, at::zeros({36})).error().find("bias must be f32 [37]"), std::string::npos);
  // The stored bias doubles as a one-dimensional tensor, which must be refused as a weight even
  // though it loads without error.
  auto one_d = vb_->get({37}, "bias");
  ASSERT_TRUE(one_d.ok());
  EXPECT_NE(qmatmul(x, *one_d).error().find("needs a 2-D weight"), std::string::npos);
  // Empty batches give empty results.
  auto empty = qmatmul(at::zeros({0, 512}), *w);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sizes(), (at::IntArrayRef{0, 37}));
}

// Every path quantizes activations to the same bytes and scales.
TEST_F(GgufTensorTest, ActivationBlocksAreTheSameOnEveryPath) {
  // Takes the scalar path as the reference and compares bytes, not values, so a vector path that
  // rounds a tie differently fails here. The reference is made before the loop because
  // set_kernel_path affects the quantize_rows calls that follow it.
  auto generator = make_generator(21);
  at::Tensor x = randn({3, 512}, DType::F32, generator) * 3.0;
  x[1].zero_();                   // a zero scale
  x[2][7] = 1e-30f;               // a tiny block
  for (GgmlType type : {GgmlType::Q8_0, GgmlType::Q6_K}) {
    ASSERT_TRUE(set_kernel_path(KernelPath::Scalar));
    ActivationBlocks reference;
    reference.reset(type, x.data_ptr<float>(), 512, 3, 512);
    reference.quantize_rows(0, 3);
    // Besides the block scales, the array holds further floats per block, and these are compared
    // too. A row of 512 has 16 blocks of 32 with 3 floats each, 48 in all, or 2 blocks of 256 with
    // 17 floats each, 34 in all.
    const int64_t scale_count = type == GgmlType::Q8_0 ? 3 * 16 : 17 * 2;
    for (KernelPath path : supported_paths()) {
      ASSERT_TRUE(set_kernel_path(path));
      ActivationBlocks act;
      act.reset(type, x.data_ptr<float>(), 512, 3, 512);
      act.quantize_rows(0, 3);
      for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(0, std::memcmp(act.q(i), reference.q(i), 512)) << kernel_path_name(path) << " row " << i;
        EXPECT_EQ(0, std::memcmp(act.scales(i), reference.scales(i), scale_count * sizeof(float)))
            << kernel_path_name(path) << " row " << i;
      }
    }
  }
}

// The raw kernels write only the requested range of y.
TEST_F(GgufTensorTest, RawProductWritesOnlyItsRange) {
  // Calls the kernels below qmatmul directly on a rectangle of the output. The output starts as
  // NaN, so both a value missed inside the rectangle and a value written outside it show up.
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    for (const char* name : {"Q8_0", "Q5_K", "BF16"}) {
      auto w = vb_->pp("fmt").get({37, 512}, name);
      ASSERT_TRUE(w.ok());
      auto generator = make_generator(11);
      const at::Tensor x = randn({9, 512}, DType::F32, generator);
      const at::Tensor full = *qmatmul(x, *w);
      ActivationBlocks act;
      act.reset(w->type(), x.data_ptr<float>(), 512, 9, 512);
      // Quantizing rows 0 to 4 and 4 to 9 in separate calls stands for the work of two tasks; the
      // product must not notice the seam.
      act.quantize_rows(0, 4);
      act.quantize_rows(4, 9);
      // Row counts that leave every remainder of a 4-row tile.
      for (auto [r0, r1, c0, c1] : {std::array<int64_t, 4>{2, 5, 3, 20}, {1, 6, 0, 37}, {0, 6, 17, 36},
                                    {0, 9, 5, 6}, {8, 9, 0, 37}}) {
        at::Tensor y = at::full({9, 37}, std::numeric_limits<float>::quiet_NaN());
        // y points to the start of the full 9 × 37 output with a stride of 37, not to the corner
        // of the rectangle. The kernel adds the offsets for r0 and c0 itself.
        quant_matmul(w->matrix(), act, nullptr, y.data_ptr<float>(), 37, r0, r1, c0, c1);
        const at::Tensor inside = y.slice(0, r0, r1).slice(1, c0, c1);
        EXPECT_TRUE(at::allclose(inside, full.slice(0, r0, r1).slice(1, c0, c1), 1e-5, 1e-5))
            << name << " rows " << r0 << "-" << r1;
        // The NaNs left over count the untouched cells. Rows 2 to 5 and columns 3 to 20 cover 3 ·
        // 17 = 51 of the 333 cells, so 282 must remain.
        EXPECT_EQ(y.isnan().sum().item<int64_t>(), 9 * 37 - (r1 - r0) * (c1 - c0)) << name;
      }

      // One call over all 9 rows may take another kernel (and summation
      // order) than qmatmul's row blocks: equal up to float rounding of the
      // largest outputs.
      std::vector<float> single(9 * 37);
      quant_matmul_single_thread(w->matrix(), x.data_ptr<float>(), 9, nullptr, single.data());
      const double atol = 2e-6 * full.abs().max().item<float>();
      EXPECT_TRUE(at::allclose(at::from_blob(single.data(), {9, 37}), full, 1e-5, atol)) << name;
    }
  }
}

// Checks whole-tensor expansion against the stored expected values, then uses that result as the
// reference for picking single rows, which must match it exactly.
TEST_F(GgufTensorTest, DequantizeWholeTensorsAndChosenRows) {
  for (const char* name : kAllFormats) {
    auto w = vb_->pp("fmt").get({37, 512}, name);
    auto expected = vb_->pp("expected").get_dequantized({37, 512}, name);
    ASSERT_TRUE(w.ok() && expected.ok());
    const at::Tensor all = *w->dequantize();
    EXPECT_TRUE(at::allclose(all, *expected, 2e-6, 1e-7)) << name;
    EXPECT_EQ(w->dequantize(DType::BF16)->scalar_type(), at::kBFloat16);

    // The ids are 32-bit, out of order, contain 5 twice and include the last row, 36. The shape of
    // the ids leads the result, so [2, 2] ids give [2, 2, 512] values, and position [1][0] holds
    // row 36.
    const at::Tensor ids = at::tensor({5, 0, 36, 5}, at::kInt).reshape({2, 2});
    auto rows = w->dequantize_rows(ids);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->sizes(), (at::IntArrayRef{2, 2, 512}));
    EXPECT_TRUE(at::equal((*rows)[1][0], all[36])) << name;
    EXPECT_TRUE(at::equal((*rows)[0][0], all[5])) << name;
  }
  auto w = vb_->get({37, 512}, "fmt.Q6_K");
  // 37 is the first id past the end and -1 the last before the start. Negative ids do not count
  // from the end as libtorch indexing would, and float ids are refused whatever their value.
  EXPECT_EQ(w->dequantize_rows(at::tensor({37}, at::kLong)).error(), "row id 37 outside tensor fmt.Q6_K of 37 rows");
  EXPECT_EQ(w->dequantize_rows(at::tensor({-1}, at::kLong)).error(), "row id -1 outside tensor fmt.Q6_K of 37 rows");
  EXPECT_FALSE(w->dequantize_rows(at::tensor({1.0f})).ok());
}

// Dotted prefixes and names join into one full tensor name, which also appears in the error texts.
// Those texts are compared in full here, so rewording one means changing this test.
TEST_F(GgufTensorTest, LookupByDottedNameChecksShape) {
  GgufVarBuilder fmt = vb_->pp("fmt");
  EXPECT_EQ(fmt.path("Q8_0"), "fmt.Q8_0");
  EXPECT_TRUE(fmt.contains("Q8_0"));
  EXPECT_FALSE(fmt.contains("Q9_0"));
  EXPECT_EQ(fmt.get({37, 512}, "Q9_0").error(), "cannot find tensor fmt.Q9_0");
  EXPECT_EQ(fmt.get({512, 37}, "Q8_0").error(), "shape mismatch for fmt.Q8_0, expected [512, 37], got [37, 512]");
  auto unchecked = fmt.get_unchecked("Q8_0");
  ASSERT_TRUE(unchecked.ok());
  EXPECT_EQ(unchecked->type(), GgmlType::Q8_0);
  // A row of 512 values is 16 blocks, and each block takes 34 bytes: a 2-byte scale and 32 int8
  // values. The 37 rows make 20128 bytes.
  EXPECT_EQ(unchecked->bytes().size(), 37u * 16 * 34);

  // load takes the input width before the output width, while the weight is stored as [out, in].
  // That is why asking for 64 and 9 below reports an expected shape of [9, 64].
  EXPECT_EQ(QLinear::load(vb_->pp("fmt.Q4_0"), 512, 37, false).error(), "cannot find tensor fmt.Q4_0.weight");
  EXPECT_EQ(QLinear::load(vb_->pp("lin"), 64, 9, true).error(),
            "shape mismatch for lin.weight, expected [9, 64], got [8, 64]");

  // A linear layer keeps its weight stored and its bias expanded to f32.
  auto layer = QLinear::load(vb_->pp("lin"), 64, 8, true);
  ASSERT_TRUE(layer.ok()) << layer.error();
  ASSERT_TRUE(layer->quantized.has_value());
  EXPECT_EQ(layer->quantized->type(), GgmlType::Q8_0);
  EXPECT_FALSE(layer->stored.weight.defined()) << "a quantized weight is not expanded";
  EXPECT_EQ(layer->stored.bias.scalar_type(), at::kFloat);
  EXPECT_EQ(layer->in_features(), 64);
  EXPECT_EQ(layer->out_features(), 8);
  auto generator = make_generator(4);
  const at::Tensor x = randn({3, 64}, DType::F32, generator);
  const at::Tensor y = layer->forward(x);
  // Equality is exact because forward is expected to be the same product as qmatmul. The
  // comparison with the expanded weight on the next line allows for quantized activations and is
  // much looser.
  EXPECT_TRUE(at::equal(y, *qmatmul(x, *layer->quantized, layer->stored.bias)));
  EXPECT_TRUE(at::allclose(y, at::linear(x, *layer->quantized->dequantize(), layer->stored.bias), 0.02, 0.05));
  // Other float inputs are products of their float32 values.
  EXPECT_TRUE(at::equal(layer->forward(x.to(at::kBFloat16)), *qmatmul(x.to(at::kBFloat16).to(at::kFloat),
                                                                        *layer->quantized, layer->stored.bias)));
  // A failing product throws like a libtorch operation, naming the weight.
  try {
    // The weight takes rows of 64, so 63 must fail. forward returns a plain tensor and has no
    // error result to carry the message, which is why it arrives as an exception.
    layer->forward(randn({3, 63}, DType::F32, generator));
    ADD_FAILURE() << "a row of the wrong width was taken";
  } catch (const c10::Error& error) {
    EXPECT_NE(std::string(error.msg()).find("lin.weight"), std::string::npos) << error.msg();
  }
}

namespace product_finish {

// Evaluates GELU in double precision and rounds once at the end, so the reference adds almost no
// error of its own.
at::Tensor gelu_double(const at::Tensor& x) { return at::gelu(x.to(at::kDouble), "tanh").to(at::kFloat); }

// Largest |a − b| relative to b's largest magnitude.
double worst(const at::Tensor& a, const at::Tensor& b) {
  return ((a.to(at::kDouble) - b.to(at::kDouble)).abs().max() / (b.abs().max().to(at::kDouble) + 1e-30))
      .item<double>();
}

}  // namespace product_finish

// The finished product against qmatmul: every format and path, float32 and
// bfloat16 rows in and out, column ranges, strided rows and each finish.
TEST_F(GgufTensorTest, FinishedProductMatchesQmatmulForEveryFormatPathAndFinish) {
  using product_finish::gelu_double;
  using product_finish::worst;
  auto bias = vb_->get_dequantized({37}, "bias");
  ASSERT_TRUE(bias.ok());
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    SCOPED_TRACE(std::string(kernel_path_name(path)));
    for (const char* name : kAllFormats) {
      SCOPED_TRACE(name);
      auto w = vb_->pp("fmt").get({37, 512}, name);
      ASSERT_TRUE(w.ok());
      for (int64_t m : {1, 6, 70}) {
        auto generator = make_generator(static_cast<uint64_t>(7 * m));
        // Rows read from the middle of a wider tensor.
        const at::Tensor wide = randn({m, 600}, DType::F32, generator);
        // The view keeps a row stride of 600 for rows of 512 values, so code that assumes packed
        // rows reads wrong values from the second row on. The reference product gets a contiguous
        // copy instead.
        const at::Tensor x = wide.narrow(1, 40, 512);
        const at::Tensor want = *qmatmul(x.contiguous(), *w, *bias);
        // The rows are quantized once and reused for both column ranges and the three finishes, so
        // qlinear_into must leave them unchanged.
        const QuantizedRows rows = QuantizedRows::from(x, w->type());
        // Columns c0 to c1 choose weight rows and bias entries, while the output starts at its own
        // column 0. The range 5 to 30 therefore writes an output 25 wide.
        for (auto [c0, c1] : {std::pair<int64_t, int64_t>{0, 37}, {5, 30}}) {
          const at::Tensor part = want.slice(1, c0, c1);
          at::Tensor out = at::full({m, c1 - c0}, std::numeric_limits<float>::quiet_NaN());
          qlinear_into(rows, *w, *bias, c0, c1, Finish::Store, out);
          EXPECT_LT(worst(out, part), 1e-6) << "m=" << m << " columns " << c0 << "-" << c1;

          at::Tensor activation = at::empty({m, 64}, at::kBFloat16);
          // Writes into the middle of a 64-wide tensor, so the output has a stride larger than its
          // width too.
          const at::Tensor into = activation.narrow(1, 3, c1 - c0);
          qlinear_into(rows, *w, *bias, c0, c1, Finish::Gelu, into);
          EXPECT_LT(worst(into, gelu_double(part)), 8e-3) << "m=" << m;  // one bfloat16 rounding

          const at::Tensor gate = randn({c1 - c0}, DType::F32, generator);
          at::Tensor residual = randn({m, c1 - c0}, DType::F32, generator);
          // The expected value has to be computed first, because the call below uses residual both
          // as the input to add to and as the place to write.
          const at::Tensor expected = residual + gate * part;
          qlinear_into(rows, *w, *bias, c0, c1, Finish::GatedResidual, residual, gate, residual);
          EXPECT_LT(worst(residual, expected), 1e-6) << "m=" << m;
        }
        // bfloat16 rows are widened before they are quantized.
        const at::Tensor half = x.to(at::kBFloat16);
        at::Tensor out = at::empty({m, 37});
        qlinear_into(QuantizedRows::from(half, w->type()), *w, at::Tensor(), 0, 37, Finish::Store, out);
        EXPECT_LT(worst(out, *qmatmul(half.to(at::kFloat), *w)), 1e-6) << "bfloat16 rows, m=" << m;
      }
    }
  }
}

// The next product's input is the same to the byte whether it is written
// in parts (a tensor's columns, a product's finished columns) or made whole
// from the float32 rows.
bool same_rows(const QuantizedRows& a, const QuantizedRows& b, GgmlType type) {
  const int64_t m = a.rows(), k = a.cols();
  const auto format = block_format(type);
  // The form depends on the row count and the tile switch, not only on the type. Two inputs in
  // different forms are unequal, and checking this first keeps the loops below from using a null
  // tiles pointer.
  if ((a.tiles() == nullptr) != (b.tiles() == nullptr)) return false;
  for (int64_t i = 0; i < m && a.tiles() != nullptr; ++i) {
    if (std::memcmp(a.tiles()->q(i), b.tiles()->q(i), static_cast<size_t>(k)) != 0 ||
        std::memcmp(a.tiles()->scales(i), b.tiles()->scales(i), static_cast<size_t>(k / 64) * sizeof(float)) != 0) {
      return false;
    }
  }
  for (int64_t i = 0; i < m && a.tiles() == nullptr; ++i) {
    // Float formats keep the activations as float32 rows, even for F16 weights, so there are no
    // scales to compare.
    if (format.is_float) {
      if (std::memcmp(a.blocks().x_row(i), b.blocks().x_row(i), static_cast<size_t>(k) * sizeof(float)) != 0) {
        return false;
      }
      continue;
    }
    // Counts the floats kept per row, as in the activation test above. A row of 128 has 4 blocks
    // of 32 and so 12 floats; a row of 768 has 3 blocks of 256 and so 51.
    const int64_t scales = format.block_length == 32 ? 3 * k / 32 : 17 * k / 256;
    if (std::memcmp(a.blocks().q(i), b.blocks().q(i), static_cast<size_t>(k)) != 0 ||
        std::memcmp(a.blocks().scales(i), b.blocks().scales(i), static_cast<size_t>(scales) * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

// Writes a product straight into the quantized input of a following product and demands the same
// bytes as the longer way through a float tensor.
TEST_F(GgufTensorTest, ProductWrittenAsRowsIsTheQuantizedFinishedProduct) {
  auto bias = vb_->get_dequantized({37}, "bias");
  ASSERT_TRUE(bias.ok());
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    SCOPED_TRACE(std::string(kernel_path_name(path)));
    for (const char* name : kAllFormats) {
      SCOPED_TRACE(name);
      auto w = vb_->pp("fmt").get({37, 512}, name);
      ASSERT_TRUE(w.ok());
      for (int64_t m : {1, 6, 70}) {
        // Parts of 32 columns: the stored-block form (the tile form's
        // 64-value blocks are written in parts in the test below).
        set_matrix_tiles(false);
        auto generator = make_generator(static_cast<uint64_t>(3 * m));
        const QuantizedRows rows = QuantizedRows::from(randn({m, 512}, DType::F32, generator), w->type());
        const at::Tensor first = randn({m, 64}, DType::F32, generator).to(at::kBFloat16);
        const at::Tensor last = randn({m, 32}, DType::F32, generator);
        for (Finish finish : {Finish::Store, Finish::Gelu}) {
          // Rows of 128: a bfloat16 part, weight rows [5, 37) finished (in
          // bfloat16), a float32 part.
          at::Tensor want = at::empty({m, 128});
          want.narrow(1, 0, 64).copy_(first);
          // The detour through bfloat16 matters: a product written as rows is rounded to bfloat16
          // before it is quantized, and a float32 reference here would differ in some bytes.
          at::Tensor product = at::empty({m, 32}, at::kBFloat16);
          qlinear_into(rows, *w, *bias, 5, 37, finish, product);
          want.narrow(1, 64, 32).copy_(product);
          want.narrow(1, 96, 32).copy_(last);
          for (GgmlType next : {GgmlType::Q8_0, GgmlType::Q4_1, GgmlType::F16}) {
            QuantizedRows got = QuantizedRows::empty(m, 128, next);
            // The parts are written out of order, last columns first, since each covers whole
            // blocks and must not depend on the others. The final argument of each call is the
            // first column written.
            got.fill(last, 96);
            qlinear_into(rows, *w, *bias, 5, 37, finish, got, 64);
            got.fill(first, 0);
            EXPECT_TRUE(same_rows(got, QuantizedRows::from(want, next), next))
                << "m=" << m << " finish " << static_cast<int>(finish) << " next " << block_format(next).name;
          }
        }
        set_matrix_tiles(true);
      }
    }
  }
}

// Parts of 256-value blocks, and parts that are not whole blocks refused.
TEST_F(GgufTensorTest, RowsWrittenInPartsKeepWholeBlocks) {
  auto generator = make_generator(23);
  const at::Tensor x = randn({5, 768}, DType::F32, generator);
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    // Rows of 768 are three blocks of 256, filled here as the last one and then the first two.
    QuantizedRows got = QuantizedRows::empty(5, 768, GgmlType::Q4_K);
    got.fill(x.narrow(1, 512, 256), 512);
    got.fill(x.narrow(1, 0, 512).to(at::kBFloat16).to(at::kFloat), 0);
    at::Tensor want = x.clone();
    want.narrow(1, 0, 512).copy_(x.narrow(1, 0, 512).to(at::kBFloat16));
    EXPECT_TRUE(same_rows(got, QuantizedRows::from(want, GgmlType::Q4_K), GgmlType::Q4_K)) << kernel_path_name(path);
    // The three refusals are a part of half a block, a whole block that starts in the middle of
    // another, and two blocks of which the second would lie past column 768.
    EXPECT_THROW(got.fill(x.narrow(1, 0, 128), 0), c10::Error);
    EXPECT_THROW(got.fill(x.narrow(1, 0, 256), 128), c10::Error);
    EXPECT_THROW(got.fill(x.narrow(1, 0, 512), 512), c10::Error);
  }
  auto q8 = vb_->get({37, 512}, "fmt.Q8_0");
  ASSERT_TRUE(q8.ok());
  const QuantizedRows rows = QuantizedRows::from(randn({4, 512}, DType::F32, generator), GgmlType::Q8_0);
  QuantizedRows next = QuantizedRows::empty(4, 64, GgmlType::Q8_0);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 37, Finish::Store, next, 0), c10::Error);  // not whole blocks
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 32, Finish::Store, next, 48), c10::Error);
  // A gated residual adds to existing float values, which quantized rows do not offer, so rows
  // accept only the other finishes.
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 32, Finish::GatedResidual, next, 0), c10::Error);
  QuantizedRows other_rows = QuantizedRows::empty(3, 64, GgmlType::Q8_0);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 32, Finish::Store, other_rows, 0), c10::Error);
}

// Several row chunks and column tasks: the work split leaves no gaps, with
// and without the tile unit.
TEST_F(GgufTensorTest, FinishedProductCoversLongRuns) {
  for (bool tiles : {true, false}) {
    set_matrix_tiles(tiles);
    for (const char* name : {"Q8_0", "Q4_K", "Q5_0"}) {
      auto w = vb_->pp("fmt").get({37, 512}, name);
      ASSERT_TRUE(w.ok());
      auto generator = make_generator(17);
      const at::Tensor x = randn({1500, 512}, DType::F32, generator);
      at::Tensor out = at::full({1500, 37}, std::numeric_limits<float>::quiet_NaN());
      // The output starts as NaN, so a gap between two chunks makes worst return NaN and fails the
      // comparison.
      qlinear_into(QuantizedRows::from(x, w->type()), *w, at::Tensor(), 0, 37, Finish::Store, out);
      EXPECT_LT(product_finish::worst(out, *qmatmul(x, *w)), 1e-6) << name << (tiles ? " tiles" : "");
    }
  }
  set_matrix_tiles(true);
}

// The kernels sum in another order for a few, some or many rows at once;
// however the rows are shared out among threads, each row's bytes stay the
// same (a narrow weight, so the split runs over activation rows).
TEST_F(GgufTensorTest, ProductsRepeatWhateverTheThreadCount) {
  // Kept so that the last line can restore it; the thread count is not part of what TearDown
  // resets.
  const int threads = at::get_num_threads();
  for (KernelPath path : supported_paths()) {
    ASSERT_TRUE(set_kernel_path(path));
    for (bool tiles : {true, false}) {
      set_matrix_tiles(tiles);
      for (const char* name : {"Q8_0", "Q4_K", "Q6_K", "Q5_0"}) {
        auto w = vb_->pp("fmt").get({37, 512}, name);
        ASSERT_TRUE(w.ok());
        for (int64_t m : {6, 13, 20, 37, 1030}) {
          SCOPED_TRACE(std::string(kernel_path_name(path)) + " " + name + " m=" + std::to_string(m) +
                       (tiles ? " tiles" : ""));
          auto generator = make_generator(static_cast<uint64_t>(m));
          const at::Tensor x = randn({m, 512}, DType::F32, generator);
          // Quantizes the rows anew at every call, so a difference caused by splitting the
          // quantizing among threads would show as well as one in the product.
          const auto products = [&] {
            at::Tensor finished = at::empty({m, 37});
            qlinear_into(QuantizedRows::from(x, w->type()), *w, at::Tensor(), 0, 37, Finish::Store, finished);
            return std::pair{*qmatmul(x, *w), finished};
          };
          at::set_num_threads(1);
          const auto [plain, finished] = products();
          for (int count : {2, 3, 5, 8}) {
            at::set_num_threads(count);
            const auto [plain_again, finished_again] = products();
            EXPECT_TRUE(at::equal(plain_again, plain)) << count << " threads";
            EXPECT_TRUE(at::equal(finished_again, finished)) << count << " threads, finished";
          }
        }
      }
    }
  }
  set_matrix_tiles(true);
  at::set_num_threads(threads);
}

// A one-tensor GGUF "w" of n × k random Q8_0 blocks, scales 0.01.
std::shared_ptr<const GgufFile> random_q8_0_weight(int64_t n, int64_t k) {
  std::vector<std::byte> image;
  const auto put = [&](auto v) {
    const size_t at = image.size();
    image.resize(at + sizeof(v));
    std::memcpy(image.data() + at, &v, sizeof(v));
  };
  put(uint32_t{0x46554747});  // "GGUF"
  put(uint32_t{3});
  put(uint64_t{1});  // tensors
  put(uint64_t{0});  // metadata
  put(uint64_t{1});
  put('w');
  put(uint32_t{2});
  // GGUF lists the row length first, the reverse of the [n, k] shape that libtorch shows.
  put(static_cast<uint64_t>(k));
  put(static_cast<uint64_t>(n));
  put(static_cast<uint32_t>(GgmlType::Q8_0));
  put(uint64_t{0});
  // Tensor data starts at the next multiple of 32 bytes. The header above takes 65 bytes, so it is
  // padded to 96.
  image.resize((image.size() + 31) / 32 * 32);
  const size_t start = image.size();
  const int64_t blocks = n * k / 32;
  image.resize(start + static_cast<size_t>(blocks * 34));
  uint64_t state = 0x9E3779B97F4A7C15u;
  const uint16_t scale = float_to_half(0.01f);
  for (int64_t b = 0; b < blocks; ++b) {
    std::byte* block = image.data() + start + b * 34;
    std::memcpy(block, &scale, 2);
    for (int j = 0; j < 32; ++j) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      // Takes the top byte of the state because the low bits of such a generator repeat after
      // short periods. The first 2 bytes of the block hold the scale, so the values start at
      // offset 2.
      block[2 + j] = static_cast<std::byte>(state >> 56);
    }
  }
  auto file = GgufFile::parse(std::move(image), "random");
  EXPECT_TRUE(file.ok()) << file.error();
  return *file;
}

// Many rows on the tile unit (weights and activations both in 64-value
// int8 blocks) against the expanded weights in float64: every block format,
// a last row group and a last column strip only partly filled, rows made
// in parts, and the same bytes whatever the thread count.
TEST_F(GgufTensorTest, ManyRowsOnTheTileUnitStayNearTheExpandedWeights) {
  auto bias = vb_->get_dequantized({37}, "bias");
  ASSERT_TRUE(bias.ok());
  if (!tile_products_for(GgmlType::Q8_0, kTileMinRows, 512)) GTEST_SKIP() << "no tile unit here";
  for (const char* name : kAllFormats) {
    SCOPED_TRACE(name);
    auto w = vb_->pp("fmt").get({37, 512}, name);
    ASSERT_TRUE(w.ok());
    if (block_format(w->type()).is_float) continue;
    const at::Tensor expanded = w->dequantize()->to(at::kDouble);
    for (int64_t m : {kTileMinRows, int64_t{70}, int64_t{333}}) {
      auto generator = make_generator(static_cast<uint64_t>(m));
      // Rows with a few loud channels, as a network's activations have.
      at::Tensor x = randn({m, 512}, DType::F32, generator);
      x.select(1, 7).mul_(40);
      x.select(1, 300).mul_(-25);
      const QuantizedRows rows = QuantizedRows::from(x, w->type());
      // Without tile blocks the comparison below would only measure the stored-block kernels
      // against themselves.
      ASSERT_NE(rows.tiles(), nullptr);
      const at::Tensor want = (at::matmul(x.to(at::kDouble), expanded.t()) + bias->to(at::kDouble)).to(at::kFloat);
      at::Tensor got = at::full({m, 37}, std::numeric_limits<float>::quiet_NaN());
      qlinear_into(rows, *w, *bias, 0, 37, Finish::Store, got);
      const double error = ((got - want).norm() / want.norm()).item<double>();
      // The stored-block kernels on the same rows, for scale: a loud
      // channel flattens the 63 others of its block where they flattened
      // 31 (or 255 for the K-quants).
      set_matrix_tiles(false);
      // The rows are quantized again while the switch is off, since the form of a QuantizedRows is
      // settled when it is made.
      at::Tensor blocks = at::empty({m, 37});
      qlinear_into(QuantizedRows::from(x, w->type()), *w, *bias, 0, 37, Finish::Store, blocks);
      set_matrix_tiles(true);
      const double blocks_error = ((blocks - want).norm() / want.norm()).item<double>();
      // Two limits work together: the first ties the loss to what the stored-block kernels lose on
      // the same rows, the second stops both from growing worse unnoticed.
      EXPECT_LT(error, 2 * blocks_error) << "m=" << m;
      EXPECT_LT(error, 2.5e-2) << "m=" << m;
      // Columns from the middle of the matrix land where they belong.
      at::Tensor middle = at::empty({m, 20});
      qlinear_into(rows, *w, *bias, 9, 29, Finish::Store, middle);
      EXPECT_TRUE(at::equal(middle, got.slice(1, 9, 29))) << "m=" << m;
      // Rows written in parts are the rows quantized whole.
      QuantizedRows parts = QuantizedRows::empty(m, 512, w->type());
      parts.fill(x.narrow(1, 384, 128), 384);
      parts.fill(x.narrow(1, 0, 384), 0);
      at::Tensor from_parts = at::empty({m, 37});
      qlinear_into(parts, *w, *bias, 0, 37, Finish::Store, from_parts);
      EXPECT_TRUE(at::equal(from_parts, got)) << "m=" << m;
      const int threads = at::get_num_threads();
      // Switches to a count that is sure to differ from the current one: from 3 to 1, or from 1 to
      // 3.
      at::set_num_threads(threads == 1 ? 3 : 1);
      at::Tensor again = at::empty({m, 37});
      qlinear_into(QuantizedRows::from(x, w->type()), *w, *bias, 0, 37, Finish::Store, again);
      at::set_num_threads(threads);
      EXPECT_TRUE(at::equal(again, got)) << "m=" << m;
    }
  }
  // A product written as 64-value tile rows is its bfloat16 output quantized.
  const auto wide = random_q8_0_weight(128, 512);
  const QTensor w(wide, wide->find("w"));
  auto generator = make_generator(31);
  const QuantizedRows rows = QuantizedRows::from(randn({100, 512}, DType::F32, generator), GgmlType::Q8_0);
  for (Finish finish : {Finish::Store, Finish::Gelu}) {
    const at::Tensor first = randn({100, 64}, DType::F32, generator);
    at::Tensor want = at::empty({100, 192});
    want.narrow(1, 0, 64).copy_(first);
    at::Tensor product = at::empty({100, 128}, at::kBFloat16);
    qlinear_into(rows, w, at::Tensor(), 0, 128, finish, product);
    want.narrow(1, 64, 128).copy_(product);
    QuantizedRows got = QuantizedRows::empty(100, 192, GgmlType::Q8_0);
    ASSERT_NE(got.tiles(), nullptr);
    qlinear_into(rows, w, at::Tensor(), 0, 128, finish, got, 64);
    got.fill(first, 0);
    EXPECT_TRUE(same_rows(got, QuantizedRows::from(want, GgmlType::Q8_0), GgmlType::Q8_0))
        << static_cast<int>(finish);
    EXPECT_THROW(got.fill(first.narrow(1, 0, 32), 64), c10::Error);  // not whole 64-value blocks
  }
  // The stored-block kernels take over where rows are few or the unit is off.
  EXPECT_EQ(QuantizedRows::from(at::zeros({kTileMinRows - 1, 512}), GgmlType::Q8_0).tiles(), nullptr);
  set_matrix_tiles(false);
  EXPECT_EQ(QuantizedRows::from(at::zeros({kTileMinRows, 512}), GgmlType::Q8_0).tiles(), nullptr);
  set_matrix_tiles(true);
}

TEST_F(GgufTensorTest, FinishedProductChecksItsOperands) {
  auto q8 = vb_->get({37, 512}, "fmt.Q8_0");
  auto q4k = vb_->get({37, 512}, "fmt.Q4_K");
  ASSERT_TRUE(q8.ok() && q4k.ok());
  auto generator = make_generator(5);
  const QuantizedRows rows = QuantizedRows::from(randn({4, 512}, DType::F32, generator), GgmlType::Q8_0);
  // Q8_0 and Q4_0 weights take activations in the same blocks of 32, so rows made for one serve
  // the other. Q4_K needs blocks of 256 and must be refused.
  EXPECT_TRUE(rows.serves(GgmlType::Q4_0));
  EXPECT_FALSE(rows.serves(GgmlType::Q4_K));
  at::Tensor out = at::empty({4, 37});
  EXPECT_THROW(qlinear_into(rows, *q4k, at::Tensor(), 0, 37, Finish::Store, out), c10::Error);
  // In turn: a column range past the 37 weight rows, an output narrower than the range, an output
  // type that is not supported, a gate one value short, a bfloat16 output for a gated residual,
  // rows that are not whole blocks, and float64 activations.
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 38, Finish::Store, at::empty({4, 38})), c10::Error);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 37, Finish::Store, at::empty({4, 36})), c10::Error);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 37, Finish::Store, at::empty({4, 37}, at::kDouble)),
               c10::Error);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 37, Finish::GatedResidual, out, at::ones({36}), out),
               c10::Error);
  EXPECT_THROW(qlinear_into(rows, *q8, at::Tensor(), 0, 37, Finish::GatedResidual, at::empty({4, 37}, at::kBFloat16),
                            at::ones({37}), out),
               c10::Error);
  EXPECT_THROW(QuantizedRows::from(randn({4, 100}, DType::F32, generator), GgmlType::Q8_0), c10::Error);
  EXPECT_THROW(QuantizedRows::from(at::ones({4, 512}, at::kDouble), GgmlType::Q8_0), c10::Error);
}

// The row finish: GELU within float rounding of the double-precision one
// (also far out on both sides), bfloat16 rounded to nearest even as
// c10::BFloat16 does, NaN kept.
TEST(RowFinish, GeluAndBfloat16RoundingMatchLibtorch) {
  auto generator = make_generator(9);
  at::Tensor x = at::cat({randn({997}, DType::F32, generator) * 4.0, at::linspace(-30, 30, 61),
                          at::tensor({0.0f, -0.0f, 1e-30f, -1e-30f, 1e4f, -1e4f})});
  const int64_t n = x.numel();
  at::Tensor y = at::empty({n});
  finish_row(Finish::Gelu, x.data_ptr<float>(), nullptr, n, nullptr, nullptr, y.data_ptr<float>(), RowType::F32);
  const at::Tensor want = at::gelu(x.to(at::kDouble), "tanh");
  EXPECT_TRUE(((y.to(at::kDouble) - want).abs() <= want.abs() * 2e-6 + 1e-7).all().item<bool>())
      << (y.to(at::kDouble) - want).abs().max().item<double>();
  // Samples the scalar reference function at every 97th value, which keeps the loop over single
  // elements short.
  for (int64_t i = 0; i < n; i += 97) {
    EXPECT_NEAR(gelu_tanh_reference(x[i].item<float>()), want[i].item<double>(), 2e-6 * std::abs(want[i].item<double>()) + 1e-7);
  }

  // The last two values lie exactly between two bfloat16 neighbours, which are 1/128 apart here. 1
  // + 1/256 goes down to 1 and 1 + 3/256 goes up to 1 + 2/128, the even neighbour each time;
  // rounding ties always up or always down would get one of them wrong.
  at::Tensor odd = at::cat({x, at::tensor({std::numeric_limits<float>::quiet_NaN(), 1.00390625f, 1.01171875f})});
  const int64_t m = odd.numel();
  at::Tensor b = at::empty({m}, at::kBFloat16);
  finish_row(Finish::Store, odd.data_ptr<float>(), nullptr, m, nullptr, nullptr, b.data_ptr(), RowType::BF16);
  const at::Tensor expected = odd.to(at::kBFloat16);
  for (int64_t i = 0; i < m; ++i) {
    const uint16_t got = reinterpret_cast<const uint16_t*>(b.data_ptr())[i];
    const float value = odd[i].item<float>();
    // NaN is checked only for being NaN, as its bits may differ. Other values are compared as
    // bits, which also tells -0 from 0.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(b[i].item<float>()));
    } else {
      EXPECT_EQ(got, reinterpret_cast<const uint16_t*>(expected.data_ptr())[i]) << value;
    }
  }
  at::Tensor back = at::empty({m});
  bf16_to_float_row(reinterpret_cast<const uint16_t*>(expected.data_ptr()), m, back.data_ptr<float>());
  // NaN never equals itself, so both sides replace it before the comparison.
  EXPECT_TRUE(at::equal(back.nan_to_num(), expected.to(at::kFloat).nan_to_num()));
}

}  // namespace
}  // namespace kivo::tensor::gguf
