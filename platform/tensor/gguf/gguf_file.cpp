#include "platform/tensor/gguf/gguf_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/files/regular_file.h"

namespace kivo::tensor::gguf {

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
constexpr uint32_t kMagicSwapped = 0x47475546;
constexpr int kMaxDims = 4;

// Smallest encodings, used to bound counts by the bytes left.
constexpr uint64_t kMinKeyValueBytes = 8 + 4 + 1;
constexpr uint64_t kMinTensorInfoBytes = 8 + 4 + 4 + 8;

uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }

size_t fixed_size(GgufValueType type) {
  switch (type) {
    case GgufValueType::U8:
    case GgufValueType::I8:
    case GgufValueType::Bool: return 1;
    case GgufValueType::U16:
    case GgufValueType::I16: return 2;
    case GgufValueType::U32:
    case GgufValueType::I32:
    case GgufValueType::F32: return 4;
    case GgufValueType::U64:
    case GgufValueType::I64:
    case GgufValueType::F64: return 8;
    case GgufValueType::String:
    case GgufValueType::Array: return 0;
  }
  return 0;
}

bool valid_value_type(uint32_t t) { return t <= static_cast<uint32_t>(GgufValueType::F64); }

// Bounds-checked little-endian reads over the file image.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return bytes_.size() - pos_; }

  template <class T>
  bool read(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool read_string(std::string& out) {
    uint64_t length = 0;
    if (!read(length) || length > remaining()) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<size_t>(length));
    pos_ += length;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  uint64_t pos_ = 0;
};

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::string_view value_type_name(GgufValueType type) {
  switch (type) {
    case GgufValueType::U8: return "u8";
    case GgufValueType::I8: return "i8";
    case GgufValueType::U16: return "u16";
    case GgufValueType::I16: return "i16";
    case GgufValueType::U32: return "u32";
    case GgufValueType::I32: return "i32";
    case GgufValueType::F32: return "f32";
    case GgufValueType::Bool: return "bool";
    case GgufValueType::String: return "string";
    case GgufValueType::Array: return "array";
    case GgufValueType::U64: return "u64";
    case GgufValueType::I64: return "i64";
    case GgufValueType::F64: return "f64";
  }
  return "unknown";
}

std::optional<uint64_t> GgufValue::as_uint() const {
  auto v = as_int();
  if (v && *v >= 0) return static_cast<uint64_t>(*v);
  if (const auto* u = std::get_if<uint64_t>(&value)) return *u;
  return std::nullopt;
}

std::optional<int64_t> GgufValue::as_int() const {
  return std::visit(
      [](const auto& v) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uint64_t>) {
          if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

std::optional<double> GgufValue::as_double() const {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(v);
        return std::nullopt;
      },
      value);
}

uint64_t GgufTensorInfo::row_bytes() const {
  const auto format = block_format(type);
  return static_cast<uint64_t>(row_length() / format.block_length * format.block_bytes);
}

struct GgufFile::Mapping {
  void* address = nullptr;
  size_t length = 0;
  std::vector<std::byte> owned;
  ~Mapping() {
    if (address != nullptr) ::munmap(address, length);
  }
};

GgufFile::~GgufFile() = default;

namespace {

// The file read into an anonymous mapping advised to use huge pages; its
// length rounded up to whole 2 MiB pages. Null with errno set on failure.
void* read_into_huge_pages(int fd, size_t size, size_t& length) {
  constexpr size_t kHuge = size_t{2} << 20;
  length = (size + kHuge - 1) / kHuge * kHuge;
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  ::madvise(address, length, MADV_HUGEPAGE);  // advice only: small pages still work
  auto* out = static_cast<char*>(address);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, std::min<size_t>(size - done, size_t{64} << 20), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got == 0 ? EIO : errno;
      ::munmap(address, length);
      errno = error;
      return nullptr;
    }
    done += static_cast<size_t>(got);
  }
  ::mprotect(address, length, PROT_READ);
  return address;
}

}  // namespace

Result<std::shared_ptr<const GgufFile>> GgufFile::open(const std::filesystem::path& path, Residence residence) {
  const auto opened = kivo::files::open_regular_file(path);
  if (opened.wrong_kind) return make_error(kivo::files::not_regular_file_text(path.string()));
  if (!opened.ok()) return make_error("cannot open " + path.string() + ": " + std::strerror(opened.error));
  const int fd = opened.fd;
  const struct stat& st = opened.info;
  auto mapping = std::make_shared<Mapping>();
  if (st.st_size > 0) {
    size_t length = static_cast<size_t>(st.st_size);
    void* address = nullptr;
    if (residence == Residence::HugePages) {
      address = read_into_huge_pages(fd, static_cast<size_t>(st.st_size), length);
      if (address == nullptr) {
        const int error = errno;
        ::close(fd);
        return make_error("cannot read " + path.string() + ": " + std::strerror(error));
      }
    } else {
      address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
      if (address == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return make_error("cannot map " + path.string() + ": " + std::strerror(error));
      }
    }
    mapping->address = address;
    mapping->length = length;
  }
  ::close(fd);
  std::shared_ptr<GgufFile> file(new GgufFile());
  file->display_name_ = path.string();
  file->bytes_ = {static_cast<const std::byte*>(mapping->address), static_cast<size_t>(st.st_size)};
  file->mapping_ = std::move(mapping);
  if (auto status = file->parse_all(); !status) return make_error(status.error());
  return std::shared_ptr<const GgufFile>(std::move(file));
}

