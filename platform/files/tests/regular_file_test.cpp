// Opening a named file for reading: regular files open in blocking mode;
// pipes, sockets, devices and (unless asked for) folders are refused at once.
#include "platform/files/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/kivo-regular-file-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RegularFile, OnlyRegularFilesOpenAndTheyReadBlocking) {
  ScratchFolder dir;
  const fs::path file = dir.path() / "weights.gguf";
  std::ofstream(file) << "content";
  const fs::path fifo = dir.path() / "x.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir.path() / "socket.png";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    Accept accept;
    bool opens;
  };
  const Case cases[] = {
      {file, Accept::File, true},
      {dir.path(), Accept::FileOrFolder, true},
      {dir.path(), Accept::File, false},
      {fifo, Accept::File, false},
      {fifo, Accept::FileOrFolder, false},
      {socket_path, Accept::File, false},
      {"/dev/null", Accept::File, false},
      {"/dev/zero", Accept::FileOrFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // On a thread: an open that blocks fails the test instead of hanging it.
    auto opened = std::async(std::launch::async, [&] { return open_regular_file(c.path, 0, c.accept); });
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
    const OpenedFile got = opened.get();
    EXPECT_EQ(got.ok(), c.opens);
    EXPECT_EQ(got.wrong_kind, !c.opens);
    if (got.ok()) {
      EXPECT_EQ(::fcntl(got.fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(got.fd);
    }
  }
  ::close(listener);
  // A reader left blocked by a fault gets its writer, so the program can end.
  const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) ::close(unblock);
}

TEST(RegularFile, FailuresSayWhy) {
  ScratchFolder dir;
  const OpenedFile missing = open_regular_file(dir.path() / "missing.png");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.wrong_kind);
  EXPECT_EQ(missing.error, ENOENT);

  std::ofstream(dir.path() / "target") << "x";
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  const OpenedFile link = open_regular_file(dir.path() / "link", O_NOFOLLOW);
  EXPECT_FALSE(link.ok());
  EXPECT_EQ(link.error, ELOOP);

  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const OpenedFile at = open_regular_file_at(folder, "target");
  EXPECT_TRUE(at.ok());
  EXPECT_EQ(at.info.st_size, 1);
  if (at.ok()) ::close(at.fd);
  ::close(folder);

  EXPECT_EQ(not_regular_file_text("/tmp/x.png"), "not a regular file: /tmp/x.png");
}

}  // namespace
}  // namespace kivo::files
