#include "app/files/output_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "app/files/beneath_path.h"
#include "core/files/atomic_file.h"

namespace kivo_lib::files {
namespace {

constexpr const char* kSourceAttribute = "user.kivo.source";

// Names under way, by their folder (device, inode) and name, with their
// source and the calls that hold them.
using NameKey = std::tuple<uint64_t, uint64_t, std::string>;
struct UnderWay {
  std::string source;
  int holders = 0;
};
std::mutex names_mu;
std::map<NameKey, UnderWay>& names_under_way() {
  static auto* names = new std::map<NameKey, UnderWay>;
  return *names;
}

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

// What is at an output's name.
enum class Found {
  Free,        // nothing, or a link (replaced by the output, never followed)
  Unrecorded,  // an output that records no source
  Recorded,    // an output and its source
  Unknown,     // anything else: never replaced
};
struct AtName {
  Found found = Found::Unknown;
  std::string source;
};

UniqueFd open_records(int folder) {
  return UniqueFd(::openat(folder, kOutputSourcesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The folder's record, opened once when first asked.
class Records {
 public:
  explicit Records(int folder) : folder_(folder) {}

  AtName at(const std::string& name) {
    if (!opened_) {
      records_ = open_records(folder_);
      missing_ = !records_.valid() && errno == ENOENT;
      opened_ = true;
    }
    if (!records_.valid()) return {missing_ ? Found::Unrecorded : Found::Unknown, {}};
    UniqueFd entry(::openat(records_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!entry.valid()) return {errno == ENOENT ? Found::Unrecorded : Found::Unknown, {}};
    struct stat info{};
    if (::fstat(entry.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // The folder is the user's: none longer than a source can be is read.
    if (info.st_size >= PATH_MAX) return {};
    const auto bytes = read_at_most(entry.get(), static_cast<size_t>(info.st_size));
    if (!bytes) return {};
    auto source = source_of_record(*bytes);
    if (!source) return {};
    return {Found::Recorded, std::move(*source)};
  }

 private:
  int folder_;
  bool opened_ = false, missing_ = false;
  UniqueFd records_;
};

AtName at_name(int folder, const std::string& name, Records& records) {
  struct stat info{};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno == ENOENT ? Found::Free : Found::Unknown, {}};
  }
  if (S_ISLNK(info.st_mode)) return {Found::Free, {}};
  if (!S_ISREG(info.st_mode)) return {};
  UniqueFd output(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!output.valid()) return {errno == ENOENT || errno == ELOOP ? Found::Free : Found::Unknown, {}};
  std::string value(PATH_MAX, '\0');
  const ssize_t n = ::fgetxattr(output.get(), kSourceAttribute, value.data(), value.size());
  if (n >= 0) {
    value.resize(static_cast<size_t>(n));
    auto source = source_of_record(value);
    if (!source) return {};
    return {Found::Recorded, std::move(*source)};
  }
  // No attribute, or none allowed here (ENOTSUP is EOPNOTSUPP on Linux):
  // the record may keep it.
  if (errno == ENODATA || errno == ENOTSUP) return records.at(name);
  return {};
}

// Gone for sure: a source that cannot be reached for now is not.
bool source_gone(const std::string& source) {
  struct stat info{};
  return ::stat(source.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Calls `each` with every name in the folder.
template <typename Each>
kivo::Status each_name(int folder, Each&& each) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return kivo::make_error("cannot read the output folder: " + std::string(std::strerror(errno)));
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return kivo::make_error("cannot read the output folder: " + std::string(std::strerror(errno)));
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    each(std::string_view(entry->d_name));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return kivo::make_error("cannot read the output folder: " + std::string(std::strerror(error)));
  return kivo::Status::success();
}

// Records of this base whose output is not in the folder (`numbers`: those
// there and those under way, whose record is written before their output)
// are dropped.
void drop_records_of_gone_outputs(int folder, const std::string& base, const std::set<uint64_t>& numbers) {
  const UniqueFd records = open_records(folder);
  if (!records.valid()) return;
  std::vector<std::string> gone;
  (void)each_name(records.get(), [&](std::string_view name) {
    const uint64_t number = number_of(name, base);
    if (number != 0 && !numbers.contains(number)) gone.emplace_back(name);
  });
  for (const std::string& name : gone) ::unlinkat(records.get(), name.c_str(), 0);
}

}  // namespace

std::optional<std::string> source_of_record(std::string_view bytes) {
  if (bytes.empty() || bytes.size() >= PATH_MAX || bytes.front() != '/' || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(bytes);
}

OutputName::OutputName(uint64_t device, uint64_t inode, std::string name, std::string source)
    : device_(device), inode_(inode), name_(std::move(name)), source_(std::move(source)), held_(true) {}

OutputName::OutputName(OutputName&& other) noexcept
    : device_(other.device_),
      inode_(other.inode_),
      name_(std::move(other.name_)),
      source_(std::move(other.source_)),
      held_(std::exchange(other.held_, false)) {}

OutputName::~OutputName() {
  if (!held_) return;
  std::lock_guard lock(names_mu);
  auto& under_way = names_under_way();
  const auto it = under_way.find({device_, inode_, name_});
  if (it != under_way.end() && --it->second.holders <= 0) under_way.erase(it);
}

kivo::Status OutputName::record_source(int folder, int output) const {
  if (::fsetxattr(output, kSourceAttribute, source_.data(), source_.size(), 0) == 0) {
    // A record kept while attributes were refused would say otherwise.
    if (const UniqueFd records = open_records(folder); records.valid()) ::unlinkat(records.get(), name_.c_str(), 0);
    return kivo::Status::success();
  }
  // Refused: no user attributes on this file system, or none this long.
  const std::string refusal = "cannot record which picture made " + name_ + ": ";
  if (::mkdirat(folder, kOutputSourcesFolder, 0700) != 0 && errno != EEXIST) {
    return kivo::make_error(refusal + std::strerror(errno));
  }
  const UniqueFd records = open_records(folder);
  if (!records.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return kivo::make_error(refusal + std::string(kOutputSourcesFolder) + " is a link or another file");
    }
    return kivo::make_error(refusal + std::strerror(errno));
  }
  if (auto written = kivo_core::files::write_file_atomic_at(records.get(), name_, source_); !written) {
    return kivo::make_error(refusal + written.error());
  }
  return kivo::Status::success();
}

kivo::Result<OutputName> claim_output_name(int folder, const std::string& base, const std::string& source) {
  struct stat folder_info{};
  if (::fstat(folder, &folder_info) != 0) {
    return kivo::make_error("cannot read the output folder: " + std::string(std::strerror(errno)));
  }
  const uint64_t device = folder_info.st_dev, inode = folder_info.st_ino;
  auto key = [&](uint64_t number) { return NameKey{device, inode, name_of(base, number)}; };

  std::lock_guard lock(names_mu);
  auto& under_way = names_under_way();
  // The names of this base in the folder, and those under way, not yet there.
  std::set<uint64_t> numbers;
  if (auto listed = each_name(folder, [&](std::string_view name) {
        if (const uint64_t number = number_of(name, base)) numbers.insert(number);
      });
      !listed) {
    return kivo::make_error(listed.error());
  }
  for (auto it = under_way.lower_bound({device, inode, std::string()});
       it != under_way.end() && std::get<0>(it->first) == device && std::get<1>(it->first) == inode; ++it) {
    if (const uint64_t number = number_of(std::get<2>(it->first), base)) numbers.insert(number);
  }
  drop_records_of_gone_outputs(folder, base, numbers);

  auto take = [&](uint64_t number) {
    UnderWay& held = under_way[key(number)];
    held.source = source;
    ++held.holders;
    return OutputName(device, inode, name_of(base, number), source);
  };
  Records records(folder);
  std::map<uint64_t, AtName> seen;
  auto found_at = [&](uint64_t number) -> const AtName& {
    auto it = seen.find(number);
    if (it == seen.end()) it = seen.emplace(number, at_name(folder, name_of(base, number), records)).first;
    return it->second;
  };

  // The source's own name, wherever it is.
  for (const uint64_t number : numbers) {
    if (const auto busy = under_way.find(key(number)); busy != under_way.end()) {
      if (busy->second.source == source) return take(number);
      continue;
    }
    const AtName& at = found_at(number);
    if (at.found == Found::Recorded && at.source == source) return take(number);
  }
  // Else the first free one: there is always one past the names there.
  for (uint64_t number = 1;; ++number) {
    if (under_way.contains(key(number))) continue;
    if (!numbers.contains(number)) return take(number);
    const AtName& at = found_at(number);
    if (at.found == Found::Free || (at.found == Found::Unrecorded && number == 1) ||
        (at.found == Found::Recorded && source_gone(at.source))) {
      return take(number);
    }
  }
}

std::optional<std::string> recorded_output_source(int folder, const std::string& name) {
  Records records(folder);
  AtName at = at_name(folder, name, records);
  if (at.found != Found::Recorded) return std::nullopt;
  return std::move(at.source);
}

}  // namespace kivo_lib::files
