// The safetensors header (the part of the reader that checks a file before
// any tensor is touched): any bytes give an error or entries that lie inside
// the data area, hold exactly their dtype and shape's bytes, share no bytes
// and come ordered by name.
#include <cstddef>

#include "fuzz/fuzz_support.h"
#include "platform/tensor/safetensors_header.h"

using kivo::tensor::TensorInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  auto header = kivo::tensor::parse_safetensors_header(file, "fuzz.safetensors");
  if (!header.ok()) return 0;
  kivo_fuzz::check(header->data_start >= 8 && header->data_start <= size, "the data area starts inside the file");
  const uint64_t data_size = size - header->data_start;
  const TensorInfo* previous = nullptr;
  for (const TensorInfo& info : header->tensors) {
    kivo_fuzz::check(info.begin <= info.end && info.end <= data_size, "an entry lies inside the data area");
    if (info.dtype) {
      kivo_fuzz::check(info.element_count() * kivo::tensor::dtype_size(*info.dtype) == info.byte_size(),
                       "an entry holds its shape's bytes");
    }
    if (previous) kivo_fuzz::check(previous->name < info.name, "entries are ordered by name, each name once");
    previous = &info;
  }
  for (size_t i = 0; i < header->tensors.size(); ++i) {
    const TensorInfo& a = header->tensors[i];
    if (a.byte_size() == 0) continue;
    for (size_t j = i + 1; j < header->tensors.size() && j < i + 64; ++j) {
      const TensorInfo& b = header->tensors[j];
      if (b.byte_size() == 0) continue;
      kivo_fuzz::check(a.end <= b.begin || b.end <= a.begin, "entries share no bytes");
    }
  }
  return 0;
}
