// Sharing one cache with other programs, the Python huggingface_hub library
// first: a download cut short resumes from its partial file with a Range
// request, a partial file another program left is resumed or replaced, the
// blob's flock keeps two writers apart, a blob already there is only linked,
// and a cache another program laid out is read as it is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hub/hub_cache.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/tests/download_fixture.h"

namespace kivo::hub {
namespace {

namespace fs = std::filesystem;
using testing::Download;
using testing::FakeFile;
using testing::FakeHub;
using testing::FakeRepo;
using testing::patterned_bytes;
using testing::read_file;

// First byte of a "bytes=a-b" range.
uint64_t range_start(const std::string& range) {
  return std::stoull(range.substr(6, range.find('-') - 6));
}

TEST_F(Download, ADownloadCutMidBodyResumesFromItsPartialFile) {
  const std::string content = patterned_bytes(300001, 3);
  const std::string sha = FakeHub::sha256_hex(content);
  struct Case {
    const char* what;
    unsigned parallel;
    uint64_t chunk_bytes;
    void (*cut)(FakeFile&);
    size_t cut_at;  // the file's byte where the body stops
  };
  const Case cases[] = {
      {"one stream", 1, 1 << 20, [](FakeFile& f) { f.cut_after = 100000; }, 100000},
      // Ranges beyond the cut may finish first; the file still holds only
      // leading bytes.
      {"parallel ranges", 4, 16384, [](FakeFile& f) { f.cut_at_offset = 40000; }, 40000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/resume" + std::to_string(n++);
    FakeFile cut = FakeFile::text(content, true);
    c.cut(cut);
    hub.add_repo(id, FakeRepo().add("model.safetensors", cut));
    HubOptions o = options();
    o.transfer.parallel = c.parallel;
    o.transfer.chunk_bytes = c.chunk_bytes;
    auto repo = HubClient::create(o).value().model(id);
    ASSERT_FALSE(repo.download("model.safetensors").ok()) << c.what;

    const fs::path partial = repo_folder(id) / "blobs" / (sha + ".incomplete");
    const std::string kept = fs::exists(partial) ? read_file(partial) : std::string();
    EXPECT_LE(kept.size(), c.cut_at) << c.what;
    EXPECT_EQ(kept, content.substr(0, kept.size())) << c.what;
    if (c.parallel == 1) EXPECT_GT(kept.size(), 0u) << c.what;
    expect_no_file_kept(id);

    // The connection is whole again: the next try asks only for the rest.
    hub.add_repo(id, FakeRepo().add("model.safetensors", FakeFile::text(content, true)));
    hub.clear_journal();
    auto path = repo.download("model.safetensors");
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error();
    auto requests = content_requests();
    ASSERT_FALSE(requests.empty()) << c.what;
    uint64_t first = UINT64_MAX;
    for (const auto& r : requests) first = std::min(first, range_start(r.header("range")));
    EXPECT_EQ(first, kept.size()) << c.what;
    if (c.parallel == 1) {
      ASSERT_EQ(requests.size(), 1u) << c.what;
      EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(kept.size()) + "-300000") << c.what;
    }
    const std::string blob = read_file(repo_folder(id) / "blobs" / sha);
    EXPECT_EQ(FakeHub::sha256_hex(blob), sha) << c.what;
    EXPECT_EQ(read_file(*path), content) << c.what;
    EXPECT_FALSE(fs::exists(partial)) << c.what;
    expect_cache_passes_scan();
  }
}

TEST_F(Download, APartialFileAnotherProgramLeftIsResumedOrReplaced) {
  const std::string content = patterned_bytes(50000, 5);
  const std::string sha = FakeHub::sha256_hex(content);
  std::string wrong_prefix = content.substr(0, 20000);
  wrong_prefix[100] ^= 1;
  struct Case {
    const char* what;
    std::string partial;
    uint64_t first_range_start;
    bool first_try_fails;  // the partial file's bytes were wrong: caught by the digest
  };
  const Case cases[] = {
      {"leading bytes", content.substr(0, 12345), 12345, false},
      {"the whole content", content, 0, false},  // only checked and renamed
      {"longer than the file", content + "junk", 0, false},
      {"wrong leading bytes", wrong_prefix, 20000, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/partial" + std::to_string(n++);
    hub.add_repo(id, FakeRepo().add("w.bin", FakeFile::text(content, true)));
    const fs::path partial = repo_folder(id) / "blobs" / (sha + ".incomplete");
    testing::write_file(partial, c.partial);
    fs::create_directories(repo_folder(id) / "snapshots");
    hub.clear_journal();
    auto path = client().model(id).download("w.bin");
    auto requests = content_requests();
    if (c.partial.size() == content.size()) {
      EXPECT_TRUE(requests.empty()) << c.what;
    } else {
      ASSERT_FALSE(requests.empty()) << c.what;
      EXPECT_EQ(range_start(requests[0].header("range")), c.first_range_start) << c.what;
    }
    if (c.first_try_fails) {
      ASSERT_FALSE(path.ok()) << c.what;
      EXPECT_EQ(path.error().rfind("Invalid Response: the SHA-256 of the downloaded content", 0), 0u) << path.error();
      EXPECT_FALSE(fs::exists(partial)) << c.what;  // useless now: the next try starts afresh
      expect_no_file_kept(id);
      path = client().model(id).download("w.bin");
    }
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error();
    EXPECT_EQ(read_file(*path), content) << c.what;
    EXPECT_FALSE(fs::exists(partial)) << c.what;
  }
}

TEST_F(Download, AFailedRangeKeepsEveryByteThatArrivedInOrder) {
  const std::string content = patterned_bytes(300001, 19);
  const std::string sha = FakeHub::sha256_hex(content);
  struct Case {
    const char* what;
    void (*fault)(FakeFile&);
    size_t kept;  // the bytes in order before the broken range's gap
  };
  // The ranges before the broken one send half their bytes, then wait until it
  // has broken: they are still under way when it fails.
  const Case cases[] = {
      {"a range cut mid-body", [](FakeFile& f) { f.cut_at_offset = 40000; }, 40000},
      {"a range answered 500", [](FakeFile& f) { f.fail_at_offset = 40000; }, 2 * 16384},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/ranges" + std::to_string(n++);
    FakeFile broken = FakeFile::text(content, true);
    broken.hold_until_fault = true;
    c.fault(broken);
    hub.add_repo(id, FakeRepo().add("w.bin", broken));
    HubOptions o = options();
    o.transfer.parallel = 4;
    o.transfer.chunk_bytes = 16384;
    auto repo = HubClient::create(o).value().model(id);
    ASSERT_FALSE(repo.download("w.bin").ok()) << c.what;
    const fs::path partial = repo_folder(id) / "blobs" / (sha + ".incomplete");
    ASSERT_TRUE(fs::exists(partial)) << c.what;
    const std::string kept = read_file(partial);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << c.what;
    expect_no_file_kept(id);

    hub.add_repo(id, FakeRepo().add("w.bin", FakeFile::text(content, true)));
    hub.clear_journal();
    auto path = repo.download("w.bin");
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error();
    uint64_t first = UINT64_MAX;
    for (const auto& r : content_requests()) first = std::min(first, range_start(r.header("range")));
    EXPECT_EQ(first, c.kept) << c.what;
    EXPECT_EQ(read_file(*path), content) << c.what;
  }
}

TEST_F(Download, EveryFinishedBlobIsCheckedAgainstAContentHashEtag) {
  const std::string plain = "{\"hidden_size\": 64}\n";  // 20 bytes
  const std::string large = patterned_bytes(30000, 23);
  const std::string garbage = patterned_bytes(20, 29);
  struct Case {
    const char* what;
    bool lfs;
    std::optional<std::string> partial;  // left in blobs/<etag>.incomplete
    bool corrupt;                        // the hub sends one byte changed
    std::string error_start;
  };
  const std::string git_error = "Invalid Response: the git blob id of the downloaded content (";
  const std::string sha_error = "Invalid Response: the SHA-256 of the downloaded content (";
  const Case cases[] = {
      {"ordinary file, a whole partial file of garbage", false, garbage, false, git_error},
      {"ordinary file, wrong leading bytes", false, garbage.substr(0, 8), false, git_error},
      {"ordinary file, corrupted in transit", false, std::nullopt, true, git_error},
      {"large file, a whole partial file of garbage", true, patterned_bytes(30000, 31), false, sha_error},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/hash" + std::to_string(n++);
    const std::string& content = c.lfs ? large : plain;
    const std::string etag = c.lfs ? FakeHub::sha256_hex(content) : FakeHub::git_blob_id(content);
    FakeFile f = FakeFile::text(content, c.lfs);
    f.corrupt = c.corrupt;
    hub.add_repo(id, FakeRepo().add("config.json", f));
    const fs::path partial = repo_folder(id) / "blobs" / (etag + ".incomplete");
    if (c.partial) {
      testing::write_file(partial, *c.partial);
      fs::create_directories(repo_folder(id) / "snapshots");
    }
    auto path = client().model(id).download("config.json");
    ASSERT_FALSE(path.ok()) << c.what;
    EXPECT_EQ(path.error().rfind(c.error_start, 0), 0u) << c.what << ": " << path.error();
    EXPECT_NE(path.error().find("does not match the ETag (" + etag + ")"), std::string::npos) << path.error();
    EXPECT_FALSE(fs::exists(partial)) << c.what;  // the next try starts from zero
    EXPECT_FALSE(fs::exists(repo_folder(id) / "blobs" / etag)) << c.what;
    expect_no_file_kept(id);

    hub.add_repo(id, FakeRepo().add("config.json", FakeFile::text(content, c.lfs)));
    auto again = client().model(id).download("config.json");
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error();
    EXPECT_EQ(read_file(*again), content) << c.what;
  }
}

// The blocked flock requests /proc/locks lists for the file with this inode
// from this process.
bool waiting_for_lock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string pid = std::to_string(::getpid());
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, arrow, kind, mode, access, who, where;
    words >> number >> arrow >> kind >> mode >> access >> who >> where;
    if (arrow != "->" || kind != "FLOCK" || who != pid) continue;
    if (where.size() > 0 && where.substr(where.rfind(':') + 1) == std::to_string(inode)) return true;
  }
  return false;
}

TEST_F(Download, ASecondProcessHoldingTheBlobsLockMakesUsWait) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the waiting lock";
  const std::string content = patterned_bytes(30000, 11);
  const std::string sha = FakeHub::sha256_hex(content);
  hub.add_repo("o/n", FakeRepo().add("w.bin", FakeFile::text(content, true)));
  const fs::path lock_file = cache_dir() / ".locks" / "models--o--n" / (sha + ".lock");
  fs::create_directories(lock_file.parent_path());

