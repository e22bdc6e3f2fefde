#include "platform/tensor/gguf/gguf_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/tensor/gguf/tests/test_files.h"

namespace kivo::tensor::gguf {
namespace {

using testing::test_files_dir;

// Little-endian file images for forged headers.
struct Bytes {
  std::vector<std::byte> b;
  template <class T>
  Bytes& put(T v) {
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& u32(uint32_t v) { return put(v); }
  Bytes& u64(uint64_t v) { return put(v); }
  Bytes& str(const std::string& s) {
    u64(s.size());
    for (char c : s) b.push_back(std::byte(c));
    return *this;
  }
  Bytes& append(const Bytes& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
  Bytes& pad_to(size_t alignment) {
    while (b.size() % alignment != 0) b.push_back(std::byte{0});
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, std::byte{0});
    return *this;
  }
};

Bytes header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
  Bytes h;
  h.u32(0x46554747).u32(version).u64(tensors).u64(kvs);
  return h;
}

Bytes kv_u32(const std::string& key, uint32_t v) {
  Bytes b;
  b.str(key).u32(4).u32(v);
  return b;
}

Bytes tensor(const std::string& name, std::vector<uint64_t> ggml_dims, uint32_t type, uint64_t offset) {
  Bytes b;
  b.str(name).u32(static_cast<uint32_t>(ggml_dims.size()));
  for (auto d : ggml_dims) b.u64(d);
  b.u32(type).u64(offset);
  return b;
}

// A file with one F32 tensor "w" of `values` values and `data` data bytes.
Bytes one_tensor(std::vector<uint64_t> dims, uint32_t type, uint64_t offset, size_t data) {
  Bytes f = header(1, 0);
  f.append(tensor("w", std::move(dims), type, offset)).pad_to(32).zeros(data);
  return f;
}

Bytes nested_arrays(int depth) {
  Bytes f = header(0, 1);
  f.str("deep").u32(9);
  for (int i = 0; i < depth - 1; ++i) f.u32(9).u64(1);
  f.u32(4).u64(1).u32(7);
  return f;
}

Result<std::shared_ptr<const GgufFile>> parse(const Bytes& bytes) { return GgufFile::parse(bytes.b, "forged.gguf"); }

TEST(GgufFileTest, ForgedFilesAreRefusedWithTheirReason) {
  const uint64_t huge = uint64_t{1} << 60;
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return Bytes{}; }, "not a GGUF file (too short)"},
      {"bad magic", [] { return Bytes{}.u32(0x58554747).u32(3).u64(0).u64(0); }, "not a GGUF file (bad magic)"},
      {"version 1", [] { return header(0, 0, 1); }, "GGUF version 1 is not supported"},
      {"big-endian version", [] { return header(0, 0, 0x03000000); }, "big-endian GGUF files are not supported"},
      {"big-endian magic", [] { return Bytes{}.u32(0x47475546).u32(0x03000000).u64(0).u64(0); },
       "big-endian GGUF files are not supported"},
      {"version 4", [] { return header(0, 0, 4); }, "unsupported GGUF version 4"},
      {"no counts", [] { return Bytes{}.u32(0x46554747).u32(3).u32(0); }, "truncated GGUF file (tensor count"},
      {"metadata count", [=] { return header(0, huge); }, "metadata count 1152921504606846976 exceeds"},
      {"tensor count", [=] { return header(huge, 0); }, "tensor count 1152921504606846976 exceeds"},
      {"key length", [] { return header(0, 1).u64(uint64_t{1} << 63).zeros(16); }, "truncated GGUF file (metadata key 0"},
      {"value type", [] { return header(0, 1).str("k").u32(13).zeros(8); }, "metadata key k has invalid type 13"},
      {"array length", [] { return header(0, 1).str("k").u32(9).u32(4).u64(huge).zeros(8); },
       "array length 1152921504606846976 of k exceeds"},
      {"array element type", [] { return header(0, 1).str("k").u32(9).u32(77).u64(1).zeros(8); },
       "metadata key k has an array of invalid type 77"},
      {"string past the end", [] { return header(0, 1).str("k").u32(8).u64(100).zeros(8); },
       "truncated GGUF file (string of k"},
      {"nesting", [] { return nested_arrays(9); }, "metadata key deep nests arrays too deeply"},
      {"bool", [] { return header(0, 1).str("k").u32(7).put(uint8_t{2}); }, "metadata key k holds an invalid bool 2"},
      {"duplicate key", [] { return header(0, 2).append(kv_u32("k", 1)).append(kv_u32("k", 2)); },
       "duplicate metadata key k"},
      {"alignment type", [] { return header(0, 1).str("general.alignment").u32(10).u64(64); },
       "general.alignment is u64, not u32"},
      {"alignment 48", [] { return header(0, 1).append(kv_u32("general.alignment", 48)); },
       "general.alignment 48 is not a power of two"},
      {"alignment 0", [] { return header(0, 1).append(kv_u32("general.alignment", 0)); },
       "general.alignment 0 is not a power of two"},
      {"five dims", [] { return one_tensor({1, 1, 1, 1, 1}, 0, 0, 4); }, "tensor w has 5 dimensions (at most 4)"},
      {"element overflow", [] { return one_tensor({uint64_t{1} << 32, uint64_t{1} << 32}, 0, 0, 4); },
       "element count of tensor w overflows"},
      {"negative dim", [] { return one_tensor({uint64_t{1} << 63}, 0, 0, 4); }, "element count of tensor w overflows"},
      {"byte size overflow", [] { return one_tensor({uint64_t{1} << 62}, 0, 0, 4); },
       "byte size of tensor w overflows"},
      {"unknown type", [] { return one_tensor({256}, 16, 0, 512); }, "unsupported GGUF tensor type 16 for w"},
      {"activation type", [] { return one_tensor({256}, 15, 0, 512); }, "unsupported GGUF tensor type 15 for w"},
      {"block divisibility", [] { return one_tensor({48, 2}, 2, 0, 64); },
       "tensor w has rows of 48 values, not a multiple of the Q4_0 block length 32"},
      {"misaligned offset", [] { return one_tensor({4}, 0, 4, 64); },
       "tensor w offset 4 is not a multiple of the alignment 32"},
      {"data past the end", [] { return one_tensor({8}, 0, 0, 16); },
       "data of tensor w (bytes 0 + 32) lies outside the data area of 16 bytes"},
      {"offset past the end", [] { return one_tensor({8}, 0, uint64_t{1} << 62, 64); }, "lies outside the data area"},
      {"duplicate tensor",
       [] {
         return header(2, 0).append(tensor("w", {1}, 0, 0)).append(tensor("w", {1}, 0, 32)).pad_to(32).zeros(64);
       },
       "duplicate tensor name w"},
      {"truncated tensor info", [] { return header(1, 0).str("w").u32(2).u64(4).zeros(4); },
       "truncated GGUF file (dimensions of w"},
  };
  for (const auto& c : cases) {
    auto file = parse(c.make());
    ASSERT_FALSE(file.ok()) << c.what;
    EXPECT_NE(file.error().find(c.message), std::string::npos) << c.what << ": " << file.error();
  }
}

