#include "app/files/output_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "app/files/beneath_path.h"
#include "core/files/atomic_file.h"
#include "core/files/random_name_suffix.h"

namespace kivo_lib::files {
namespace {

constexpr const char* kSourceAttribute = "user.kivo.source";
constexpr std::string_view kRecordMark = "kivo-output ";
// The mark, three numbers of at most 20 characters, a dot, nine digits and
// the line's end: a record is never longer than this and a source.
constexpr size_t kMostRecordBytes = 128 + PATH_MAX;
// Gives up on a name that changes under every look (a folder someone keeps
// rewriting), rather than looping for good.
constexpr int kMostAttempts = 64;

// One placement at a time in this process: other processes are kept apart by
// the file system's own atomic steps.
std::mutex placing_mu;

// 1 for `{base}.png`, n for `{base}-{n}.png` (n from 2, written without
// leading zeros), 0 for any other name.
uint64_t number_of(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return 0;
  name.remove_prefix(base.size());
  if (name == ".png") return 1;
  if (!name.starts_with('-') || !name.ends_with(".png")) return 0;
  const std::string_view digits = name.substr(1, name.size() - 5);
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return 0;
  uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number >= 2 ? number : 0;
}

std::string name_of(const std::string& base, uint64_t number) {
  return number == 1 ? base + ".png" : base + "-" + std::to_string(number) + ".png";
}

kivo::Error os_failure(const std::string& what, int error) {
  return kivo::make_error(what + ": " + std::strerror(error));
}

// Reads a decimal number of at most `most_digits` digits from the front of
// `text`, which it leaves past them.
template <typename Number>
std::optional<Number> take_number(std::string_view& text, size_t most_digits) {
  size_t length = 0;
  while (length < text.size() && length <= most_digits && text[length] >= '0' && text[length] <= '9') ++length;
  if (length == 0 || length > most_digits || (length > 1 && text.front() == '0')) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + length, value);
  if (error != std::errc() || end != text.data() + length) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

OutputRecord record_of_file(const std::string& source, const struct stat& info) {
  return {source, true, static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<uint32_t>(info.st_mtim.tv_nsec)};
}

// Whether `info` is the very file `record` was written for.
bool describes(const OutputRecord& record, const struct stat& info) {
  return record.inode == static_cast<uint64_t>(info.st_ino) && record.size == static_cast<uint64_t>(info.st_size) &&
         record.modified_seconds == static_cast<int64_t>(info.st_mtim.tv_sec) &&
         record.modified_nanoseconds == static_cast<uint32_t>(info.st_mtim.tv_nsec);
}

// Reads at most `most` bytes; none when the file cannot be read.
std::optional<std::string> read_at_most(int fd, size_t most) {
  std::string bytes(most, '\0');
  size_t got = 0;
  while (got < most) {
    const ssize_t n = ::read(fd, bytes.data() + got, most - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

UniqueFd open_records(int folder) {
  return UniqueFd(::openat(folder, kOutputSourcesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder's records, opened once when first asked.
class Records {
 public:
  explicit Records(int folder) : folder_(folder) {}

  std::optional<OutputRecord> at(const std::string& name) {
    if (!opened_) {
      records_ = open_records(folder_);
      opened_ = true;
    }
    if (!records_.valid()) return std::nullopt;
    const UniqueFd entry(::openat(records_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!entry.valid()) return std::nullopt;
    struct stat info{};
    // The folder is the user's: a FIFO holds nothing up, and nothing longer
    // than a record can be is read.
    if (::fstat(entry.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > static_cast<off_t>(kMostRecordBytes)) return std::nullopt;
    const auto bytes = read_at_most(entry.get(), static_cast<size_t>(info.st_size));
    if (!bytes) return std::nullopt;
    return output_record_of(*bytes);
  }

 private:
  int folder_;
  bool opened_ = false;
  UniqueFd records_;
};

// The source of the file at `name` while it is the file KIVO wrote there:
// its attribute, else the record kept as `known_as`, describes it.
std::optional<std::string> kivo_output_at(int folder, const std::string& name, const std::string& known_as,
                                          Records& records) {
  struct stat seen{};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  const UniqueFd output(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!output.valid()) return std::nullopt;
  struct stat info{};
  if (::fstat(output.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != seen.st_ino) return std::nullopt;
  std::string value(kMostRecordBytes, '\0');
  const ssize_t n = ::fgetxattr(output.get(), kSourceAttribute, value.data(), value.size());
  if (n >= 0) {
    value.resize(static_cast<size_t>(n));
    auto record = output_record_of(value);
    if (!record) return std::nullopt;
    // An earlier KIVO's attribute held the source alone; it went with the
    // file KIVO wrote, as no user's file carries it.
    if (record->identified && !describes(*record, info)) return std::nullopt;
    return std::move(record->source);
  }
  // No attribute, or none allowed here (ENOTSUP is EOPNOTSUPP on Linux): the
  // record may tell, if it describes this very file.
  if (errno != ENODATA && errno != ENOTSUP) return std::nullopt;
  auto record = records.at(known_as);
  if (!record || !record->identified || !describes(*record, info)) return std::nullopt;
  return std::move(record->source);
}

// Calls `each` with every name in the folder.
template <typename Each>
kivo::Status each_name(int folder, Each&& each) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return os_failure("cannot read the output folder", errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    return os_failure("cannot read the output folder", error);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    each(std::string_view(entry->d_name));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return os_failure("cannot read the output folder", error);
  return kivo::Status::success();
}

// Best effort: the output is in place, so the outcome stands.
void sync_folder(int folder) {
  const UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// The output written and flushed, not yet in place, under a hidden name of
// the form left-over temporary files are cleared by.
class WrittenOutput {
 public:
  WrittenOutput(int folder, std::string temp_name) : folder_(folder), temp_name_(std::move(temp_name)) {}
  WrittenOutput(const WrittenOutput&) = delete;
  WrittenOutput& operator=(const WrittenOutput&) = delete;
  ~WrittenOutput() {
    if (!temp_name_.empty()) ::unlinkat(folder_, temp_name_.c_str(), 0);
  }

  const std::string& temp_name() const { return temp_name_; }
  // The output has left its temporary name.
  void placed() { temp_name_.clear(); }

  std::string record_bytes;
  bool attribute_kept = false;
  struct stat info{};

 private:
  int folder_;
  std::string temp_name_;
};

kivo::Result<std::unique_ptr<WrittenOutput>> write_output(int folder, const std::string& base,
                                                          const std::string& source, const OutputFiller& fill) {
  std::string stem = base;
  if (stem.size() > 200) stem.resize(200);  // below NAME_MAX with the rest
  std::unique_ptr<WrittenOutput> written;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    const std::string temp_name = "." + stem + ".png.tmp-" + kivo_core::files::random_name_suffix(12);
    fd = UniqueFd(::openat(folder, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) written = std::make_unique<WrittenOutput>(folder, temp_name);
    else if (errno != EEXIST) return os_failure("cannot write the output", errno);
  }
  if (!fd.valid()) return os_failure("cannot write the output", EEXIST);
  if (auto filled = fill(fd.get()); !filled) return kivo::make_error(filled.error());
  if (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &written->info) != 0) {
    return os_failure("cannot write the output", errno);
  }
  written->record_bytes = output_record_bytes(record_of_file(source, written->info));
  // Refused where the file system keeps no user attributes, or none this
  // long: the folder's record keeps it then.
  written->attribute_kept =
      ::fsetxattr(fd.get(), kSourceAttribute, written->record_bytes.data(), written->record_bytes.size(), 0) == 0;
  if (::close(fd.release()) != 0) return os_failure("cannot write the output", errno);
  return written;
}

// The folder's record of `name`, written once the output is in place there
// (before, a claim that lost would overwrite the winner's).
kivo::Status write_record(int folder, const std::string& name, const std::string& bytes) {
  const std::string refusal = "cannot record which picture made " + name;
  if (::mkdirat(folder, kOutputSourcesFolder, 0700) != 0 && errno != EEXIST) return os_failure(refusal, errno);
  const UniqueFd records = open_records(folder);
  if (!records.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return kivo::make_error(refusal + ": " + kOutputSourcesFolder + " is a link or another file");
    }
    return os_failure(refusal, errno);
  }
  if (auto written = kivo_core::files::write_file_atomic_at(records.get(), name, bytes); !written) {
    return kivo::make_error(refusal + ": " + written.error());
  }
  return kivo::Status::success();
}

// Where the records are kept, one that cannot be written later (a link in
// place of their folder) is found before any output is put in place.
kivo::Status check_records_folder(int folder) {
  if (::mkdirat(folder, kOutputSourcesFolder, 0700) != 0 && errno != EEXIST) {
    return os_failure("cannot record which picture made the output", errno);
  }
  if (!open_records(folder).valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return kivo::make_error(std::string("cannot record which picture made the output: ") + kOutputSourcesFolder +
                              " is a link or another file");
    }
    return os_failure("cannot record which picture made the output", errno);
  }
  return kivo::Status::success();
}

enum class Placed { Yes, Taken, Unsupported };

// Links the output to a new name; Taken when anything is there.
Placed link_to_new_name(int folder, WrittenOutput& output, const std::string& name, int& error) {
  if (::linkat(folder, output.temp_name().c_str(), folder, name.c_str(), 0) == 0) return Placed::Yes;
  error = errno;
  if (error == EEXIST) return Placed::Taken;
  // File systems without hard links: the name is claimed by creating it,
  // and the output renamed over the claim.
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK) return Placed::Unsupported;
  const UniqueFd claim(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim.valid()) {
    error = errno;
    return error == EEXIST ? Placed::Taken : Placed::Unsupported;
  }
  if (::renameat(folder, output.temp_name().c_str(), folder, name.c_str()) != 0) {
    error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    return Placed::Unsupported;
  }
  output.placed();
  return Placed::Yes;
}

// Replaces the source's own earlier output at `name`. Exchanged where the
// file system can, so what was there is checked after it left the name and
// put back when it was no longer the source's (a file moved there just
// now); elsewhere renamed over it.
Placed replace_own(int folder, WrittenOutput& output, const std::string& name, const std::string& source,
                   int& error) {
  if (::renameat2(folder, output.temp_name().c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    Records records(folder);
    if (kivo_output_at(folder, output.temp_name(), name, records) == source) return Placed::Yes;
    if (::renameat2(folder, output.temp_name().c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
      // Cannot happen short of the folder going away: the two are where the
      // first exchange left them, and the one at the temporary name is kept.
      error = errno;
      output.placed();
      return Placed::Unsupported;
    }
    return Placed::Taken;
  }
  // Gone since it was looked at: the names are looked at again.
  if (errno == ENOENT) return Placed::Taken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    error = errno;
    return Placed::Unsupported;
  }
  if (::renameat(folder, output.temp_name().c_str(), folder, name.c_str()) != 0) {
    error = errno;
    return Placed::Unsupported;
  }
  output.placed();
  return Placed::Yes;
}

}  // namespace

std::optional<std::string> source_of_record(std::string_view bytes) {
  if (bytes.empty() || bytes.size() >= PATH_MAX || bytes.front() != '/' || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(bytes);
}

std::string output_record_bytes(const OutputRecord& record) {
  std::string nanoseconds = std::to_string(record.modified_nanoseconds);
  nanoseconds.insert(0, 9 - std::min<size_t>(9, nanoseconds.size()), '0');
  return std::string(kRecordMark) + std::to_string(record.inode) + " " + std::to_string(record.size) + " " +
         std::to_string(record.modified_seconds) + "." + nanoseconds + "\n" + record.source;
}

std::optional<OutputRecord> output_record_of(std::string_view bytes) {
  if (bytes.size() > kMostRecordBytes) return std::nullopt;
  OutputRecord record;
  if (bytes.starts_with(kRecordMark)) {
    bytes.remove_prefix(kRecordMark.size());
    const auto inode = take_number<uint64_t>(bytes, 20);
    if (!inode || !take(bytes, ' ')) return std::nullopt;
    const auto size = take_number<uint64_t>(bytes, 20);
    if (!size || !take(bytes, ' ')) return std::nullopt;
    const bool before_1970 = take(bytes, '-');
    const auto seconds = take_number<int64_t>(bytes, 19);
    if (!seconds || !take(bytes, '.') || bytes.size() < 9) return std::nullopt;
    std::string_view digits = bytes.substr(0, 9);
    uint32_t nanoseconds = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(c - '0');
    }
    bytes.remove_prefix(9);
    if (!take(bytes, '\n') || (before_1970 && *seconds == 0)) return std::nullopt;
    record.identified = true;
    record.inode = *inode;
    record.size = *size;
    record.modified_seconds = before_1970 ? -*seconds : *seconds;
    record.modified_nanoseconds = nanoseconds;
  }
  auto source = source_of_record(bytes);
  if (!source) return std::nullopt;
  record.source = std::move(*source);
  return record;
}

kivo::Result<std::string> put_output(int folder, const std::string& base, const std::string& source,
                                     const OutputFiller& fill) {
  auto written = write_output(folder, base, source, fill);
  if (!written) return kivo::make_error(written.error());
  WrittenOutput& output = **written;
  if (!output.attribute_kept) {
    if (auto ready = check_records_folder(folder); !ready) return kivo::make_error(ready.error());
  }
  auto in_place = [&](const std::string& name) -> kivo::Result<std::string> {
    if (!output.attribute_kept) {
      if (auto recorded = write_record(folder, name, output.record_bytes); !recorded) {
        // Unrecorded, it would stay for good as no one's: taken back while
        // it is still the one just put there.
        struct stat there{};
        if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_ino == output.info.st_ino) {
          ::unlinkat(folder, name.c_str(), 0);
        }
        return kivo::make_error(recorded.error());
      }
    }
    sync_folder(folder);
    return name;
  };

  std::lock_guard lock(placing_mu);
  std::set<uint64_t> not_own;  // names seen holding anything but this source's own output
  for (int attempt = 0; attempt < kMostAttempts; ++attempt) {
    std::set<uint64_t> numbers;  // the names of this base in the folder
    if (auto listed = each_name(folder, [&](std::string_view name) {
          if (const uint64_t number = number_of(name, base)) numbers.insert(number);
        });
        !listed) {
      return kivo::make_error(listed.error());
    }
    // The source's own name, wherever it is.
    Records records(folder);
    std::optional<uint64_t> own;
    for (const uint64_t number : numbers) {
      if (not_own.contains(number)) continue;
      const std::string name = name_of(base, number);
      if (kivo_output_at(folder, name, name, records) == source) {
        own = number;
        break;
      }
      not_own.insert(number);
    }
    int error = 0;
    if (own) {
      const std::string name = name_of(base, *own);
      const Placed placed = replace_own(folder, output, name, source, error);
      if (placed == Placed::Yes) return in_place(name);
      if (placed == Placed::Unsupported) return os_failure("cannot put " + name + " in place", error);
      not_own.insert(*own);
      continue;
    }
    // Else the first free name: there is always one past the names there.
    for (uint64_t number = 1;; ++number) {
      if (numbers.contains(number)) continue;
      const std::string name = name_of(base, number);
      const Placed placed = link_to_new_name(folder, output, name, error);
      if (placed == Placed::Yes) return in_place(name);
      if (placed == Placed::Unsupported) return os_failure("cannot put " + name + " in place", error);
      // Taken meanwhile, by another process: never its own.
      numbers.insert(number);
      not_own.insert(number);
    }
  }
  return kivo::make_error("cannot put the output of " + base + " in place: its names keep changing");
}

std::optional<std::string> recorded_output_source(int folder, const std::string& name) {
  Records records(folder);
  return kivo_output_at(folder, name, name, records);
}

}  // namespace kivo_lib::files
