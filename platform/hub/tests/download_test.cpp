// Downloads into the local cache through the fake hub: the layout the other
// readers of the cache rely on, what a failed transfer leaves behind, where
// the token goes, and cached files used without the network. Sharing the
// cache with other programs (resume, locks, reuse) is in
// cache_sharing_test.cpp.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/hub/hub_cache.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/hub_request.h"
#include "platform/hub/tests/download_fixture.h"

namespace kivo::hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeFile;
using testing::FakeHub;
using testing::FakeRepo;
using testing::patterned_bytes;
using testing::read_file;
using testing::TempDir;

using testing::Download;

TEST_F(Download, LaysOutBlobSnapshotLinkAndRef) {
  const std::string content = patterned_bytes(70000);
  hub.add_repo("o/n", FakeRepo().add("unet/model.safetensors", FakeFile::text(content, true)));
  auto path = client().model("o/n").download("unet/model.safetensors");
  ASSERT_TRUE(path.ok()) << path.error();

  const std::string sha = FakeHub::sha256_hex(content);
  const fs::path folder = repo_folder("o/n");
  EXPECT_EQ(*path, folder / "snapshots" / commit / "unet" / "model.safetensors");
  EXPECT_TRUE(fs::is_symlink(*path));
  EXPECT_EQ(fs::read_symlink(*path), "../../../blobs/" + sha);
  EXPECT_EQ(read_file(folder / "blobs" / sha), content);
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(read_file(folder / "refs" / "main"), commit);  // no line end
  EXPECT_EQ(top_level(), (std::vector<std::string>{".locks", "models--o--n"}));
  EXPECT_TRUE(fs::is_regular_file(cache_dir() / ".locks" / "models--o--n" / (sha + ".lock")));
  EXPECT_EQ(entries_in(folder / "blobs"), 1u);  // no partial file left
  expect_cache_passes_scan();
}

TEST_F(Download, SmallFilesAreNamedByTheirGitBlobId) {
  hub.add_repo("o/n", FakeRepo().add("config.json", FakeFile::text("{\"a\":1}")));
  auto path = client().model("o/n").download("config.json");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(fs::read_symlink(*path), "../../blobs/" + FakeHub::git_blob_id("{\"a\":1}"));
  EXPECT_EQ(read_file(*path), "{\"a\":1}");
}

TEST_F(Download, ASecondDownloadKeepsTheCacheValid) {
  const std::string content = patterned_bytes(4096);
  hub.add_repo("o/n", FakeRepo().add("w.bin", FakeFile::text(content, true)));
  auto repo = client().model("o/n");
  auto first = repo.download("w.bin");
  ASSERT_TRUE(first.ok()) << first.error();
  auto target = fs::read_symlink(*first);
  hub.clear_journal();
  auto second = repo.download("w.bin");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::read_symlink(*second), target);
  EXPECT_EQ(read_file(*second), content);
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "main"), commit);
  EXPECT_EQ(entries_in(repo_folder("o/n") / "blobs"), 1u);
  EXPECT_TRUE(content_requests().empty());  // the blob was there: only the metadata was asked for
}

TEST_F(Download, GetUsesTheCacheWithoutTheNetwork) {
  hub.add_repo("o/n", FakeRepo().add("tokenizer.json", FakeFile::text("{}")));
  auto first = client().get("o/n", "tokenizer.json");
  ASSERT_TRUE(first.ok()) << first.error();
  hub.clear_journal();
  auto again = client().get("o/n", "tokenizer.json");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(hub.journal().empty());

  // Also with the hub out of reach.
  HubOptions o = options();
  o.endpoint = "http://127.0.0.1:1";
  auto offline_client = HubClient::create(o);
  ASSERT_TRUE(offline_client.ok());
  auto cached = offline_client->get("o/n", "tokenizer.json");
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_EQ(read_file(*cached), "{}");
}

