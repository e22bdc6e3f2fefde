// The GGUF reader: header, typed metadata and tensor table of any bytes; for
// a file it accepts, every typed metadata read answers, and the first and
// last row of each tensor expand to floats without reading outside the file.
#include <cstddef>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/tensor/gguf/gguf_file.h"

using kivo::tensor::gguf::GgufFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  auto file = GgufFile::parse(std::move(bytes), "fuzz.gguf");
  if (!file.ok()) return 0;
  const GgufFile& gguf = **file;
  for (const auto& [key, value] : gguf.metadata()) {
    kivo_fuzz::check(gguf.find_metadata(key) != nullptr, "every metadata key is found");
    (void)gguf.metadata_uint(key);
    (void)gguf.metadata_int(key);
    (void)gguf.metadata_float(key);
    (void)gguf.metadata_string(key);
    (void)gguf.metadata_strings(key);
  }
  std::vector<float> row;
  for (const auto& info : gguf.tensors()) {
    kivo_fuzz::check(gguf.find(info.name) != nullptr, "every tensor is found by name");
    const auto stored = gguf.bytes(info);
    kivo_fuzz::check(stored.size() == info.byte_size, "a tensor's bytes are its byte size");
    const int64_t rows = info.row_count();
    const int64_t length = info.row_length();
    if (rows <= 0 || length <= 0 || length > (int64_t{1} << 20)) continue;
    row.resize(static_cast<size_t>(length));
    (void)gguf.dequantize_rows(info, 0, 1, row.data());
    (void)gguf.dequantize_rows(info, rows - 1, rows, row.data());
    kivo_fuzz::check(!gguf.dequantize_rows(info, rows, rows + 1, row.data()).ok(), "a row past the end is refused");
  }
  return 0;
}
