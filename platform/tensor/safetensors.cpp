#include "platform/tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/files/regular_file.h"
#include "platform/tensor/tensor.h"

static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace kivo::tensor {

namespace {

using Json = nlohmann::json;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

struct SafetensorsFile::Mapping {
  void* address = nullptr;
  size_t length = 0;
  std::vector<std::byte> owned;
  ~Mapping() {
    if (address != nullptr) munmap(address, length);
  }
};

SafetensorsFile::~SafetensorsFile() = default;

Result<std::shared_ptr<const SafetensorsFile>> SafetensorsFile::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  const auto opened = kivo::files::open_regular_file(name);
  if (opened.wrong_kind) return make_error(kivo::files::not_regular_file_text(name));
  if (!opened.ok()) {
    return make_error("cannot open safetensors file " + name + ": " + std::strerror(opened.error));
  }
  const int fd = opened.fd;
  const struct stat& info = opened.info;
  auto mapping = std::make_shared<Mapping>();
  const size_t length = static_cast<size_t>(info.st_size);
  if (length > 0) {
    // Private and writable: a tensor changed in place gets its own copy of the
    // page instead of a crash on a read-only mapping; the file never changes.
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      std::string error = errno_text();
      ::close(fd);
      return make_error("cannot map safetensors file " + name + ": " + error);
    }
    mapping->address = address;
    mapping->length = length;
  }
  ::close(fd);

  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->display_name_ = name;
  file->mapping_ = std::move(mapping);
  file->bytes_ = {static_cast<const std::byte*>(file->mapping_->address), length};
  if (Status status = file->parse_header(); !status) return make_error(status.error());
  return std::shared_ptr<const SafetensorsFile>(std::move(file));
}

Result<std::shared_ptr<const SafetensorsFile>> SafetensorsFile::parse(std::vector<std::byte> bytes,
                                                                      std::string display_name) {
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->display_name_ = std::move(display_name);
  file->mapping_ = std::make_shared<Mapping>();
  file->mapping_->owned = std::move(bytes);
  file->bytes_ = {file->mapping_->owned.data(), file->mapping_->owned.size()};
  if (Status status = file->parse_header(); !status) return make_error(status.error());
  return std::shared_ptr<const SafetensorsFile>(std::move(file));
}

Status SafetensorsFile::parse_header() {
  auto header = parse_safetensors_header(bytes_, display_name_);
  if (!header) return make_error(header.error());
  data_start_ = header->data_start;
  tensors_ = std::move(header->tensors);
  metadata_ = std::move(header->metadata);
  return Status::success();
}

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                             [](const TensorInfo& info, std::string_view key) { return info.name < key; });
  if (it == tensors_.end() || it->name != name) return nullptr;
  return &*it;
}

std::span<const std::byte> SafetensorsFile::bytes(const TensorInfo& info) const {
  return bytes_.subspan(data_start_ + info.begin, info.byte_size());
}

namespace {

// Gives the whole pages inside `range` back to the kernel once a converted
// copy of them exists, so that loading a network never holds its stored and
// its compute copy at once. The mapping is private and was read only: a later
// read of the range faults the file's bytes in again.
void release_pages(std::span<const std::byte> range) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(range.data());
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + range.size()) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

Result<Tensor> SafetensorsFile::load(std::string_view name, std::optional<DType> dtype) const {
  const TensorInfo* info = find(name);
  if (info == nullptr) return make_error("cannot find tensor " + std::string(name));
  return load(*info, dtype);
}