TEST(GgufFileTest, UnsupportedTypeMessageIsExact) {
  auto file = parse(one_tensor({32}, 20, 0, 64));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "unsupported GGUF tensor type 20 for w");
}

TEST(GgufFileTest, MinimalFilesOpen) {
  // No tensors, no data area at all.
  auto empty = parse(header(0, 0));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE((*empty)->tensors().empty());
  // Scalars and empty tensors are fine; the file may end where the data ends.
  auto file = parse(header(2, 0).append(tensor("s", {}, 0, 0)).append(tensor("e", {0, 3}, 0, 0)).pad_to(32).zeros(4));
  ASSERT_TRUE(file.ok()) << file.error();
  const auto* s = (*file)->find("s");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->shape.empty());
  EXPECT_EQ(s->element_count, 1);
  const auto* e = (*file)->find("e");
  EXPECT_EQ(e->shape, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(e->byte_size, 0u);
  EXPECT_TRUE((*file)->bytes(*e).empty());
}

TEST(GgufFileTest, OpenReportsMissingFile) {
  auto file = GgufFile::open("/nonexistent/model.gguf");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find("cannot open /nonexistent/model.gguf"), std::string::npos);
}

TEST(GgufFileTest, FileReadIntoHugePagesMatchesTheMapping) {
  for (const char* name : {"formats.gguf", "aligned.gguf"}) {
    auto mapped = GgufFile::open(test_files_dir() / name);
    auto resident = GgufFile::open(test_files_dir() / name, GgufFile::Residence::HugePages);
    ASSERT_TRUE(mapped.ok() && resident.ok()) << name;
    ASSERT_EQ((*mapped)->tensors().size(), (*resident)->tensors().size());
    ASSERT_FALSE((*mapped)->tensors().empty());
    for (const auto& t : (*mapped)->tensors()) {
      const auto* other = (*resident)->find(t.name);
      ASSERT_NE(other, nullptr) << t.name;
      const auto a = (*mapped)->bytes(t), b = (*resident)->bytes(*other);
      ASSERT_EQ(a.size(), b.size()) << t.name;
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0) << t.name;
    }
  }
  auto missing = GgufFile::open("/nonexistent/model.gguf", GgufFile::Residence::HugePages);
  EXPECT_FALSE(missing.ok());
}