TEST_F(Download, OfflineModeAnswersOnlyCachedFiles) {
  hub.add_repo("o/n", FakeRepo().add("a.txt", FakeFile::text("a")).add("b.txt", FakeFile::text("b")));
  ASSERT_TRUE(client().get("o/n", "a.txt").ok());
  hub.clear_journal();
  HubOptions o = options();
  o.offline = true;
  auto offline = HubClient::create(o).value();
  EXPECT_TRUE(offline.get("o/n", "a.txt").ok());
  auto missing = offline.get("o/n", "b.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("outgoing traffic is disabled"), std::string::npos) << missing.error();
  EXPECT_TRUE(hub.journal().empty());
}

TEST_F(Download, AnOfflineClientSendsNothing) {
  hub.add_repo("o/n", FakeRepo().add("a.txt", FakeFile::text("a")).add("b.txt", FakeFile::text("bbbb", true)));
  ASSERT_TRUE(client().get("o/n", "a.txt").ok());
  // What an earlier online try left of b.txt: not resumed offline.
  const fs::path partial = RepoCache(cache_dir(), "o/n").incomplete_path(FakeHub::sha256_hex("bbbb"));
  testing::write_file(partial, "bb");
  HubOptions o = options();
  o.offline = true;
  const HubClient offline = HubClient::create(o).value();
  const std::string refused = "request error: " + std::string(kOfflineRefusal);
  const std::string missing = "Cannot find \"b.txt\" of \"o/n\" in the local cache and " + std::string(kOfflineRefusal);
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the error text, empty on success
    std::string error;
  };
  auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
  const Case cases[] = {
      {"get of a cached file", [&] { return error_of(offline.get("o/n", "a.txt")); }, ""},
      {"download of a cached file", [&] { return error_of(offline.model("o/n").download("a.txt")); }, ""},
      {"get of a missing file", [&] { return error_of(offline.get("o/n", "b.txt")); }, missing},
      {"download of a missing file", [&] { return error_of(offline.model("o/n").download("b.txt")); }, missing},
      {"metadata", [&] { return error_of(offline.metadata(offline.model("o/n").url("b.txt").value())); }, refused},
      {"listing", [&] { return error_of(offline.model("o/n").info()); }, refused},
      {"model info", [&] { return error_of(offline.model("o/n").model_info()); }, refused},
  };
  for (const auto& c : cases) {
    hub.clear_journal();
    EXPECT_EQ(c.run(), c.error) << c.what;
    EXPECT_TRUE(hub.journal().empty()) << c.what;
  }
  EXPECT_EQ(read_file(partial), "bb");
}

TEST_F(Download, AFailedFirstDownloadLeavesARepositoryTheLibraryCanScan) {
  const std::string content = patterned_bytes(20000);
  struct Case {
    const char* what;
    void (*fault)(FakeFile&);
    std::string error_start;
    bool partial_kept;  // the bytes received in order stay for the next try
  };
  const Case cases[] = {
      {"cut body", [](FakeFile& f) { f.cut_after = 1000; }, "request error: ", true},
      {"corrupted content", [](FakeFile& f) { f.corrupt = true; },
       "Invalid Response: the SHA-256 of the downloaded content", false},
      {"range ignored", [](FakeFile& f) { f.ignore_range = true; }, "Invalid Response: the server answered bytes=0-",
       false},
      {"wrong content-range", [](FakeFile& f) { f.content_range = "bytes 5-10/20000"; },
       "Invalid Response: Content-Range \"bytes 5-10/20000\" does not answer bytes=0-", false},
      {"server error", [](FakeFile& f) { f.content_status = 500; },
       "request error: HTTP status server error (500 Internal Server Error) for url (", false},
  };
  std::vector<std::string> repos = {".locks"};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/n" + std::to_string(n++);
    FakeFile f = FakeFile::text(content, true);
    c.fault(f);
    hub.add_repo(id, FakeRepo().add("w.bin", f));
    auto path = client().model(id).download("w.bin");
    ASSERT_FALSE(path.ok()) << c.what;
    EXPECT_EQ(path.error().rfind(c.error_start, 0), 0u) << c.what << ": " << path.error();

    repos.push_back(repo_folder_name(id));
    EXPECT_EQ(top_level(), repos) << c.what;  // no folder of ours beside the repositories
    EXPECT_TRUE(fs::is_directory(repo_folder(id) / "blobs")) << c.what;
    EXPECT_TRUE(fs::is_directory(repo_folder(id) / "snapshots")) << c.what;
    expect_no_file_kept(id);
    const fs::path partial = repo_folder(id) / "blobs" / (FakeHub::sha256_hex(content) + ".incomplete");
    EXPECT_EQ(fs::exists(partial), c.partial_kept) << c.what;
    if (c.partial_kept) {
      const std::string kept = read_file(partial);
      EXPECT_GT(kept.size(), 0u);
      EXPECT_EQ(kept, content.substr(0, kept.size())) << c.what;
    }
  }
}

