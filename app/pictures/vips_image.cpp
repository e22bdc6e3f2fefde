#include "app/pictures/vips_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pictures/image_signature.h"
#include "core/files/atomic_file.h"
#include "core/tensor/exif_orientation.h"
#include "platform/files/regular_file.h"
#include "platform/image/file_window.h"
#include "platform/image/picture_header.h"
#include "platform/image/picture_structure.h"
#include "platform/runtime/freed_memory.h"

namespace kivo_lib::files::vips {
namespace {

kivo::Result<Image> checked(Image image) {
  if (auto ok = check_size(static_cast<uint64_t>(image.width()), static_cast<uint64_t>(image.height())); !ok) {
    return kivo::make_error(ok.error());
  }
  return image;
}

VipsAccess access_of(Access access) {
  return access == Access::Sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
}

// Owns one reference to a source.
class Source {
 public:
  explicit Source(VipsSource* source) : source_(source) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (source_) g_object_unref(source_);
  }
  VipsSource* get() const { return source_; }

 private:
  VipsSource* source_;
};

// Why a read found the end of a file before the size it had when checked.
std::string shrank_text(uint64_t position, uint64_t size) {
  return "the image file shrank while it was read: it ended at byte " + std::to_string(position) + " of " +
         std::to_string(size);
}

// The first read of a picture that failed, kept with the decoded image.
struct ReadOutcome {
  std::mutex mutex;
  std::string failure;

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(text);
  }
};

constexpr const char* kReadOutcomeKey = "kivo-picture-read";

// Most bytes read into memory for a loader that reads the whole file: the
// largest picture the limits allow, uncompressed at four bytes a pixel, and
// room for its headers and palette.
constexpr uint64_t kMaxBufferedBytes = kMaxImagePixels * 4 + (uint64_t{1} << 20);

// Freed blocks from this size on are handed back to the system at once: the
// program's allocator keeps freed pages otherwise.
constexpr uint64_t kReleaseAfterBytes = 16u << 20;

// Called once a read of `bytes` is freed: a large one's memory goes back to
// the system at once.
void released(uint64_t bytes) {
  if (bytes >= kReleaseAfterBytes) kivo::runtime::release_freed_memory();
}

// Whether the library's loader for a picture of this kind reads the whole
// file into memory: those of WebP and GIF take all of a source they cannot
// map, as may one of a format not sniffed here.
bool read_whole(ImageFormat format) {
  return format == ImageFormat::Webp || format == ImageFormat::Gif || format == ImageFormat::Other;
}

// What a picture source reads: a close-on-exec copy of the checked
// descriptor, through pread, as far as the size the file had when checked.
// The library never learns the descriptor, so it can neither map the file (a
// file its owner truncates under a mapping kills the process with SIGBUS)
// nor hand it to a program KIVO starts; a longer file is read no further.
// When the loader reads the whole file, the reader hands that memory back as
// it goes with its source (after the source freed its copy of the bytes),
// whether the picture decoded or not. A PNG is read as PngForDecoder shows
// it: without its text chunks, which the library's loader inflates (up to 50
// MiB each, twice a picture) and no command uses, and with its image data
// checksums right, which the loader refuses where browsers show the picture.
struct PictureReader {
  std::string path;
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t position = 0;  // in what the loader reads: without a PNG's text
  bool read_whole = false;
  std::shared_ptr<ReadOutcome> outcome = std::make_shared<ReadOutcome>();
  std::unique_ptr<kivo::image::FileWindow> window;
  std::unique_ptr<kivo::image::PngForDecoder> png;

  PictureReader() = default;
  PictureReader(const PictureReader&) = delete;
  PictureReader& operator=(const PictureReader&) = delete;
  ~PictureReader() {
    if (read_whole) released(size);
  }
};

constexpr const char* kReaderKey = "kivo-picture-reader";

// Notes that the source's loader reads all of it (see PictureReader).
void mark_whole_read(VipsSource* source) {
  auto* reader = static_cast<PictureReader*>(g_object_get_data(G_OBJECT(source), kReaderKey));
  if (reader) reader->read_whole = true;
}