Result<Tensor> SafetensorsFile::load(const TensorInfo& info, std::optional<DType> dtype) const {
  if (!info.dtype) {
    return make_error("tensor " + info.name + " has element type " + info.dtype_code + ", which cannot be loaded");
  }
  const DType stored = *info.dtype;
  const DType wanted = dtype.value_or(stored);
  auto data = bytes(info);
  return guarded([&]() -> Tensor {
    const auto stored_options = at::TensorOptions().dtype(to_scalar_type(stored)).device(at::kCPU);
    Tensor tensor;
    const auto address = reinterpret_cast<uintptr_t>(data.data());
    if (data.empty() || address % dtype_size(stored) != 0) {
      // Misaligned (or empty) data: copy into an aligned buffer of our own.
      tensor = at::empty(info.shape, stored_options);
      if (!data.empty()) std::memcpy(tensor.data_ptr(), data.data(), data.size());
    } else {
      std::shared_ptr<Mapping> keep_alive = mapping_;
      tensor = at::from_blob(const_cast<std::byte*>(data.data()), info.shape,
                             [keep_alive](void*) mutable { keep_alive.reset(); }, stored_options);
    }
    if (wanted == stored) return tensor;
    const bool mapped = tensor.data_ptr() == static_cast<const void*>(data.data());
    if (stored == DType::U32) {
      // Stored as int32 bits: widen without sign so values above 2^31 survive.
      tensor = tensor.to(at::kLong).bitwise_and(int64_t{0xFFFFFFFF});
    }
    Tensor converted = tensor.to(to_scalar_type(wanted));
    if (mapped) release_pages(data);
    return converted;
  });
}

Status save_safetensors(const std::filesystem::path& path, const std::vector<std::pair<std::string, Tensor>>& tensors,
                        const std::map<std::string, std::string>& metadata) {
  std::vector<std::pair<std::string, Tensor>> sorted;
  std::set<std::string> names;
  for (const auto& [name, tensor] : tensors) {
    if (name == "__metadata__") return make_error("a tensor cannot be named __metadata__");
    if (!names.insert(name).second) return make_error("tensor " + name + " is given twice");
    auto dtype = dtype_of(tensor);
    if (!dtype) return make_error("tensor " + name + ": " + dtype.error());
    sorted.emplace_back(name, tensor.contiguous().cpu());
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Json header = Json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (const auto& [name, tensor] : sorted) {
    const uint64_t size = tensor.nbytes();
    header[name] = {{"dtype", std::string(dtype_safetensors_code(*from_scalar_type(tensor.scalar_type())))},
                    {"shape", tensor.sizes().vec()},
                    {"data_offsets", {offset, offset + size}}};
    offset += size;
  }
  std::string header_text = header.dump();
  // Pad with spaces so the data area starts 8-byte aligned, as the format's
  // own writer does; loads from the mapping then need no copy.
  header_text.append((8 - header_text.size() % 8) % 8, ' ');

  std::filesystem::path temporary = path;
  temporary += ".partial-" + std::to_string(::getpid());
  // A fresh file, never one that a link at the temporary name points to.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  std::FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (out == nullptr) {
    const std::string error = errno_text();
    if (fd >= 0) {
      ::close(fd);
      std::filesystem::remove(temporary);
    }
    return make_error("cannot create " + temporary.string() + ": " + error);
  }
  bool ok = true;
  const uint64_t header_size = header_text.size();
  ok = ok && std::fwrite(&header_size, 8, 1, out) == 1;
  ok = ok && std::fwrite(header_text.data(), 1, header_text.size(), out) == header_text.size();
  for (const auto& [name, tensor] : sorted) {
    const size_t size = tensor.nbytes();
    if (size > 0) ok = ok && std::fwrite(tensor.data_ptr(), 1, size, out) == size;
  }
  ok = (std::fclose(out) == 0) && ok;
  if (!ok) {
    std::string error = errno_text();
    std::filesystem::remove(temporary);
    return make_error("cannot write " + path.string() + ": " + error);
  }
  std::error_code rename_error;
  std::filesystem::rename(temporary, path, rename_error);
  if (rename_error) {
    std::filesystem::remove(temporary);
    return make_error("cannot write " + path.string() + ": " + rename_error.message());
  }
  return Status::success();
}

}  // namespace kivo::tensor