Result<std::shared_ptr<const GgufFile>> GgufFile::parse(std::vector<std::byte> bytes, std::string display_name) {
  auto mapping = std::make_shared<Mapping>();
  mapping->owned = std::move(bytes);
  std::shared_ptr<GgufFile> file(new GgufFile());
  file->display_name_ = std::move(display_name);
  file->bytes_ = {mapping->owned.data(), mapping->owned.size()};
  file->mapping_ = std::move(mapping);
  if (auto status = file->parse_all(); !status) return make_error(status.error());
  return std::shared_ptr<const GgufFile>(std::move(file));
}

Status GgufFile::parse_all() {
  Cursor in(bytes_);
  const std::string& name = display_name_;
  auto fail = [&](const std::string& what) { return Status(make_error(name + ": " + what)); };
  auto truncated = [&](const std::string& what) {
    return fail("truncated GGUF file (" + what + " runs past the end at byte " + std::to_string(in.position()) + ")");
  };

  uint32_t magic = 0;
  if (!in.read(magic)) return fail("not a GGUF file (too short)");
  if (magic == kMagicSwapped) return fail("big-endian GGUF files are not supported");
  if (magic != kMagic) return fail("not a GGUF file (bad magic)");
  uint32_t version = 0;
  if (!in.read(version)) return truncated("version");
  if ((version & 0xFFFF) == 0 && version != 0) {
    const uint32_t swapped = byte_swap(version);
    if (swapped >= 1 && swapped <= 3) return fail("big-endian GGUF files are not supported");
  }
  if (version == 1) return fail("GGUF version 1 is not supported");
  if (version != 2 && version != 3) return fail("unsupported GGUF version " + std::to_string(version));
  version_ = version;

  uint64_t tensor_count = 0, kv_count = 0;
  if (!in.read(tensor_count)) return truncated("tensor count");
  if (!in.read(kv_count)) return truncated("metadata count");
  // Counts are bounded by the bytes their smallest encoding would need.
  if (kv_count > in.remaining() / kMinKeyValueBytes) {
    return fail("metadata count " + std::to_string(kv_count) + " exceeds what the file can hold");
  }
  if (tensor_count > in.remaining() / kMinTensorInfoBytes) {
    return fail("tensor count " + std::to_string(tensor_count) + " exceeds what the file can hold");
  }
  if (tensor_count > kMaxTensors) {
    return fail("tensor count " + std::to_string(tensor_count) + " exceeds the limit of " + std::to_string(kMaxTensors));
  }
  uint64_t values_left = kMaxMetadataValues;

  // Reads one value of `type`; arrays recurse up to kMaxArrayNesting.
  std::string key;
  auto read_value = [&](auto&& self, GgufValueType type, GgufValue& out, uint64_t depth) -> Status {
    out.type = type;
    auto scalar = [&](auto zero) -> Status {
      decltype(zero) v{};
      if (!in.read(v)) return truncated("value of " + key);
      out.value = v;
      return {};
    };
    switch (type) {
      case GgufValueType::U8: return scalar(uint8_t{});
      case GgufValueType::I8: return scalar(int8_t{});
      case GgufValueType::U16: return scalar(uint16_t{});
      case GgufValueType::I16: return scalar(int16_t{});
      case GgufValueType::U32: return scalar(uint32_t{});
      case GgufValueType::I32: return scalar(int32_t{});
      case GgufValueType::F32: return scalar(float{});
      case GgufValueType::U64: return scalar(uint64_t{});
      case GgufValueType::I64: return scalar(int64_t{});
      case GgufValueType::F64: return scalar(double{});
      case GgufValueType::Bool: {
        uint8_t v = 0;
        if (!in.read(v)) return truncated("value of " + key);
        if (v > 1) return fail("metadata key " + key + " holds an invalid bool " + std::to_string(v));
        out.value = v == 1;
        return {};
      }
      case GgufValueType::String: {
        std::string text;
        if (!in.read_string(text)) return truncated("string of " + key);
        out.value = std::move(text);
        return {};
      }
      case GgufValueType::Array: {
        if (depth >= kMaxArrayNesting) return fail("metadata key " + key + " nests arrays too deeply");
        uint32_t element_type = 0;
        uint64_t count = 0;
        if (!in.read(element_type)) return truncated("array type of " + key);
        if (!valid_value_type(element_type)) {
          return fail("metadata key " + key + " has an array of invalid type " + std::to_string(element_type));
        }
        if (!in.read(count)) return truncated("array length of " + key);
        const auto etype = static_cast<GgufValueType>(element_type);
        const uint64_t min_size = etype == GgufValueType::String  ? 8
                                  : etype == GgufValueType::Array ? 12
                                                                  : fixed_size(etype);
        if (count > in.remaining() / min_size) {
          return fail("array length " + std::to_string(count) + " of " + key + " exceeds what the file can hold");
        }
        if (count > values_left) {
          return fail("metadata holds more than " + std::to_string(kMaxMetadataValues) + " values (array " + key + ")");
        }
        values_left -= count;
        GgufArray array;
        array.element_type = etype;
        // Grown as items are read: memory follows the bytes actually present.
        array.items.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
        for (uint64_t j = 0; j < count; ++j) {
          GgufValue& item = array.items.emplace_back();
          if (auto status = self(self, etype, item, depth + 1); !status) return status;
        }
        out.value = std::move(array);
        return {};
      }
    }
    return fail("invalid metadata type for " + key);
  };

  if (kv_count > values_left) {
    return fail("metadata count " + std::to_string(kv_count) + " exceeds the limit of " + std::to_string(values_left));
  }
  values_left -= kv_count;
  metadata_.reserve(static_cast<size_t>(std::min<uint64_t>(kv_count, 4096)));
  for (uint64_t i = 0; i < kv_count; ++i) {
    if (!in.read_string(key)) return truncated("metadata key " + std::to_string(i));
    uint32_t type = 0;
    if (!in.read(type)) return truncated("type of " + key);
    if (!valid_value_type(type)) {
      return fail("metadata key " + key + " has invalid type " + std::to_string(type));
    }
    GgufValue value;
    if (auto status = read_value(read_value, static_cast<GgufValueType>(type), value, 0); !status) return status;
    if (!metadata_index_.emplace(key, metadata_.size()).second) return fail("duplicate metadata key " + key);
    metadata_.emplace_back(key, std::move(value));
  }

  if (const GgufValue* alignment = find_metadata("general.alignment")) {
    const auto* v = std::get_if<uint32_t>(&alignment->value);
    if (v == nullptr) {
      return fail("general.alignment is " + std::string(value_type_name(alignment->type)) + ", not u32");
    }
    if (*v == 0 || (*v & (*v - 1)) != 0) {
      return fail("general.alignment " + std::to_string(*v) + " is not a power of two");
    }
    alignment_ = *v;
  }

  tensors_.reserve(static_cast<size_t>(std::min<uint64_t>(tensor_count, 4096)));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensorInfo info;
    if (!in.read_string(info.name)) return truncated("name of tensor " + std::to_string(i));
    uint32_t n_dims = 0;
    if (!in.read(n_dims)) return truncated("dimensions of " + info.name);
    if (n_dims > kMaxDims) {
      return fail("tensor " + info.name + " has " + std::to_string(n_dims) + " dimensions (at most 4)");
    }
    uint64_t dims[kMaxDims] = {};
    uint64_t elements = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
      if (!in.read(dims[d])) return truncated("dimensions of " + info.name);
      if (dims[d] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || !checked_mul(elements, dims[d], elements) ||
          elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail("element count of tensor " + info.name + " overflows");
      }
    }
    uint32_t type_id = 0;
    if (!in.read(type_id)) return truncated("type of " + info.name);
    if (!in.read(info.offset)) return truncated("offset of " + info.name);
    const auto format = block_format(type_id);
    if (!format || format->type == GgmlType::Q8_K) {
      return Status(make_error("unsupported GGUF tensor type " + std::to_string(type_id) + " for " + info.name));
    }
    info.type = format->type;
    info.element_count = static_cast<int64_t>(elements);
    for (uint32_t d = n_dims; d-- > 0;) info.shape.push_back(static_cast<int64_t>(dims[d]));
    const uint64_t row = n_dims == 0 ? 1 : dims[0];
    if (row % static_cast<uint64_t>(format->block_length) != 0) {
      return fail("tensor " + info.name + " has rows of " + std::to_string(row) + " values, not a multiple of the " +
                  std::string(format->name) + " block length " + std::to_string(format->block_length));
    }
    // elements / block_length blocks (exact: rows divide into blocks).
    if (!checked_mul(elements / static_cast<uint64_t>(format->block_length),
                     static_cast<uint64_t>(format->block_bytes), info.byte_size)) {
      return fail("byte size of tensor " + info.name + " overflows");
    }
    if (info.offset % alignment_ != 0) {
      return fail("tensor " + info.name + " offset " + std::to_string(info.offset) + " is not a multiple of the alignment " +
                  std::to_string(alignment_));
    }
    if (!tensor_index_.emplace(info.name, tensors_.size()).second) return fail("duplicate tensor name " + info.name);
    tensors_.push_back(std::move(info));
  }

  const uint64_t header_end = in.position();
  data_offset_ = (header_end + alignment_ - 1) / alignment_ * alignment_;
  const uint64_t file_size = bytes_.size();
  const uint64_t data_size = data_offset_ <= file_size ? file_size - data_offset_ : 0;
  for (const auto& info : tensors_) {
    if (info.offset > data_size || info.byte_size > data_size - info.offset) {
      return fail("data of tensor " + info.name + " (bytes " + std::to_string(info.offset) + " + " +
                  std::to_string(info.byte_size) + ") lies outside the data area of " + std::to_string(data_size) +
                  " bytes");
    }
  }
  return {};
}