TEST_F(Download, DeclaredSizesBeyondTheLimitOrTheFreeDiskAreRefusedBeforeAnyWrite) {
  const uint64_t petabyte = uint64_t{1} << 50;
  struct Case {
    const char* what;
    uint64_t declared;  // the size the hub's answer gives (the content has 1000 bytes)
    uint64_t limit;
    std::string error_start;
  };
  const Case cases[] = {
      {"a petabyte under the default limit", petabyte, HubOptions().max_file_bytes,
       "Invalid Response: the hub declares 1125899906842624 bytes for \"w.bin\", more than the 68719476736 bytes"},
      {"a petabyte with no limit", petabyte, UINT64_MAX,
       "I/O error not enough free disk space for \"w.bin\": 1125899906842624 bytes needed, "},
      {"the true size above a small limit", 1000, 999,
       "Invalid Response: the hub declares 1000 bytes for \"w.bin\", more than the 999 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "o/huge" + std::to_string(n++);
    FakeFile f = FakeFile::text(patterned_bytes(1000));
    f.probe_content_range = "bytes 0-0/" + std::to_string(c.declared);
    hub.add_repo(id, FakeRepo().add("w.bin", f));
    HubOptions o = options();
    o.max_file_bytes = c.limit;
    hub.clear_journal();
    auto path = HubClient::create(o).value().model(id).download("w.bin");
    ASSERT_FALSE(path.ok()) << c.what;
    EXPECT_EQ(path.error().rfind(c.error_start, 0), 0u) << c.what << ": " << path.error();
    EXPECT_TRUE(content_requests().empty()) << c.what;
    EXPECT_FALSE(fs::exists(repo_folder(id))) << c.what;  // nothing created, reserved or written
  }
  // The client goes on working.
  hub.add_repo("o/fine", FakeRepo().add("w.bin", FakeFile::text("fine")));
  auto fine = client().model("o/fine").download("w.bin");
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(read_file(*fine), "fine");
}

TEST_F(Download, AServerSendingMoreThanARangeIsCutOff) {
  const std::string content = patterned_bytes(20000);
  FakeFile f = FakeFile::text(content, true);
  f.overlong = 1 << 20;
  hub.add_repo("o/n", FakeRepo().add("w.bin", f));
  auto path = client().model("o/n").download("w.bin");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Invalid Response: more bytes than asked for in bytes=0-19999");
  expect_no_file_kept("o/n");
  const fs::path partial = repo_folder("o/n") / "blobs" / (FakeHub::sha256_hex(content) + ".incomplete");
  if (fs::exists(partial)) EXPECT_EQ(read_file(partial), content.substr(0, fs::file_size(partial)));
}

TEST_F(Download, AStalledTransferEndsAtTheStallTimeout) {
  FakeFile f = FakeFile::text(patterned_bytes(1000), true);
  f.stall = true;
  hub.add_repo("o/n", FakeRepo().add("w.bin", f));
  HubOptions o = options();
  o.http.stall_seconds = 1;
  auto path = HubClient::create(o).value().model("o/n").download("w.bin");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().rfind("request error: ", 0), 0u) << path.error();
  expect_no_file_kept("o/n");
  EXPECT_EQ(entries_in(repo_folder("o/n") / "blobs"), 0u);  // nothing arrived: no partial file
}

TEST_F(Download, UnsafeNamesFromTheHubAreRefusedBeforeAnyPath) {
  FakeFile bad_etag = FakeFile::text("x");
  bad_etag.etag_header = "\"../../../escape\"";
  FakeFile bad_commit = FakeFile::text("x");
  bad_commit.commit_header = "../../x";
  hub.add_repo("o/etag", FakeRepo().add("f", bad_etag));
  hub.add_repo("o/commit", FakeRepo().add("f", bad_commit));
  auto a = client().model("o/etag").download("f");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Invalid Response: unusable ETag \"../../../escape\"");
  auto b = client().model("o/commit").download("f");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Invalid Response: unusable commit hash \"../../x\"");
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "hub" / "x"));
  EXPECT_TRUE(top_level().empty());
}

