// Memory-mapped safetensors files: a bounds-checked reader and a writer.
//
// A file is an 8-byte little-endian header length N, N bytes of JSON
// ({"name": {"dtype", "shape", "data_offsets"}, "__metadata__": {...}}) and
// the data area. Every header is checked (safetensors_header.h) before any
// tensor is used: a forged length, malformed JSON or an offset outside the
// data area gives an error text, never a crash or a read outside the mapping.
// Loaded tensors point into the mapping (no copy) when the stored element
// type is the one asked for; each keeps the mapping alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/tensor/dtype.h"
#include "platform/tensor/safetensors_header.h"
#include "platform/tensor/tensor_fwd.h"

namespace kivo::tensor {

class SafetensorsFile {
 public:
  static constexpr uint64_t kMaxHeaderSize = SafetensorsHeader::kMaxHeaderSize;

  static Result<std::shared_ptr<const SafetensorsFile>> open(const std::filesystem::path& path);
  // Parses a file image held in memory (for data that never was a file).
  static Result<std::shared_ptr<const SafetensorsFile>> parse(std::vector<std::byte> bytes,
                                                              std::string display_name);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::string& display_name() const { return display_name_; }
  // Entries ordered by name.
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // The stored bytes of one entry, inside the mapping.
  std::span<const std::byte> bytes(const TensorInfo& info) const;

  // The named tensor in its stored element type when `dtype` is none, else
  // converted to `dtype` (a copy). Error "cannot find tensor <name>" when the
  // file has no such entry. Uncopied tensors share the mapping, which is
  // private: an in-place change is seen by later loads from this object but
  // never reaches the file. A converting load releases the whole pages of the
  // entry once its copy is made (loading a network holds one copy of its
  // weights, not two); they read back from the file when touched again, so an
  // in-place change to an uncopied tensor of that same entry is dropped.
  Result<Tensor> load(std::string_view name, std::optional<DType> dtype = std::nullopt) const;
  Result<Tensor> load(const TensorInfo& info, std::optional<DType> dtype = std::nullopt) const;

 private:
  struct Mapping;
  SafetensorsFile() = default;
  Status parse_header();

  std::string display_name_;
  std::shared_ptr<Mapping> mapping_;
  std::span<const std::byte> bytes_;  // the whole file
  uint64_t data_start_ = 0;
  std::vector<TensorInfo> tensors_;
  std::map<std::string, std::string> metadata_;
};

// Writes tensors (any order; stored sorted by name) to `path`, through a
// temporary file renamed into place so a failed write leaves no partial file.
// Tensors must be of KIVO element types; they are written contiguous, as
// little-endian values.
Status save_safetensors(const std::filesystem::path& path,
                        const std::vector<std::pair<std::string, Tensor>>& tensors,
                        const std::map<std::string, std::string>& metadata = {});

}  // namespace kivo::tensor