const GgufValue* GgufFile::find_metadata(std::string_view key) const {
  auto it = metadata_index_.find(std::string(key));
  return it == metadata_index_.end() ? nullptr : &metadata_[it->second].second;
}

namespace {
Error wrong_type(std::string_view key, const GgufValue& value, std::string_view wanted) {
  return make_error("GGUF metadata key " + std::string(key) + " is " + std::string(value_type_name(value.type)) +
                    ", not " + std::string(wanted));
}
Error missing(std::string_view key) { return make_error("missing GGUF metadata key " + std::string(key)); }
}  // namespace

Result<uint64_t> GgufFile::metadata_uint(std::string_view key) const {
  const GgufValue* value = find_metadata(key);
  if (value == nullptr) return missing(key);
  if (value->type == GgufValueType::Bool) return wrong_type(key, *value, "an unsigned integer");
  auto v = value->as_uint();
  if (!v) return wrong_type(key, *value, "an unsigned integer");
  return *v;
}

Result<int64_t> GgufFile::metadata_int(std::string_view key) const {
  const GgufValue* value = find_metadata(key);
  if (value == nullptr) return missing(key);
  if (value->type == GgufValueType::Bool) return wrong_type(key, *value, "an integer");
  auto v = value->as_int();
  if (!v) return wrong_type(key, *value, "an integer");
  return *v;
}