TEST_F(Download, UnsafeNamesFromTheCallerNeverReachTheHub) {
  for (const char* file : {"../../etc/passwd", "/etc/passwd", "a\\..\\b", "a/./b"}) {
    auto r = client().get("o/n", file);
    EXPECT_FALSE(r.ok()) << file;
  }
  EXPECT_FALSE(client().get("../o", "f").ok());
  EXPECT_FALSE(client().get("o/n", "f", "../main").ok());
  EXPECT_TRUE(hub.journal().empty());
}

TEST_F(Download, TheTokenNeverReachesAnotherHost) {
  FakeRepo repo;
  repo.token = "hf_secret_token";
  FakeFile big = FakeFile::text(patterned_bytes(30000), true);
  big.redirect = FakeFile::Redirect::kOtherHost;
  repo.add("model.safetensors", big);
  hub.add_repo("o/private", repo);

  auto path = client("hf_secret_token").model("o/private").download("model.safetensors");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), *big.content);
  size_t hub_requests = 0, cdn_requests = 0;
  for (const auto& e : hub.journal()) {
    if (e.server == "hub") {
      ++hub_requests;
      EXPECT_EQ(e.header("authorization"), "Bearer hf_secret_token") << e.target;
    } else {
      ++cdn_requests;
      EXPECT_FALSE(e.has_header("authorization")) << e.target;
    }
  }
  EXPECT_GE(hub_requests, 1u);
  EXPECT_GE(cdn_requests, 2u);  // the size probe and the content
}

TEST_F(Download, TheTokenFollowsRedirectsThatStayOnTheHub) {
  FakeRepo old_name;
  old_name.token = "hf_tok";
  old_name.moved_to = "o/renamed";
  hub.add_repo("o/p", old_name);
  FakeRepo repo;
  repo.token = "hf_tok";
  hub.add_repo("o/renamed", repo.add("w.bin", FakeFile::text(patterned_bytes(3000), true)));
  auto path = client("hf_tok").model("o/p").download("w.bin");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(hub.journal().size(), 3u);  // redirect, probe, content
  for (const auto& e : hub.journal()) {
    EXPECT_EQ(e.server, "hub");
    EXPECT_EQ(e.header("authorization"), "Bearer hf_tok") << e.target;
  }
}

TEST_F(Download, ErrorTextsNeverHoldTheToken) {
  FakeRepo repo;
  repo.token = "hf_right";
  hub.add_repo("o/p", repo.add("w.bin", FakeFile::text("x")));
  auto r = client("hf_wrong_secret").model("o/p").download("w.bin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("hf_wrong_secret"), std::string::npos) << r.error();
}

TEST_F(Download, ParallelRangesAssembleTheFile) {
  const std::string lfs_content = patterned_bytes(100003, 7);
  const std::string plain_content = patterned_bytes(50001, 9);
  hub.add_repo("o/n", FakeRepo()
                          .add("lfs.bin", FakeFile::text(lfs_content, true))
                          .add("plain.bin", FakeFile::text(plain_content)));
  HubOptions o = options();
  o.transfer.chunk_bytes = 4096;
  o.transfer.parallel = 4;
  auto repo = HubClient::create(o).value().model("o/n");
  auto a = repo.download("lfs.bin");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(read_file(*a), lfs_content);
  auto b = repo.download("plain.bin");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(read_file(*b), plain_content);
  size_t ranged = 0;
  for (const auto& e : hub.journal())
    if (e.header("range") != "bytes=0-0") ++ranged;
  EXPECT_EQ(ranged, (100003 + 4095) / 4096 + (50001 + 4095) / 4096);
}

TEST_F(Download, AnEmptyFileBecomesAnEmptyBlob) {
  hub.add_repo("o/n", FakeRepo().add("empty.txt", FakeFile::text("")));
  auto path = client().model("o/n").download("empty.txt");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(fs::is_symlink(*path));
  EXPECT_EQ(fs::file_size(*path), 0u);
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "main"), commit);
}

