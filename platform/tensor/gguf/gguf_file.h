// A checked reader of GGUF files (versions 2 and 3, little-endian), free of
// libtorch.
//
// A GGUF file is a header (magic "GGUF", version, tensor count, metadata
// count), typed metadata key/value pairs, tensor descriptions (name, dims,
// type id, offset) and, at the next multiple of "general.alignment" (32 when
// absent), the data area. open() maps the file and checks all of it before
// anything is handed out: counts, string and array lengths, dimension counts
// (at most 4), element counts (no overflow), type ids, block divisibility of
// the row length, alignment and every tensor's byte range. A forged file is
// an error text, never a crash or a read outside the mapping. Version 1 and
// big-endian files are refused by name.
//
//   auto file = GgufFile::open(path);                // Result<shared_ptr<const GgufFile>>
//   file->metadata_uint("qwen2.block_count");        // Result<uint64_t>
//   file->metadata_string("general.architecture");   // Result<std::string>
//   const GgufTensorInfo* t = file->find("blk.0.attn_q.weight");
//   t->shape                                         // PyTorch order: {out, in}
//   file->bytes(*t)                                  // stored blocks, in the mapping
//   file->dequantize_rows(*t, 5, 7, out)             // rows 5 and 6 as floats
//
// Shapes are given in PyTorch order (outermost first); the last dimension is
// the stored row, the one the blocks run along (ggml's ne[0]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/tensor/gguf/block_formats.h"

namespace kivo::tensor::gguf {

enum class GgufValueType : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

std::string_view value_type_name(GgufValueType type);

struct GgufValue;

struct GgufArray {
  GgufValueType element_type = GgufValueType::U8;
  std::vector<GgufValue> items;
};

// One metadata value with its stored type.
struct GgufValue {
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool, std::string,
                               GgufArray, uint64_t, int64_t, double>;
  GgufValueType type = GgufValueType::U8;
  Storage value;

  // Any integer type (and bool) that fits; none otherwise.
  std::optional<uint64_t> as_uint() const;
  std::optional<int64_t> as_int() const;
  // Any numeric type.
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const GgufArray* as_array() const { return std::get_if<GgufArray>(&value); }
};

struct GgufTensorInfo {
  std::string name;
  GgmlType type = GgmlType::F32;
  std::vector<int64_t> shape;  // PyTorch order
  uint64_t offset = 0;         // inside the data area
  uint64_t byte_size = 0;
  int64_t element_count = 0;

  // The stored row (innermost dimension) and how many rows there are.
  int64_t row_length() const { return shape.empty() ? 1 : shape.back(); }
  int64_t row_count() const { return row_length() == 0 ? 0 : element_count / row_length(); }
  uint64_t row_bytes() const;
};

class GgufFile {
 public:
  // Limits that keep a forged count from exhausting memory (each parsed value
  // or tensor takes far more memory than its bytes in the file). Real files
  // stay far below: a vocabulary of 262k tokens, a few thousand tensors.
  static constexpr uint64_t kMaxArrayNesting = 8;
  static constexpr uint64_t kMaxMetadataValues = uint64_t{1} << 24;
  static constexpr uint64_t kMaxTensors = uint64_t{1} << 20;

  // How open() holds the file: mapped (pages come from the page cache as
  // they are read), or read once into private memory backed by huge pages
  // where the kernel allows them (a decoder streams every weight per token;
  // 4 KiB file pages cost it TLB misses and stop the prefetchers at every
  // page). Both use about the file's size of memory.
  enum class Residence { Mapped, HugePages };
  static Result<std::shared_ptr<const GgufFile>> open(const std::filesystem::path& path,
                                                      Residence residence = Residence::Mapped);
  // A file image held in memory (kept alive by the object).
  static Result<std::shared_ptr<const GgufFile>> parse(std::vector<std::byte> bytes, std::string display_name);

  ~GgufFile();
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;

  const std::string& display_name() const { return display_name_; }
  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }
  uint64_t data_offset() const { return data_offset_; }

  // Metadata in file order.
  const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return metadata_; }
  const GgufValue* find_metadata(std::string_view key) const;
  // Typed reads: "missing GGUF metadata key <key>" or "GGUF metadata key <key>
  // is <type>, not <wanted>" on failure. Integers widen; a negative value is
  // not a uint.
  Result<uint64_t> metadata_uint(std::string_view key) const;
  Result<int64_t> metadata_int(std::string_view key) const;
  Result<double> metadata_float(std::string_view key) const;
  Result<std::string> metadata_string(std::string_view key) const;
  Result<std::vector<std::string>> metadata_strings(std::string_view key) const;

  // Tensors in file order.
  const std::vector<GgufTensorInfo>& tensors() const { return tensors_; }
  const GgufTensorInfo* find(std::string_view name) const;
  // The stored bytes of a tensor of this file, inside the mapping.
  std::span<const std::byte> bytes(const GgufTensorInfo& info) const;
  // Asks the kernel to start reading a tensor's pages of a mapped file in
  // the background (advice only; nothing when the file is held in memory).
  void will_need(const GgufTensorInfo& info) const;
  // Rows [begin, end) of the tensor viewed as (row_count, row_length),
  // expanded to floats into out (row_length floats per row). Error on a
  // range outside the tensor.
  Status dequantize_rows(const GgufTensorInfo& info, int64_t begin, int64_t end, float* out) const;

 private:
  struct Mapping;
  GgufFile() = default;
  Status parse_all();

  std::string display_name_;
  std::shared_ptr<Mapping> mapping_;
  std::span<const std::byte> bytes_;
  uint32_t version_ = 0;
  uint64_t alignment_ = 32;
  uint64_t data_offset_ = 0;
  std::vector<std::pair<std::string, GgufValue>> metadata_;
  std::unordered_map<std::string, size_t> metadata_index_;
  std::vector<GgufTensorInfo> tensors_;
  std::unordered_map<std::string, size_t> tensor_index_;
};

}  // namespace kivo::tensor::gguf