  // The other process takes the lock as the Python library's filelock does.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    char c = 'x';
    if (::write(locked[1], &c, 1) != 1) ::_exit(2);
    if (::read(release[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);

  Result<fs::path> result = make_error("not run");
  std::thread download([&] { result = client().model("o/n").download("w.bin"); });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = waiting_for_lock(st.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting) << "the download never waited for the lock";
  // While it waits it has asked for the metadata only and written nothing.
  EXPECT_TRUE(content_requests().empty());
  EXPECT_EQ(entries_in(repo_folder("o/n") / "blobs"), 0u);

  ASSERT_EQ(::write(release[1], &c, 1), 1);
  download.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(locked[0]);
  ::close(release[1]);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(*result), content);
  EXPECT_EQ(content_requests().size(), 1u);
}

TEST_F(Download, ABlobBroughtWhileWeWaitedIsOnlyLinked) {
  const std::string content = patterned_bytes(30000, 13);
  const std::string sha = FakeHub::sha256_hex(content);
  hub.add_repo("o/n", FakeRepo().add("w.bin", FakeFile::text(content, true)));
  const fs::path lock_file = cache_dir() / ".locks" / "models--o--n" / (sha + ".lock");
  fs::create_directories(lock_file.parent_path());
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0664);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);

  Result<fs::path> result = make_error("not run");
  std::thread download([&] { result = client().model("o/n").download("w.bin"); });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = waiting_for_lock(st.st_ino);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  // The holder brings the blob, then removes the lock file as it lets go
  // (newer filelock versions do): ours must lock the file now at the path.
  testing::write_file(repo_folder("o/n") / "blobs" / sha, content);
  ::unlink(lock_file.c_str());
  ::close(fd);
  download.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(*result), content);
  EXPECT_TRUE(content_requests().empty());
  EXPECT_TRUE(fs::exists(lock_file));
}

