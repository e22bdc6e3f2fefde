#include "app/pictures/picture_worker.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pictures/picture_file.h"
#include "app/pictures/picture_operations.h"
#include "app/pictures/vips_image.h"
#include "app/pictures/worker_opens.h"
#include "core/files/atomic_file.h"
#include "core/tensor/exif_orientation.h"
#include "core/tensor/image_codec.h"

namespace kivo_lib::pictures {
namespace {

namespace vips = files::vips;
using files::UniqueFd;

PictureAnswer failed(std::string text) {
  PictureAnswer answer;
  answer.error = text.empty() ? "image library error" : std::move(text);
  return answer;
}

PictureAnswer sized(uint64_t width, uint64_t height) {
  PictureAnswer answer;
  answer.ok = true;
  answer.width = static_cast<uint32_t>(width);
  answer.height = static_cast<uint32_t>(height);
  return answer;
}

// The whole file, as far as the size it had when KIVO opened it.
kivo::Result<std::string> read_whole(const vips::PictureFile& file) {
  constexpr uint64_t kMostBytes = uint64_t{1} << 30;
  if (file.size > kMostBytes) {
    return kivo::make_error(file.path + " could not be read: the image file is too large: " +
                            std::to_string(file.size) + " bytes");
  }
  std::string bytes(static_cast<size_t>(file.size), '\0');
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::pread(file.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kivo::make_error(file.path + " could not be read: " + kivo_core::files::os_error_text(errno));
    if (n == 0) {
      bytes.resize(got);
      break;
    }
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// A picture of a few of the library's tiles is read on one thread: handing
// its tiles between threads costs more than it saves. A worker reads one
// picture, so the setting is this picture's.
void choose_threads(const VipsImage* image) {
  constexpr uint64_t kOneThreadPixels = 256 * 256;
  const auto pixels = static_cast<uint64_t>(image->Xsize) * static_cast<uint64_t>(image->Ysize);
  if (pixels <= kOneThreadPixels) vips_concurrency_set(1);
}

// A small PNG (the renders the page shows) is decoded whole by libpng,
// which takes a fraction of what the library's pipeline takes to start;
// nothing when it is not one or does not decode, so any error answered is
// the library's, as for every other picture.
std::optional<PictureAnswer> small_png_size(const vips::PictureFile& file) {
  constexpr uint64_t kSmallPixels = 2048 * 2048;
  constexpr uint64_t kSmallBytes = 16u << 20;
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  const std::string_view lead = file.lead;
  if (lead.size() < 24 || !lead.starts_with(kSignature) || lead.substr(12, 4) != "IHDR") return std::nullopt;
  uint64_t width = 0, height = 0;
  for (size_t i = 0; i < 4; ++i) {
    width = width << 8 | static_cast<unsigned char>(lead[16 + i]);
    height = height << 8 | static_cast<unsigned char>(lead[20 + i]);
  }
  if (width == 0 || height == 0 || width * height > kSmallPixels || file.size > kSmallBytes) return std::nullopt;
  auto bytes = read_whole(file);
  if (!bytes || bytes->size() != file.size) return std::nullopt;
  if (vips::after_picture_read) vips::after_picture_read(file.path, file.fd.get(), bytes->size());
  const auto decoded = kivo_core::files::decode_image_bytes(*bytes, "png");
  if (vips::after_picture_header) vips::after_picture_header(file.path);
  if (!decoded || !vips::check_size(decoded->width, decoded->height)) return std::nullopt;
  return sized(decoded->width, decoded->height);
}

// Every pixel is decoded, so a damaged file is refused; rows stream through.
// The size is the picture's as it shows: turning it needs no pixel moved.
PictureAnswer measure(const vips::PictureFile& file) {
  if (auto small = small_png_size(file)) return *small;
  auto image = vips::load_by_content(file);
  if (!image) return failed(image.error());
  choose_threads(image->get());
  auto rgb = vips::to_rgb8(image->get());
  if (!rgb) return failed(rgb.error());
  double ignored = 0;
  if (vips_min(rgb->get(), &ignored, nullptr) != 0) return failed(vips::error_text());
  if (auto ok = vips::check_read(image->get()); !ok) return failed(ok.error());
  const auto width = static_cast<uint64_t>(rgb->width()), height = static_cast<uint64_t>(rgb->height());
  if (kivo_core::files::orientation_swaps_sides(vips::shown_orientation(image->get()))) return sized(height, width);
  return sized(width, height);
}

kivo::Status write_all(int fd, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kivo::make_error("cannot hand the pixels back: " + std::string(std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return kivo::Status::success();
}

// The render's decoding of a source, as the renders always decoded it.
// OpenEXR through the library's own loader, which reads the descriptor:
// ImageMagick's, which the library falls back on for an OpenEXR file in
// memory, wants a temporary file, and a worker writes nowhere.
PictureAnswer decode_rgb_by_loader(const vips::PictureFile& file, int output) {
  auto decoded = vips::load_by_extension(file, vips::Access::Sequential, "exr");
  if (!decoded) return failed(decoded.error());
  choose_threads(decoded->get());
  auto rgb = vips::to_rgb8(decoded->get());
  if (!rgb) return failed(rgb.error());
  // Read through once as its size is, which refuses a file that lacks its
  // pixels; writing the rows out alone let such a file through.
  double ignored = 0;
  if (vips_min(rgb->get(), &ignored, nullptr) != 0) return failed(vips::error_text());
  size_t length = 0;
  void* pixels = vips_image_write_to_memory(rgb->get(), &length);
  if (!pixels) return failed(vips::error_text());
  // A damaged file refused, as its size is.
  if (auto ok = vips::check_read(decoded->get()); !ok) {
    g_free(pixels);
    return failed(ok.error());
  }
  const uint64_t width = static_cast<uint64_t>(rgb->width()), height = static_cast<uint64_t>(rgb->height());
  auto written = write_all(output, static_cast<const uint8_t*>(pixels), length);
  g_free(pixels);
  if (!written) return failed(written.error());
  return sized(width, height);
}

PictureAnswer decode_rgb(const vips::PictureFile& file, int output) {
  // Each format by its content, whatever the name says.
  const files::ImageFormat format = files::sniff_format(file.lead);
  if (format == files::ImageFormat::OpenExr) {
    return decode_rgb_by_loader(file, output);
  }
  if (format == files::ImageFormat::Jpeg) {
    if (auto ok = vips::check_jpeg_scans(file); !ok) return failed(ok.error());
  }
  auto bytes = read_whole(file);
  if (!bytes) return failed(bytes.error());
  auto decoded = kivo_core::files::decode_image_bytes(*bytes, kivo_core::files::image_extension(file.path));
  if (!decoded) return failed(decoded.error());
  std::string().swap(*bytes);
  if (auto ok = write_all(output, decoded->pixels.data(), decoded->pixels.size()); !ok) return failed(ok.error());
  return sized(decoded->width, decoded->height);
}

// KIVO's socket in a worker; none where a request is performed in-process.
std::atomic<int> notice_socket{-1};

void say_reading_done(VipsImage*, VipsProgress*, void*) {
  const int socket = notice_socket.exchange(-1);
  if (socket >= 0) (void)send_message(socket, reading_done_notice(), nullptr, 0);
}

// The tools work on the picture as it shows, read by its content.
PictureAnswer transform(const PictureRequest& request, const vips::PictureFile& file, int output) {
  const vips::Access access = request.task == PictureTask::Rotate ? vips::Access::Random : vips::Access::Sequential;
  auto decoded = vips::load_by_content(file, access);
  if (!decoded) return failed(decoded.error());
  choose_threads(decoded->get());
  // A picture that turns out of row order is held whole in the form the tool
  // starts from, the fewest bytes it can take: 8-bit RGB, or the grey the
  // grey tools take (from which they make the same grey again).
  const int orientation = vips::shown_orientation(decoded->get());
  vips::Image whole;
  if (access == vips::Access::Sequential && vips::turns_out_of_order(orientation)) {
    const bool grey = request.task == PictureTask::Edges || request.task == PictureTask::Luma;
    auto form = grey ? vips::luma(decoded->get()) : vips::to_rgb8(decoded->get());
    if (!form) return failed(form.error());
    auto held = vips::held_whole(form->get());
    if (!held) return failed(held.error());
    whole = std::move(*held);
  }
  auto shown = vips::upright(whole.get() ? whole.get() : decoded->get(), orientation);
  if (!shown) return failed(shown.error());
  VipsImage* source = shown->get();
  kivo::Result<vips::Image> result = [&]() -> kivo::Result<vips::Image> {
    switch (request.task) {
      case PictureTask::Noise: return vips::noisy(source);
      case PictureTask::Resize: return vips::resized(source, request.width, request.height, request.filter);
      case PictureTask::Edges: return vips::edges(source);
      case PictureTask::Luma: return vips::luma(source);
      case PictureTask::Blur: return vips::blurred(source, request.sigma);
      case PictureTask::Invert: return vips::inverted(source);
      case PictureTask::Rotate: return vips::rotated(source);
      default: return kivo::make_error("not a picture tool");
    }
  }();
  if (!result) return failed(result.error());
  // KIVO bounds a tool's reading of its picture as it bounds a size read:
  // once the first pixels reach the tool, the rest is the tool's work.
  vips_image_set_progress(result->get(), TRUE);
  g_signal_connect(result->get(), "eval", G_CALLBACK(say_reading_done), nullptr);
  if (auto saved = vips::save_png(result->get(), decoded->get(), output); !saved) return failed(saved.error());
  PictureAnswer answer;
  answer.ok = true;
  return answer;
}

// Ends the worker as soon as KIVO has gone, whatever it is doing: the
// lifeline's other end closes with KIVO's last descriptor.
void watch_lifeline() {
  std::thread([] {
    pollfd watched{kWorkerLifelineFd, POLLIN, 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
}

void limit_self(uint64_t memory_bytes) {
  // Pictures are background work: the page, the window and a render come
  // first when the cores are all taken, and a picture alone still has them.
  ::setpriority(PRIO_PROCESS, 0, 10);
  // A crash leaves no core file of gigabytes behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Its data is capped by KIVO before the program runs, and lowered to fit
  // each picture: setting it here would undo that.
  (void)memory_bytes;
  std::set_new_handler([] { ::_exit(kWorkerOutOfMemoryStatus); });
}

}  // namespace

PictureAnswer perform_request(const PictureRequest& request, UniqueFd picture, UniqueFd output) {
  // The library keeps one error text for the process: nothing earlier is this request's.
  vips_error_clear();
  auto file = vips::picture_of_descriptor(request.name, std::move(picture), request.size);
  if (!file) return failed(request.name + " could not be read: " + file.error());
  PictureAnswer answer = [&] {
    switch (request.task) {
      case PictureTask::Measure: return measure(*file);
      case PictureTask::DecodeRgb:
        if (!output.valid()) return failed("no place for the pixels");
        return decode_rgb(*file, output.get());
      default:
        if (!output.valid()) return failed("no place for the picture");
        return transform(request, *file, output.get());
    }
  }();
  if (!answer.ok) answer.error = vips::naming_picture(std::move(answer.error), request.name);
  return answer;
}

// A black picture of `side` written in each format and read back whole.
void write_and_read_back(int side, std::initializer_list<const char*> formats) {
  VipsImage* black = nullptr;
  if (vips_black(&black, side, side, "bands", 3, nullptr) != 0) return;
  for (const char* format : formats) {
    void* bytes = nullptr;
    size_t length = 0;
    if (vips_image_write_to_buffer(black, format, &bytes, &length, nullptr) != 0) continue;
    if (std::string_view(format) == ".png") {
      (void)kivo_core::files::decode_image_bytes(std::string(static_cast<const char*>(bytes), length), "png");
    }
    if (VipsImage* back = vips_image_new_from_buffer(bytes, length, "", nullptr)) {
      double ignored = 0;
      (void)vips_min(back, &ignored, nullptr);
      g_object_unref(back);
    }
    g_free(bytes);
  }
  g_object_unref(black);
  vips_error_clear();
}

// Each worker reads one picture: what the first picture of a process pays
// (the library's loaders found, the codecs' code paged in, its threads
// made) is paid here, before the worker says it is ready, on pictures of its
// own. Pictures of 64x64 take as many of the library's threads as a larger
// one; smaller ones leave most to be made on the user's picture.
void warm_up() { write_and_read_back(64, {".png", ".jpg", ".webp"}); }

// The loaders that open files of the system's as they first read (the
// ImageMagick coders, each a module of its own), made to open them now:
// where the worker opens nothing after its warm-up, they could not later.
void warm_up_loaders_that_open_files() { write_and_read_back(8, {".bmp", ".ico", ".tga"}); }

int run_picture_worker(uint64_t memory_bytes) {
  limit_self(memory_bytes);
  watch_lifeline();
  vips::start();
  warm_up();
  if (asked_to_open_nothing_after_warm_up()) {
    warm_up_loaders_that_open_files();
    // Not one byte of a picture is read before: should the kernel refuse
    // the filter, no picture is read at all.
    if (!refuse_opening_files()) return 1;
  }
  std::string bytes;
  int fds[2] = {-1, -1};
  size_t count = 0;
  const Received got = receive_message(kWorkerSocketFd, bytes, fds, 2, count);
  if (got == Received::Ended) return 0;
  if (got == Received::Failed) return 1;
  UniqueFd picture(count > 0 ? fds[0] : -1), output(count > 1 ? fds[1] : -1);
  const auto request = decode_request(bytes);
  PictureAnswer answer;
  if (!request || !picture.valid()) {
    answer = failed("the picture worker could not read its request");
  } else {
    notice_socket = kWorkerSocketFd;
    answer = perform_request(*request, std::move(picture), std::move(output));
    notice_socket = -1;
  }
  // The output is whole and closed before KIVO hears of it.
  output = UniqueFd();
  picture = UniqueFd();
  // One picture each: KIVO ends it at the answer, and it asks for nothing more.
  const bool sent_ok = send_message(kWorkerSocketFd, encode_answer(answer), nullptr, 0);
  if (!sent_ok) return 1;
  // It waits for its end rather than ending: KIVO's thread, woken by the
  // answer on this processor, would wait for the library's teardown.
  pollfd closed{kWorkerSocketFd, POLLIN, 0};
  while (::poll(&closed, 1, -1) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace kivo_lib::pictures