Result<double> GgufFile::metadata_float(std::string_view key) const {
  const GgufValue* value = find_metadata(key);
  if (value == nullptr) return missing(key);
  auto v = value->as_double();
  if (!v) return wrong_type(key, *value, "a number");
  return *v;
}

Result<std::string> GgufFile::metadata_string(std::string_view key) const {
  const GgufValue* value = find_metadata(key);
  if (value == nullptr) return missing(key);
  const std::string* text = value->as_string();
  if (text == nullptr) return wrong_type(key, *value, "a string");
  return *text;
}

Result<std::vector<std::string>> GgufFile::metadata_strings(std::string_view key) const {
  const GgufValue* value = find_metadata(key);
  if (value == nullptr) return missing(key);
  const GgufArray* array = value->as_array();
  if (array == nullptr || array->element_type != GgufValueType::String) {
    return wrong_type(key, *value, "an array of strings");
  }
  std::vector<std::string> out;
  out.reserve(array->items.size());
  for (const auto& item : array->items) out.push_back(*item.as_string());
  return out;
}

const GgufTensorInfo* GgufFile::find(std::string_view name) const {
  auto it = tensor_index_.find(std::string(name));
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

std::span<const std::byte> GgufFile::bytes(const GgufTensorInfo& info) const {
  if (info.byte_size == 0) return {};
  return bytes_.subspan(data_offset_ + info.offset, info.byte_size);
}

void GgufFile::will_need(const GgufTensorInfo& info) const {
  const auto data = bytes(info);
  if (data.empty() || !mapping_->owned.empty()) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data.data()) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(data.data() + data.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

Status GgufFile::dequantize_rows(const GgufTensorInfo& info, int64_t begin, int64_t end, float* out) const {
  if (begin < 0 || end < begin || end > info.row_count()) {
    return make_error("rows [" + std::to_string(begin) + ", " + std::to_string(end) + ") outside tensor " + info.name +
                      " of " + std::to_string(info.row_count()) + " rows");
  }
  const auto data = bytes(info);
  const uint64_t row_bytes = info.row_bytes();
  for (int64_t r = begin; r < end; ++r) {
    dequantize(info.type, data.data() + static_cast<uint64_t>(r) * row_bytes, out, info.row_length());
    out += info.row_length();
  }
  return {};
}

}  // namespace kivo::tensor::gguf