TEST(GgufFileTest, MetadataRoundTripKeepsTypesAndValues) {
  auto file = GgufFile::open(test_files_dir() / "formats.gguf");
  ASSERT_TRUE(file.ok()) << file.error();
  const GgufFile& f = **file;
  EXPECT_EQ(f.version(), 3u);
  EXPECT_EQ(f.alignment(), 32u);
  ASSERT_GE(f.metadata().size(), 17u);
  EXPECT_EQ(f.metadata()[0].first, "general.architecture");  // file order kept
  EXPECT_EQ(*f.metadata_string("general.architecture"), "tiny");

  auto expect_type = [&](const char* key, GgufValueType type) {
    const GgufValue* v = f.find_metadata(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->type, type) << key;
  };
  expect_type("t.u8", GgufValueType::U8);
  expect_type("t.i8", GgufValueType::I8);
  expect_type("t.u16", GgufValueType::U16);
  expect_type("t.i16", GgufValueType::I16);
  expect_type("t.u32", GgufValueType::U32);
  expect_type("t.i32", GgufValueType::I32);
  expect_type("t.f32", GgufValueType::F32);
  expect_type("t.bool", GgufValueType::Bool);
  expect_type("t.string", GgufValueType::String);
  expect_type("t.u64", GgufValueType::U64);
  expect_type("t.i64", GgufValueType::I64);
  expect_type("t.f64", GgufValueType::F64);

  EXPECT_EQ(*f.metadata_uint("t.u8"), 200u);
  EXPECT_EQ(*f.metadata_int("t.i8"), -100);
  EXPECT_EQ(*f.metadata_uint("t.u16"), 60000u);
  EXPECT_EQ(*f.metadata_int("t.i16"), -30000);
  EXPECT_EQ(*f.metadata_uint("t.u32"), 4000000000u);
  EXPECT_EQ(*f.metadata_int("t.i32"), -2000000000);
  EXPECT_EQ(*f.metadata_float("t.f32"), 0.25);
  EXPECT_EQ(std::get<bool>(f.find_metadata("t.bool")->value), true);
  EXPECT_EQ(*f.metadata_string("t.string"), "h\xc3\xa9llo w\xc3\xb6rld");
  EXPECT_EQ(*f.metadata_uint("t.u64"), (uint64_t{1} << 63) + 5);
  EXPECT_EQ(*f.metadata_int("t.i64"), -(int64_t{1} << 62));
  EXPECT_EQ(*f.metadata_float("t.f64"), -1.5e300);
  EXPECT_EQ(*f.metadata_strings("t.tokens"), (std::vector<std::string>{"a", "", "bc"}));

  const GgufArray* ints = f.find_metadata("t.ints")->as_array();
  ASSERT_NE(ints, nullptr);
  EXPECT_EQ(ints->element_type, GgufValueType::I32);
  ASSERT_EQ(ints->items.size(), 3u);
  EXPECT_EQ(*ints->items[1].as_int(), -2);
  const GgufArray* nested = f.find_metadata("t.nested")->as_array();
  ASSERT_NE(nested, nullptr);
  ASSERT_EQ(nested->items.size(), 2u);
  EXPECT_EQ(nested->items[0].as_array()->items.size(), 2u);
  EXPECT_EQ(*nested->items[1].as_array()->items[0].as_uint(), 3u);
  const GgufArray* empty = f.find_metadata("t.empty")->as_array();
  EXPECT_EQ(empty->element_type, GgufValueType::F32);
  EXPECT_TRUE(empty->items.empty());

  // Typed reads say what is wrong.
  EXPECT_EQ(f.metadata_uint("t.i8").error(), "GGUF metadata key t.i8 is i8, not an unsigned integer");
  EXPECT_EQ(f.metadata_int("t.u64").error(), "GGUF metadata key t.u64 is u64, not an integer");
  EXPECT_EQ(f.metadata_string("t.u8").error(), "GGUF metadata key t.u8 is u8, not a string");
  EXPECT_EQ(f.metadata_uint("absent").error(), "missing GGUF metadata key absent");
  EXPECT_EQ(f.metadata_strings("t.ints").error(), "GGUF metadata key t.ints is array, not an array of strings");
}