gint64 read_picture(VipsSourceCustom*, void* buffer, gint64 length, PictureReader* reader) {
  if (length <= 0) return 0;
  // Where the loader's next bytes lie in the file, and how many follow there.
  uint64_t at = reader->position;
  uint64_t left = reader->position < reader->size ? reader->size - reader->position : 0;
  if (reader->png) {
    const auto piece = reader->png->piece_at(reader->position);
    if (!piece) {
      reader->outcome->fail(reader->path + " could not be read: " + piece.error());
      vips_error("source", "%s", piece.error().c_str());
      return -1;
    }
    at = piece->file_offset;
    left = piece->length;
    if (!piece->given.empty()) {
      // A checksum the view gives in place of the file's.
      const auto given = std::min<uint64_t>(static_cast<uint64_t>(length), piece->given.size());
      std::memcpy(buffer, piece->given.data(), static_cast<size_t>(given));
      reader->position += given;
      return static_cast<gint64>(given);
    }
  }
  if (left == 0) return 0;
  const auto wanted = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), left));
  ssize_t got;
  do {
    got = ::pread(reader->fd.get(), buffer, wanted, static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    reader->outcome->fail(reader->path + " could not be read: " + kivo_core::files::os_error_text(errno));
    return -1;
  }
  if (got == 0) {
    // Shorter than when checked: its owner cut it while it was decoded.
    const std::string text = shrank_text(at, reader->size);
    reader->outcome->fail(text);
    vips_error("source", "%s", text.c_str());
    errno = EIO;
    return -1;
  }
  reader->position += static_cast<uint64_t>(got);
  if (after_picture_read) after_picture_read(reader->path, reader->fd.get(), at + static_cast<uint64_t>(got));
  return got;
}

gint64 seek_picture(VipsSourceCustom*, gint64 offset, int whence, PictureReader* reader) {
  gint64 base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<gint64>(reader->position);
  } else if (whence == SEEK_END) {
    base = static_cast<gint64>(reader->size);
    if (reader->png) {
      const auto size = reader->png->size();
      if (!size) return -1;
      base = static_cast<gint64>(*size);
    }
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if ((offset > 0 && base > G_MAXINT64 - offset) || base + offset < 0) return -1;
  reader->position = static_cast<uint64_t>(base + offset);
  return base + offset;
}

