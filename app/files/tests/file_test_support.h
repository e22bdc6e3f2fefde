// Shared by the file command tests: modification times set to a given age,
// a snapshot of a folder tree to compare before and after a refused call,
// and fake desktop programs that record their argument vectors.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kivo_lib::files::testing {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kivo-files-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets the modification time to `age_secs` before now (negative: the future),
// without following a link.
inline void set_age(const fs::path& path, long age_secs) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec -= age_secs;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Sets the modification time exactly, without following a link.
inline void set_mtime(const fs::path& path, const timespec& when) {
  timespec times[2] = {when, when};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Every entry below `root` with its kind, size and link target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "dir";
    } else {
      what = "file " + std::to_string(st.st_size);
    }
    tree[it->path().string()] = what;
  }
  return tree;
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A program `name` in `bin` that appends its arguments, each ended by NUL
// and the call ended by "\n--\n", to `record`, then exits with `status`.
// Calls may run at once: each is appended whole by one printf (one write to
// the O_APPEND file), the format made of one "%s\0" per argument.
inline void fake_program(const fs::path& bin, const std::string& name, const fs::path& record, int status) {
  const fs::path path = bin / name;
  write_file(path, R"(#!/bin/sh
f=''
for a in "$@"; do f="$f%s\\0"; done
printf "$f\\n--\\n" "$@" >> ')" + record.string() + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The calls in a record file, each as its argument vector.
inline std::vector<std::vector<std::string>> recorded_calls(const fs::path& record) {
  std::vector<std::vector<std::string>> calls;
  const std::string text = read_file(record);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\n--\n", start);
    if (end == std::string::npos) break;
    std::vector<std::string> args;
    const std::string call = text.substr(start, end - start);
    size_t a = 0;
    while (a < call.size()) {
      const size_t nul = call.find('\0', a);
      args.push_back(call.substr(a, nul - a));
      a = nul + 1;
    }
    calls.push_back(args);
    start = end + 4;
  }
  return calls;
}

}  // namespace kivo_lib::files::testing