TEST(GgufFileTest, AlignmentVersionTwoAndShapesInTorchOrder) {
  auto file = GgufFile::open(test_files_dir() / "aligned.gguf");
  ASSERT_TRUE(file.ok()) << file.error();
  const GgufFile& f = **file;
  EXPECT_EQ(f.version(), 2u);
  EXPECT_EQ(f.alignment(), 64u);
  EXPECT_EQ(f.data_offset() % 64, 0u);
  ASSERT_EQ(f.tensors().size(), 3u);
  EXPECT_EQ(f.tensors()[0].name, "a");
  const auto* c = f.find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->shape, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(c->type, GgmlType::F16);
  EXPECT_EQ(c->element_count, 120);
  EXPECT_EQ(c->row_length(), 5);
  EXPECT_EQ(c->row_count(), 24);
  const auto* b = f.find("b.weight");
  EXPECT_EQ(b->shape, (std::vector<int64_t>{2, 32}));
  EXPECT_EQ(b->byte_size, 68u);
  EXPECT_EQ(b->offset % 64, 0u);
  EXPECT_EQ(f.find("missing"), nullptr);
}

// Each format's expansion equals numpy's expansion of the same stored blocks.
TEST(GgufFileTest, EveryFormatDequantizesLikeTheNumpyReference) {
  auto file = GgufFile::open(test_files_dir() / "formats.gguf");
  ASSERT_TRUE(file.ok()) << file.error();
  const GgufFile& f = **file;
  for (const char* name : {"F32", "F16", "BF16", "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0", "Q2_K", "Q3_K", "Q4_K",
                           "Q5_K", "Q6_K"}) {
    SCOPED_TRACE(name);
    const auto* stored = f.find(std::string("fmt.") + name);
    const auto* expected = f.find(std::string("expected.") + name);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(type_name(static_cast<uint32_t>(stored->type)), name);
    EXPECT_EQ(stored->shape, (std::vector<int64_t>{37, 512}));
    std::vector<float> out(37 * 512), want(37 * 512);
    ASSERT_TRUE(f.dequantize_rows(*stored, 0, 37, out.data()).ok());
    ASSERT_TRUE(f.dequantize_rows(*expected, 0, 37, want.data()).ok());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], want[i], 2e-6f * std::fabs(want[i]) + 1e-7f) << "value " << i;
    }
    // A row range gives the same rows.
    std::vector<float> rows(2 * 512);
    ASSERT_TRUE(f.dequantize_rows(*stored, 5, 7, rows.data()).ok());
    EXPECT_EQ(0, std::memcmp(rows.data(), out.data() + 5 * 512, rows.size() * 4));
  }
  const auto* any = f.find("fmt.Q8_0");
  std::vector<float> sink(512);
  EXPECT_FALSE(f.dequantize_rows(*any, 36, 38, sink.data()).ok());
  EXPECT_FALSE(f.dequantize_rows(*any, -1, 0, sink.data()).ok());
}