// A source reading the open file from its first byte (see PictureReader);
// `outcome`, when given, learns of its failed reads.
VipsSource* source_of(const PictureFile& file, std::shared_ptr<ReadOutcome>* outcome = nullptr) {
  auto reader = std::make_unique<PictureReader>();
  reader->path = file.path;
  reader->fd = UniqueFd(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  reader->size = file.size;
  if (!reader->fd.valid()) {
    vips_error_system(errno, "source", "%s", "cannot copy the descriptor");
    return nullptr;
  }
  if (sniff_format(file.lead) == ImageFormat::Png) {
    reader->window = std::make_unique<kivo::image::FileWindow>(reader->fd.get(), reader->size);
    reader->png = std::make_unique<kivo::image::PngForDecoder>(*reader->window);
  }
  VipsSourceCustom* source = vips_source_custom_new();
  if (!source) return nullptr;
  if (outcome) *outcome = reader->outcome;
  PictureReader* owned = reader.release();
  // Deleted as the source is finalized, after the source freed its buffers.
  g_object_set_data_full(G_OBJECT(source), kReaderKey, owned,
                         [](gpointer data) { delete static_cast<PictureReader*>(data); });
  g_signal_connect(source, "read", G_CALLBACK(read_picture), owned);
  g_signal_connect(source, "seek", G_CALLBACK(seek_picture), owned);
  return VIPS_SOURCE(source);
}

std::string too_large_text(uint64_t size) {
  return "the image file is too large: " + std::to_string(size) + " bytes (at most " +
         std::to_string(kMaxBufferedBytes) + ")";
}

// OpenEXR's reader allocates what an attribute of the header declares before
// it reads it (gigabytes for a few damaged bytes), and keeps every attribute
// of every part. The whole header is walked before it runs, wherever it
// lies: an attribute that claims more than the file holds is refused, and so
// is a header larger than any real one (previews and ID manifests take a
// few MiB) or with more attributes than any real one.
constexpr uint64_t kMaxExrHeaderBytes = 64u << 20;
constexpr uint64_t kMaxExrAttributes = 1u << 16;
// OpenEXR reads names of at most 255 bytes, then the terminating zero.
constexpr size_t kExrNameBytes = 256;
// An attribute's name, type and size at most.
constexpr size_t kExrAttributeHead = 2 * kExrNameBytes + 4;
constexpr uint32_t kExrMultipartFlag = 0x1000;

// The file's bytes from the descriptor, a window at a time.
class HeaderReader {
 public:
  explicit HeaderReader(const PictureFile& file) : file_(file) {}

  // The bytes at [at, at + length), fewer where the file ends; an empty
  // view when the read fails.
  kivo::Result<std::string_view> at(uint64_t offset, size_t length) {
    if (offset >= file_.size) return std::string_view();
    if (offset + length <= file_.lead.size()) return std::string_view(file_.lead).substr(offset, length);
    if (offset < window_at_ || offset + length > window_at_ + window_.size()) {
      if (auto ok = fill(offset, std::max(length, kLeadBytes)); !ok) return kivo::make_error(ok.error());
    }
    return std::string_view(window_).substr(static_cast<size_t>(offset - window_at_), length);
  }

 private:
  kivo::Status fill(uint64_t offset, size_t length) {
    window_at_ = offset;
    window_.resize(static_cast<size_t>(std::min<uint64_t>(length, file_.size - offset)));
    size_t got = 0;
    while (got < window_.size()) {
      const ssize_t n = ::pread(file_.fd.get(), window_.data() + got, window_.size() - got,
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo::make_error(file_.path + " could not be read: " + kivo_core::files::os_error_text(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    window_.resize(got);
    return kivo::Status::success();
  }

  const PictureFile& file_;
  uint64_t window_at_ = 0;
  std::string window_;
};

// The zero-terminated name at the start of `bytes`; none when no zero ends
// it within the length OpenEXR reads (it refuses such a file itself).
std::optional<std::string_view> exr_name(std::string_view bytes) {
  const size_t end = bytes.substr(0, kExrNameBytes).find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  return bytes.substr(0, end);
}

uint32_t exr_u32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  return value;
}

// OpenEXR reads the next attribute where its reader of the last one stopped,
// not where its declared size ends; the readers of these types read their
// own length whatever the size says. One whose size differs would hide from
// this walk what OpenEXR reads next (a claim of gigabytes, say).
struct ExrFixedType {
  std::string_view type;
  uint32_t size;
};
constexpr std::array<ExrFixedType, 24> kExrFixedTypes = {{
    {"box2i", 16},    {"box2f", 16},   {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
    {"double", 8},    {"envmap", 1},   {"float", 4},           {"int", 4},         {"keycode", 28},
    {"lineOrder", 1}, {"m33f", 36},    {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
    {"rational", 8},  {"tiledesc", 9}, {"timecode", 8},        {"v2i", 8},         {"v2f", 8},
    {"v2d", 16},      {"v3i", 12},     {"v3f", 12},            {"v3d", 24},
}};

// Where the value of an attribute of `type` at `value_at` disagrees with its
// declared `size` on what OpenEXR reads, why; empty when they agree. A
// channel list is read up to its empty name, whatever its size: each entry a
// name and 16 bytes, the empty name its last byte. A preview holds its width
// and height, then 4 bytes a pixel.
kivo::Result<std::string> exr_value_mismatch(HeaderReader& reader, std::string_view type, uint64_t value_at,
                                             uint32_t size) {
  if (type == "chlist") {
    constexpr size_t kChannelFields = 16;
    const uint64_t end = value_at + size;
    uint64_t at = value_at;
    while (at < end) {
      auto entry = reader.at(at, static_cast<size_t>(std::min<uint64_t>(end - at, kExrNameBytes + kChannelFields)));
      if (!entry) return kivo::make_error(entry.error());
      if (entry->empty()) break;
      if ((*entry)[0] == '\0') {
        if (at + 1 == end) return std::string();
        return std::string(", but its channel list ends before that");
      }
      const auto name = exr_name(*entry);
      if (!name || entry->size() < name->size() + 1 + kChannelFields) break;
      at += name->size() + 1 + kChannelFields;
    }
    return std::string(", but its channel list does not end within them");
  }
  if (type == "preview") {
    if (size < 8) return std::string(", but a preview takes at least 8");
    auto sides = reader.at(value_at, 8);
    if (!sides) return kivo::make_error(sides.error());
    if (sides->size() < 8) return std::string();
    const uint64_t width = exr_u32(*sides), height = exr_u32(sides->substr(4));
    if ((size - 8) % 4 == 0 && width * height == (size - 8) / 4) return std::string();
    return ", but a preview of " + std::to_string(width) + "x" + std::to_string(height) + " does not take that";
  }
  const auto fixed = std::find_if(kExrFixedTypes.begin(), kExrFixedTypes.end(),
                                  [&](const ExrFixedType& known) { return known.type == type; });
  if (fixed == kExrFixedTypes.end() || size == fixed->size) return std::string();
  return ", but a " + std::string(type) + " takes " + std::to_string(fixed->size);
}

kivo::Status check_exr_attributes(const PictureFile& file) {
  HeaderReader reader(file);
  auto version = reader.at(4, 4);
  if (!version) return kivo::make_error(version.error());
  if (version->size() < 4) return kivo::Status::success();
  const bool multipart = (static_cast<uint8_t>((*version)[1]) << 8 & kExrMultipartFlag) != 0;
  const auto damaged = [](std::string_view name, uint64_t size, const std::string& why) {
    return kivo::make_error("the OpenEXR file is damaged: its attribute " +
                            std::string(name.substr(0, std::min<size_t>(name.size(), 64))) + " claims " +
                            std::to_string(size) + " bytes" + why);
  };
  uint64_t at = 8;  // magic number and version
  uint64_t attributes = 0;
  bool header_ended = false;
  while (true) {
    auto head = reader.at(at, kExrAttributeHead);
    if (!head) return kivo::make_error(head.error());
    // Where the file ends early OpenEXR fails by itself, having read no more.
    if (head->empty()) return kivo::Status::success();
    if ((*head)[0] == '\0') {
      // A header ends; in a file of several parts an empty one ends them all.
      if (!multipart || header_ended) return kivo::Status::success();
      header_ended = true;
      ++at;
      continue;
    }
    header_ended = false;
    const auto name = exr_name(*head);
    if (!name) return kivo::Status::success();
    const auto type = exr_name(head->substr(name->size() + 1));
    if (!type) return kivo::Status::success();
    const size_t size_at = name->size() + 1 + type->size() + 1;
    if (head->size() < size_at + 4) return kivo::Status::success();
    const uint32_t size = exr_u32(head->substr(size_at));
    const uint64_t value_at = at + size_at + 4;
    if (size > 0x7fffffffu || value_at + size > file.size) return damaged(*name, size, "");
    if (value_at + size > kMaxExrHeaderBytes) {
      return damaged(*name, size, ", past the most a header may hold (" + std::to_string(kMaxExrHeaderBytes) + ")");
    }
    // The reader's window moves below: the names are copied first.
    const std::string name_text(*name), type_text(*type);
    auto mismatch = exr_value_mismatch(reader, type_text, value_at, size);
    if (!mismatch) return kivo::make_error(mismatch.error());
    if (!mismatch->empty()) return damaged(name_text, size, *mismatch);
    if (++attributes > kMaxExrAttributes) {
      return kivo::make_error("the OpenEXR file is damaged: its header has more than " +
                              std::to_string(kMaxExrAttributes) + " attributes");
    }
    at = value_at + size;
  }
}

// Checks an open file before a loader may see it: non-empty, starting with
// the signature of `expected` (any signature for Other), long enough for
// that format's header, its declared size (where the first bytes hold it)
// inside the limits. `extension` is for the message.
kivo::Status check_picture(const PictureFile& file, ImageFormat expected, std::string_view extension) {
  if (file.lead.empty()) return kivo::make_error("the image file is empty");
  const ImageFormat found = sniff_format(file.lead);
  if (expected != ImageFormat::Other && found != expected) {
    return kivo::make_error("the file content is not " + std::string(format_name(expected)) +
                            " as its extension ." + std::string(extension) + " says");
  }
  if (file.size < minimum_file_size(found)) {
    return kivo::make_error("the " + std::string(format_name(found)) + " file is truncated: " +
                            std::to_string(file.size) + " bytes cannot hold its header");
  }
  // Their loaders take the whole file into memory, as they cannot map it; a
  // loader of a format not sniffed here may too.
  if (read_whole(found) && file.size > kMaxBufferedBytes) {
    return kivo::make_error(too_large_text(file.size));
  }
  if (found == ImageFormat::OpenExr) {
    if (auto ok = check_exr_attributes(file); !ok) return ok;
  }
  if (found == ImageFormat::Jpeg) {
    if (auto ok = check_jpeg_scans(file); !ok) return ok;
  }
  // Zero sides are left to the loader (a GIF may leave its screen size to its frames).
  if (const auto size = declared_size(found, file.lead); size && size->width > 0 && size->height > 0) {
    return check_size(size->width, size->height);
  }
  return kivo::Status::success();
}

// Frees a blob's bytes; their memory goes back at once.
int free_whole_read(void* data, void* area) {
  g_free(data);
  released(VIPS_AREA(area)->length);
  return 0;
}

// The open file's bytes from the start, as far as its size when opened.
kivo::Result<VipsBlob*> read_into_memory(const PictureFile& file) {
  if (file.size > kMaxBufferedBytes) return kivo::make_error(too_large_text(file.size));
  auto* bytes = static_cast<char*>(g_malloc(std::max<size_t>(file.size, 1)));
  size_t got = 0;
  while (got < file.size) {
    const ssize_t n = ::pread(file.fd.get(), bytes + got, file.size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      g_free(bytes);
      released(file.size);
      return kivo::make_error(file.path + " could not be read: " + kivo_core::files::os_error_text(error));
    }
    if (n == 0) {
      g_free(bytes);
      released(file.size);
      return kivo::make_error(shrank_text(got, file.size));
    }
    got += static_cast<size_t>(n);
    if (after_picture_read) after_picture_read(file.path, file.fd.get(), got);
  }
  return vips_blob_new(free_whole_read, bytes, got);
}

// libheif asserts that every read it asks for, within the length it was
// told, succeeds: a HEIF file cut short under it would end the process, so
// its loader gets a copy of the bytes.
bool wants_memory(std::string_view loader) { return loader == "heifload"; }

// The name a source loader's is made from: "heifload" for the type
// VipsForeignLoadHeifSource (nickname "heifload_source").
std::string loader_base(const char* type_name) {
  const char* nickname = vips_nickname_find(g_type_from_name(type_name));
  std::string_view name = nickname ? nickname : "";
  if (name.ends_with("_source")) name.remove_suffix(std::string_view("_source").size());
  return std::string(name);
}

// Keeps the reads' outcome with the image its loader made (see check_read).
void keep_outcome(Image& image, std::shared_ptr<ReadOutcome> outcome) {
  g_object_set_data_full(G_OBJECT(image.get()), kReadOutcomeKey, new std::shared_ptr<ReadOutcome>(std::move(outcome)),
                         [](gpointer data) { delete static_cast<std::shared_ptr<ReadOutcome>*>(data); });
}

// Marks close-on-exec every descriptor of the process open on the same file
// as `fd`: a loader that opens a name itself (OpenEXR's) keeps one that is
// not, for as long as the image lives.
void mark_close_on_exec(int fd) {
  struct stat file{};
  if (::fstat(fd, &file) != 0) return;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long other = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || other == ::dirfd(folder)) continue;
    struct stat info{};
    const int flags = ::fcntl(static_cast<int>(other), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (::fstat(static_cast<int>(other), &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) {
      ::fcntl(static_cast<int>(other), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(folder);
}

// Whether the file behind `fd` opens anew by its /proc/self/fd name.
bool openable_by_name(int fd) {
  const UniqueFd again(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  return again.valid();
}

// The picture's bytes, as far as its size when KIVO opened it, in a memory
// file of the worker's own.
kivo::Result<UniqueFd> copy_into_memory(const PictureFile& file) {
  UniqueFd memory(::memfd_create("kivo-picture", MFD_CLOEXEC));
  if (!memory.valid()) return kivo::make_error(file.path + " could not be read: " + std::strerror(errno));
  std::vector<char> buffer(1 << 20);
  for (uint64_t at = 0; at < file.size;) {
    const ssize_t n = ::pread(file.fd.get(), buffer.data(), std::min<uint64_t>(buffer.size(), file.size - at),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kivo::make_error(file.path + " could not be read: " + std::strerror(errno));
    if (n == 0) return kivo::make_error(shrank_text(at, file.size));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(memory.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kivo::make_error(file.path + " could not be read: " + std::strerror(errno));
      done += w;
    }
    at += static_cast<uint64_t>(n);
  }
  return memory;
}

// A loader that takes only a name, on its own. The OpenEXR loader of
// libvips 8.14 keeps a few bytes of its own for each file whose header it
// refuses; the fuzz target's leak check leaves out what is allocated below
// this function by its name (fuzz/picture_decode.cpp).
[[gnu::noinline]] int load_by_name(const char* loader, const std::string& name, VipsImage** out, Access access) {
  return vips_call(loader, name.c_str(), out, "access", access_of(access), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
}

// Every loader reads the checked file, never its name: a loader that takes
// a source reads it through a PictureReader; one that takes only memory
// (ImageMagick's) a copy of the bytes; one that takes only a name (OpenEXR's) the name
// /proc/self/fd/N of a copy of the descriptor, which opens the same file
// whatever the picture's name holds by then. That copy stays open as long
// as the image, which may open it again for the pixels.
kivo::Result<Image> decode(const PictureFile& file, const LoaderName& loader, Access access) {
  Image image;
  const std::string source_loader = std::string(loader.loader) + "_source";
  const std::string buffer_loader = std::string(loader.loader) + "_buffer";
  if (!wants_memory(loader.loader) && vips_type_find("VipsOperation", source_loader.c_str()) != 0) {
    std::shared_ptr<ReadOutcome> outcome;
    Source source(source_of(file, &outcome));
    if (source.get() && read_whole(sniff_format(file.lead))) mark_whole_read(source.get());
    if (!source.get() || vips_call(source_loader.c_str(), source.get(), image.out(), "access", access_of(access),
                                   "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
      return kivo::make_error(error_text());
    }
    keep_outcome(image, std::move(outcome));
    return image;
  }
  if (vips_type_find("VipsOperation", buffer_loader.c_str()) != 0) {
    auto blob = read_into_memory(file);
    if (!blob) return kivo::make_error(blob.error());
    const int failed = vips_call(buffer_loader.c_str(), *blob, image.out(), "access", access_of(access), "fail_on",
                                 VIPS_FAIL_ON_ERROR, nullptr);
    vips_area_unref(VIPS_AREA(*blob));
    if (failed != 0) return kivo::make_error(error_text());
    return image;
  }
  auto copy = std::make_unique<UniqueFd>(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy->valid()) return kivo::make_error(kivo_core::files::os_error_text(errno));
  if (!openable_by_name(copy->get())) {
    // Confined by path (Landlock), the worker may not open the picture's
    // file anew, even through its descriptor: a copy in memory it may.
    auto in_memory = copy_into_memory(file);
    if (!in_memory) return kivo::make_error(in_memory.error());
    *copy = std::move(*in_memory);
  }
  const std::string name = "/proc/self/fd/" + std::to_string(copy->get());
  if (load_by_name(loader.loader, name, image.out(), access) != 0) return kivo::make_error(error_text());
  mark_close_on_exec(copy->get());
  g_object_set_data_full(G_OBJECT(image.get()), "kivo-picture-fd", copy.release(),
                         [](gpointer fd) { delete static_cast<UniqueFd*>(fd); });
  return image;
}

gint64 write_picture(VipsTargetCustom*, const void* data, gint64 length, gpointer descriptor) {
  const int fd = GPOINTER_TO_INT(descriptor);
  const auto* bytes = static_cast<const char*>(data);
  gint64 left = length;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      vips_error_system(errno, "target", "%s", "cannot write the picture");
      return -1;
    }
    bytes += n;
    left -= n;
  }
  if (while_picture_written) while_picture_written();
  return length;
}

kivo::Result<Image> load_with(const PictureFile& file, const LoaderName& loader, Access access) {
  if (auto ok = check_picture(file, loader.format, loader.extension); !ok) return kivo::make_error(ok.error());
  auto image = decode(file, loader, access);
  if (!image) return kivo::make_error(image.error());
  if (after_picture_header) after_picture_header(file.path);
  return checked(std::move(*image));
}

}  // namespace

Image& Image::operator=(Image&& other) noexcept {
  std::swap(image_, other.image_);
  return *this;
}

Image::~Image() {
  if (image_) g_object_unref(image_);
}

namespace {

// The library's PNG loader says why libpng refused a file only in a warning
// (its error is "libpng read error" whatever the reason): the last warning
// is kept to tell it, but for the library's own that follows it, which
// names only where the pipeline stopped.
std::mutex warning_mutex;
std::string last_warning;

void keep_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const std::string_view text = message ? message : "";
  if (!text.starts_with("error in tile")) {
    std::lock_guard lock(warning_mutex);
    last_warning = text.substr(0, 500);
  }
  g_log_default_handler(domain, level, message, nullptr);
}

void forget_warnings() {
  std::lock_guard lock(warning_mutex);
  last_warning.clear();
}

// The library's texts for a failure, each on its line, with libpng's reason
// where the PNG loader left it out: after its "libpng read error", or alone
// where it said nothing (a header it refused).
std::string library_text() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  constexpr std::string_view kPngReadError = "libpng read error";
  std::lock_guard lock(warning_mutex);
  if (const size_t at = text.find(kPngReadError); at != std::string::npos) {
    if (!last_warning.empty()) text.insert(at + kPngReadError.size(), ": " + last_warning);
  } else if (text.find_first_not_of(" \n") == std::string::npos) {
    text = last_warning;
  }
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image library error" : text;
}

}  // namespace

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, keep_warning, nullptr);
    // Where it spills large decoded pictures was chosen at the program's
    // start (use_picture_temp_folder).
    // GLib seeds its random numbers (the spill files' names) from
    // /dev/urandom, opened without close-on-exec: seeded here once, before
    // any picture is read, and never again.
    g_random_int();
    if (VIPS_INIT("kivo") != 0) return;
    // Loads are cached by file name: a rewritten file would come back with
    // its old pixels, and a /proc/self/fd name (see decode) names another
    // file once its descriptor is closed.
    vips_cache_set_max(0);
  });
}

std::string error_text() { return trimmed(library_text()); }


kivo::Result<Image> load_by_extension(const PictureFile& file, Access access) {
  return load_by_extension(file, access, lower_extension(file.path));
}

kivo::Result<Image> load_by_extension(const PictureFile& file, Access access, std::string_view extension) {
  start();
  forget_warnings();
  const auto found = loader_of_extension(std::string(extension));
  if (!found) return kivo::make_error(found.error());
  return load_with(file, **found, access);
}

kivo::Result<Image> load_by_content(const PictureFile& file, Access access) {
  start();
  forget_warnings();
  const LoaderName* loader = nullptr;
  // An empty file is left to the extension's checks, which refuse it.
  if (!file.lead.empty()) {
    // The loaders sniff the picture's first bytes; only those of the formats
    // KIVO reads count (a PDF named .png reaches no PDF reader).
    Source source(source_of(file));
    if (!source.get()) return kivo::make_error(error_text());
    if (const char* found = vips_foreign_find_load_source(source.get())) loader = loader_of_library(loader_base(found));
    vips_error_clear();
    // OpenEXR's loader takes no source, so the library's sniffing never
    // names it: its signature does.
    if (!loader && sniff_format(file.lead) == ImageFormat::OpenExr) loader = *loader_of_extension("exr");
  }
  if (!loader) {
    const auto found = loader_of_extension(lower_extension(file.path));
    if (!found) return kivo::make_error(found.error());
    loader = *found;
  }
  return load_with(file, *loader, access);
}

int shown_orientation(VipsImage* decoded) {
  const char* loader = nullptr;
  if (vips_image_get_typeof(decoded, VIPS_META_LOADER) == 0 ||
      vips_image_get_string(decoded, VIPS_META_LOADER, &loader) != 0 || !loader) {
    vips_error_clear();
    return 1;
  }
  const void* block = nullptr;
  size_t length = 0;
  if (vips_image_get_typeof(decoded, VIPS_META_EXIF_NAME) == 0 ||
      vips_image_get_blob(decoded, VIPS_META_EXIF_NAME, &block, &length) != 0 || !block) {
    vips_error_clear();
    return 1;
  }
  return kivo_core::files::shown_orientation(loader, std::string_view(static_cast<const char*>(block), length));
}

// A horizontal mirror keeps the rows in order; every other turn does not.
bool turns_out_of_order(int orientation) { return orientation >= 3 && orientation <= 8; }

kivo::Result<Image> held_whole(VipsImage* image) {
  Image whole(vips_image_copy_memory(image));
  if (!whole.get()) return kivo::make_error(error_text());
  return whole;
}

kivo::Result<Image> upright(VipsImage* decoded, int orientation) {
  if (orientation < 2 || orientation > 8) {
    g_object_ref(decoded);
    return Image(decoded);
  }
  Image tagged, turned;
  if (vips_copy(decoded, tagged.out(), nullptr) != 0) return kivo::make_error(error_text());
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
  if (vips_autorot(tagged.get(), turned.out(), nullptr) != 0) return kivo::make_error(error_text());
  return turned;
}

kivo::Status check_jpeg_scans(const PictureFile& file) {
  kivo::image::FileWindow window(file.fd.get(), file.size);
  if (auto ok = kivo::image::check_jpeg_scans(window); !ok) {
    return kivo::make_error(file.path + " could not be read: " + ok.error());
  }
  return kivo::Status::success();
}

std::string naming_picture(std::string text, const std::string& name) {
  constexpr std::string_view kDescriptors = "/proc/self/fd/";
  for (size_t at = text.find(kDescriptors); at != std::string::npos; at = text.find(kDescriptors, at)) {
    size_t end = at + kDescriptors.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + kDescriptors.size()) {
      at = end;
      continue;
    }
    text.replace(at, end - at, name);
    at += name.size();
  }
  if (text.find(name) == std::string::npos) text = name + ": " + text;
  return text;
}

kivo::Result<Image> to_rgb8(VipsImage* image) {
  VipsImage* current = image;
  Image srgb;
  if (vips_colourspace(current, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    current = srgb.get();
  } else {
    vips_error_clear();
  }
  Image three;
  if (current->Bands >= 3) {
    if (vips_extract_band(current, three.out(), 0, "n", 3, nullptr) != 0) return kivo::make_error(error_text());
  } else {
    Image first;
    if (vips_extract_band(current, first.out(), 0, nullptr) != 0) return kivo::make_error(error_text());
    VipsImage* copies[3] = {first.get(), first.get(), first.get()};
    if (vips_bandjoin(copies, three.out(), 3, nullptr) != 0) return kivo::make_error(error_text());
  }
  Image bytes;
  if (vips_cast_uchar(three.get(), bytes.out(), nullptr) != 0) return kivo::make_error(error_text());
  Image tagged;
  if (vips_copy(bytes.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return kivo::make_error(error_text());
  }
  return tagged;
}

kivo::Status check_read(VipsImage* decoded) {
  const auto* outcome =
      static_cast<std::shared_ptr<ReadOutcome>*>(g_object_get_data(G_OBJECT(decoded), kReadOutcomeKey));
  if (!outcome) return kivo::Status::success();
  std::lock_guard lock((*outcome)->mutex);
  if (!(*outcome)->failure.empty()) return kivo::make_error((*outcome)->failure);
  return kivo::Status::success();
}

kivo::Status save_png(VipsImage* image, VipsImage* decoded, int fd) {
  // The library writes through our descriptor: its own descriptor target
  // would hold a copy of its own.
  VipsTargetCustom* target = vips_target_custom_new();
  if (!target) return kivo::make_error(error_text());
  g_signal_connect(target, "write", G_CALLBACK(write_picture), GINT_TO_POINTER(fd));
  const int failed = vips_pngsave_target(image, VIPS_TARGET(target), "strip", TRUE, nullptr);
  const int ended = failed ? 0 : vips_target_end(VIPS_TARGET(target));
  g_object_unref(target);
  if (!failed && !ended) return check_read(decoded);
  // Where the picture failed to read, that is the error: the writer's own
  // line after it ("unable to write to target") says only that it stopped.
  const std::string text = library_text();
  if (auto read = check_read(decoded); !read) return read;
  std::string kept;
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    ++lines;
    if (line.starts_with("vips2png: unable to write to target")) continue;
    kept.append(line).push_back('\n');
  }
  return kivo::make_error(trimmed(kept.empty() && lines > 0 ? text : kept));
}

}  // namespace kivo_lib::files::vips