TEST_F(Download, ADanglingLinkIsReplacedAndAPresentFileKept) {
  hub.add_repo("o/n", FakeRepo().add("a.bin", FakeFile::text("aaa")).add("b.bin", FakeFile::text("bbb")));
  const fs::path snapshot = repo_folder("o/n") / "snapshots" / commit;
  fs::create_directories(snapshot);
  fs::create_symlink("../../blobs/gone", snapshot / "a.bin");
  testing::write_file(snapshot / "b.bin", "local copy");

  auto a = client().get("o/n", "a.bin");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(read_file(*a), "aaa");
  auto b = client().model("o/n").download("b.bin");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(fs::is_symlink(*b));
  EXPECT_EQ(read_file(*b), "local copy");
}

TEST_F(Download, OtherRevisionsGetTheirOwnRef) {
  FakeRepo repo;
  repo.revisions = {"main", "refs/pr/2"};
  hub.add_repo("o/n", repo.add("f.txt", FakeFile::text("pr")));
  auto path = client().model("o/n", "refs/pr/2").download("f.txt");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "refs" / "pr" / "2"), commit);
  EXPECT_EQ(hub.journal().front().target, "/o/n/resolve/refs%2Fpr%2F2/f.txt");
  EXPECT_TRUE(client().model("o/n", "refs/pr/2").cached("f.txt").has_value());
  EXPECT_FALSE(client().model("o/n").cached("f.txt").has_value());
}

// A writer killed between writing a ref and renaming it leaves its temporary
// beside the locks, never under refs/ where the library takes every file for
// a revision; the next writer removes it unless its process still runs.
TEST_F(Download, RefTemporariesStayOutOfRefsAndDeadWritersOnesAreRemoved) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path temps = cache_dir() / ".locks" / "models--o--n";
  fs::create_directories(temps);
  const fs::path dead = temps / (".ref." + std::to_string(child) + ".7.tmp");
  const fs::path live = temps / ".ref.1.7.tmp";  // init always runs
  std::ofstream(dead) << "0123";
  std::ofstream(live) << "0123";

  hub.add_repo("o/n", FakeRepo().add("f.txt", FakeFile::text("x")));
  ASSERT_TRUE(client().model("o/n").download("f.txt").ok());
  EXPECT_EQ(entries_in(repo_folder("o/n") / "refs"), 1u);
  EXPECT_EQ(read_file(repo_folder("o/n") / "refs" / "main"), commit);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  expect_cache_passes_scan();
}

TEST_F(Download, ACommitRevisionWritesNoRefAndIsFoundByItself) {
  hub.add_repo("o/n", FakeRepo().add("f.txt", FakeFile::text("c")));
  auto path = client().model("o/n", commit).download("f.txt");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_FALSE(fs::exists(repo_folder("o/n") / "refs"));
  hub.clear_journal();
  EXPECT_TRUE(client().get("o/n", "f.txt", commit).ok());
  EXPECT_TRUE(hub.journal().empty());
}

TEST_F(Download, ConcurrentDownloadsOfOneFileShareTheBlob) {
  const std::string content = patterned_bytes(200000);
  hub.add_repo("o/n", FakeRepo().add("w.bin", FakeFile::text(content, true)));
  auto repo = client().model("o/n");
  std::vector<Result<fs::path>> results(4, make_error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = repo.download("w.bin"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(r.value()), content);
  }
  EXPECT_EQ(entries_in(repo_folder("o/n") / "blobs"), 1u);
  // The blob's lock let one of them fetch it; the others found it there.
  EXPECT_EQ(content_requests().size(), 1u);
}

TEST_F(Download, BlobsGetTheUsualFilePermissions) {
  hub.add_repo("o/n", FakeRepo().add("f.txt", FakeFile::text("p")));
  mode_t old = umask(022);
  auto path = client().model("o/n").download("f.txt");
  umask(old);
  ASSERT_TRUE(path.ok()) << path.error();
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}


TEST_F(Download, FileSystemFailuresAreIoErrors) {
  hub.add_repo("o/n", FakeRepo().add("f.txt", FakeFile::text("x")));
  // A plain file where the repository folder belongs.
  testing::write_file(repo_folder("o/n"), "not a folder");
  auto path = client().model("o/n").download("f.txt");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().rfind("I/O error ", 0), 0u) << path.error();
  EXPECT_EQ(top_level(), (std::vector<std::string>{"models--o--n"}));
}

}  // namespace
}  // namespace kivo::hub