uint16_t half_bits(float f) { return float_to_half(f); }

TEST(GgufFileTest, HandWorkedBlocks) {
  // Q4_0, d = 2: byte 0x3C holds value 0 (low nibble 12 -> (12-8)·2 = 8) and
  // value 16 (high nibble 3 -> (3-8)·2 = -10); zero bytes give -16.
  std::vector<uint8_t> q4(18, 0);
  const uint16_t two = half_bits(2.0f);
  std::memcpy(q4.data(), &two, 2);
  q4[2] = 0x3C;
  float y[256];
  dequantize(GgmlType::Q4_0, q4.data(), y, 32);
  EXPECT_EQ(y[0], 8.0f);
  EXPECT_EQ(y[16], -10.0f);
  EXPECT_EQ(y[1], -16.0f);

  // Q4_K, d = 0.5, dmin = 0.25. Packed 6-bit scales/mins: group 0 scale 3
  // min 4, group 1 scale 7 min 1, group 4 scale 33 min 18 (its high bits sit
  // in bytes 0 and 4, its low nibbles in byte 8).
  std::vector<uint8_t> q4k(144, 0);
  const uint16_t half = half_bits(0.5f), quarter = half_bits(0.25f);
  std::memcpy(q4k.data(), &half, 2);
  std::memcpy(q4k.data() + 2, &quarter, 2);
  uint8_t* scales = q4k.data() + 4;
  scales[0] = 3 | (2 << 6);  // scale 0 = 3; top bits of scale 4 (33 >> 4 = 2)
  scales[1] = 7;             // scale 1
  scales[4] = 4 | (1 << 6);  // min 0 = 4; top bits of min 4 (18 >> 4 = 1)
  scales[5] = 1;             // min 1
  scales[8] = 1 | (2 << 4);  // low nibbles of scale 4 (33 & 15) and min 4 (18 & 15)
  uint8_t* qs = q4k.data() + 16;
  qs[0] = 0x5A;   // value 0 = 10 (group 0), value 32 = 5 (group 1)
  qs[64] = 0x0F;  // value 128 = 15 (group 4), value 160 = 0 (group 5)
  dequantize(GgmlType::Q4_K, q4k.data(), y, 256);
  EXPECT_EQ(y[0], 0.5f * 3 * 10 - 0.25f * 4);    // 14
  EXPECT_EQ(y[1], -1.0f);                        // q = 0: only the min
  EXPECT_EQ(y[32], 0.5f * 7 * 5 - 0.25f * 1);    // 17.25
  EXPECT_EQ(y[128], 0.5f * 33 * 15 - 0.25f * 18);  // 243
  EXPECT_EQ(y[160], 0.0f);
}

TEST(GgufFileTest, HalfConversionsRoundTrip) {
  for (float v : {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.33325195f}) {
    EXPECT_EQ(half_to_float(float_to_half(v)), v) << v;
  }
  EXPECT_TRUE(std::isinf(half_to_float(float_to_half(1e6f))));
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_EQ(bf16_to_float(0x3F80), 1.0f);
}

}  // namespace
}  // namespace kivo::tensor::gguf