TEST_F(Download, OurPartialFileGoesOnceAnotherProgramFinishedTheBlob) {
  const std::string content = patterned_bytes(30000, 37);
  const std::string sha = FakeHub::sha256_hex(content);
  struct Case {
    const char* what;
    bool through_get;        // the cached path of get(), else download()
    bool lock_held;          // someone holds the blob's lock meanwhile
    bool partial_stays;
  };
  const Case cases[] = {
      {"download", false, false, false},
      {"a cached get", true, false, false},
      {"a cached get while someone holds the blob's lock", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/done" + std::to_string(n++);
    FakeFile cut = FakeFile::text(content, true);
    cut.cut_after = 10000;
    hub.add_repo(id, FakeRepo().add("w.bin", cut));
    ASSERT_FALSE(client().model(id).download("w.bin").ok()) << c.what;
    const fs::path partial = repo_folder(id) / "blobs" / (sha + ".incomplete");
    ASSERT_TRUE(fs::exists(partial)) << c.what;

    // The other program brings the blob by its own means, with its link and ref.
    testing::write_file(repo_folder(id) / "blobs" / sha, content);
    fs::create_directories(repo_folder(id) / "snapshots" / commit);
    fs::create_symlink("../../blobs/" + sha, repo_folder(id) / "snapshots" / commit / "w.bin");
    testing::write_file(repo_folder(id) / "refs" / "main", commit);
    hub.add_repo(id, FakeRepo().add("w.bin", FakeFile::text(content, true)));

    int lock_fd = -1;
    if (c.lock_held) {
      lock_fd = ::open((cache_dir() / ".locks" / repo_folder_name(id) / (sha + ".lock")).c_str(), O_RDWR | O_CREAT,
                       0664);
      ASSERT_GE(lock_fd, 0);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    }
    hub.clear_journal();
    auto path = c.through_get ? client().get(id, "w.bin") : client().model(id).download("w.bin");
    if (lock_fd >= 0) ::close(lock_fd);
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error();
    EXPECT_EQ(read_file(*path), content) << c.what;
    EXPECT_TRUE(content_requests().empty()) << c.what;
    EXPECT_EQ(fs::exists(partial), c.partial_stays) << c.what;
    expect_cache_passes_scan();
  }
}

TEST_F(Download, AnotherRevisionOfACachedFileMakesNoTransfer) {
  const std::string content = patterned_bytes(40000, 17);
  const std::string sha = FakeHub::sha256_hex(content);
  FakeRepo repo;
  repo.revisions = {"main", "refs/pr/2"};
  hub.add_repo("o/n", repo.add("unet/w.bin", FakeFile::text(content, true)));
  ASSERT_TRUE(client().get("o/n", "unet/w.bin").ok());

  // A pull-request ref of the same commit.
  hub.clear_journal();
  auto pr = client().get("o/n", "unet/w.bin", "refs/pr/2");
  ASSERT_TRUE(pr.ok()) << pr.error();
  EXPECT_TRUE(content_requests().empty());
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "refs" / "pr" / "2"), commit);

  // A new commit on main that leaves the file unchanged.
  const std::string next = "89abcdef0123456789abcdef0123456789abcdef";
  FakeRepo moved;
  moved.commit = next;
  hub.add_repo("o/n", moved.add("unet/w.bin", FakeFile::text(content, true)));
  hub.clear_journal();
  auto again = client().model("o/n").download("unet/w.bin");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(content_requests().empty());
  EXPECT_EQ(*again, repo_folder("o/n") / "snapshots" / next / "unet" / "w.bin");
  EXPECT_EQ(fs::read_symlink(*again), "../../../blobs/" + sha);
  EXPECT_EQ(read_file(*again), content);
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "main"), next);
  EXPECT_EQ(entries_in(repo_folder("o/n") / "blobs"), 1u);
  expect_cache_passes_scan();
}

TEST_F(Download, ACacheAnotherProgramLaidOutIsReadOffline) {
  // As the library writes it: a ref with or without a line end, relative
  // links, a lock folder.
  const fs::path repo = repo_folder("o/n");
  testing::write_file(repo / "blobs" / "aaa", "first");
  testing::write_file(repo / "refs" / "main", commit + "\n");
  testing::write_file(cache_dir() / ".locks" / "models--o--n" / "aaa.lock", "");
  fs::create_directories(repo / "snapshots" / commit / "sub");
  fs::create_symlink("../../../blobs/aaa", repo / "snapshots" / commit / "sub" / "f.txt");
  HubOptions o = options();
  o.offline = true;
  auto offline = HubClient::create(o).value();
  auto path = offline.get("o/n", "sub/f.txt");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), "first");
  EXPECT_TRUE(hub.journal().empty());
}

}  // namespace
}  // namespace kivo::hub
