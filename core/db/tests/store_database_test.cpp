#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/db/db.h"
#include "store_test_support.h"

namespace kivo_core::db {
namespace {

using testing::file_content;
using testing::file_exists;
using testing::file_mode;
using testing::TempDir;

constexpr TableDef kItems{"items", "Bincode<test::Item>"};
constexpr TableDef kItemsOtherType{"items", "Bincode<test::Other>"};

TEST(AppDir, JoinsTheHomeFolderWithKivo) {
  struct Case {
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/KIVO/"},
      {"/home/ann/", "/home/ann/KIVO/"},
      {"/Users/Ann Lee", "/Users/Ann Lee/KIVO/"},
      {"/home/J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC", "/home/J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC/KIVO/"},
      {"/", "/KIVO/"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_dir_for(std::string(c.home)), c.want);
}

TEST(AppDir, FollowsHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/some where", 1);
  EXPECT_EQ(app_dir(), "/tmp/some where/KIVO/");
  ::unsetenv("HOME");
  // Without $HOME the password database still names a home folder.
  EXPECT_TRUE(home_folder().has_value());
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(AppDirDeathTest, NoHomeEndsTheProcess) {
  EXPECT_EXIT(app_dir_for(std::nullopt), ::testing::ExitedWithCode(101),
              "^Could not retrieve user directories\\.\n$");
  EXPECT_EXIT(app_dir_for(std::string()), ::testing::ExitedWithCode(101),
              "Could not retrieve user directories\\.");
}

class DatabaseTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("test.db"); }
  TempDir dir_;
};

TEST_F(DatabaseTest, ReadTransactionSeesNoTableUntilAWriteCreatesIt) {
  DbHandle db = Database::open(path());
  auto missing = db->read([](Transaction& txn) { return txn.open_table(kItems); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such table: items");

  db->write([](Transaction& txn) { (void)txn.open_table(kItems); });
  auto found = db->read([](Transaction& txn) {
    auto t = txn.open_table(kItems);
    EXPECT_TRUE(t.ok());
    return t->get("nothing");
  });
  EXPECT_FALSE(found.has_value());
}

TEST_F(DatabaseTest, StoresValuesByKeyAndReplacesThem) {
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) {
    auto t = txn.open_table(kItems);
    t->insert("k", std::string("v1\0x", 4));
    t->insert("k", std::string("v2\0y", 4));
    t->insert("empty", "");
  });
  db->read([](Transaction& txn) {
    auto t = txn.open_table(kItems);
    EXPECT_EQ(t->get("k"), std::string("v2\0y", 4));
    EXPECT_EQ(t->get("empty"), std::string());
  });
  const bool removed = db->write([](Transaction& txn) { return txn.open_table(kItems)->remove("k"); });
  const bool removed_again =
      db->write([](Transaction& txn) { return txn.open_table(kItems)->remove("k"); });
  EXPECT_TRUE(removed);
  EXPECT_FALSE(removed_again);
}

TEST_F(DatabaseTest, RowsComeInByteOrderOfTheirKeys) {
  DbHandle db = Database::open(path());
  const std::vector<std::string> keys = {"b", "a", "B", "\xC3\xA9", "aa", "10", "9", "", "a\x7F"};
  db->write([&](Transaction& txn) {
    auto t = txn.open_table(kItems);
    for (const auto& k : keys) t->insert(k, "v" + k);
  });
  std::vector<std::string> seen;
  db->read([&](Transaction& txn) {
    auto status = txn.open_table(kItems)->for_each([&](std::string_view k, std::string_view v) {
      EXPECT_EQ(v, "v" + std::string(k));
      seen.emplace_back(k);
      return true;
    });
    EXPECT_TRUE(status.ok());
  });
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());  // std::string compares bytes as unsigned char
  EXPECT_EQ(seen, want);
}

TEST_F(DatabaseTest, ValueTypeIsRecordedAndChecked) {
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) { (void)txn.open_table(kItems); });
  auto other = db->read([](Transaction& txn) { return txn.open_table(kItemsOtherType); });
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("Bincode<test::Item>"), std::string::npos) << other.error();
}

TEST_F(DatabaseTest, AFailedWriteLeavesNothingBehind) {
  DbHandle db = Database::open(path());
  EXPECT_THROW(db->write([](Transaction& txn) {
    txn.open_table(kItems)->insert("k", "v");
    throw std::runtime_error("abandoned");
  }),
               std::runtime_error);
  auto table = db->read([](Transaction& txn) { return txn.open_table(kItems); });
  EXPECT_FALSE(table.ok()) << "the table created in the abandoned transaction must not exist";
  db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k2", "v2"); });
  auto got = db->read([](Transaction& txn) { return txn.open_table(kItems)->get("k2"); });
  EXPECT_EQ(got, std::string("v2"));
}

TEST_F(DatabaseTest, CommittedWritesSurviveClosing) {
  {
    DbHandle db = Database::open(path(), std::chrono::seconds(2));
    db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "kept"); });
  }
  DbHandle db = Database::open(path());
  auto got = db->read([](Transaction& txn) { return txn.open_table(kItems)->get("k"); });
  EXPECT_EQ(got, std::string("kept"));
}

TEST_F(DatabaseTest, FilesAreOwnerOnlyWhateverTheUmask) {
  const mode_t old_mask = ::umask(0);
  {
    DbHandle db = Database::open(path(), std::chrono::seconds(2));
    db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "v"); });
    for (const std::string& f : {path(), path() + "-wal", path() + "-shm", path() + ".lock"}) {
      ASSERT_TRUE(file_exists(f)) << f;
      EXPECT_EQ(file_mode(f), 0600u) << f;
    }
  }
  ::umask(old_mask);
}

TEST_F(DatabaseTest, AnExistingWideOpenFileIsTightened) {
  { DbHandle db = Database::open(path()); }
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "v"); });
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(file_mode(path() + "-wal"), 0600u);
}

TEST_F(DatabaseTest, SetAsideNeverOverwritesAnEarlierCopy) {
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "first"); });
  const std::string first = db->set_aside_and_recreate();
  EXPECT_EQ(first, path() + ".invalid");
  EXPECT_FALSE(file_exists(path() + "-wal.invalid"));
  const std::string first_bytes = file_content(first);

  // The new database is empty and usable.
  auto table = db->read([](Transaction& txn) { return txn.open_table(kItems); });
  EXPECT_FALSE(table.ok());
  db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "second"); });

  const std::string second = db->set_aside_and_recreate();
  EXPECT_EQ(second, path() + ".invalid.1");
  EXPECT_EQ(file_content(first), first_bytes);
  EXPECT_EQ(file_mode(second), 0600u);

  // Both copies open as databases and hold what was written before each.
  db.reset();
  for (const auto& [copy, want] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    DbHandle old = Database::open(copy);
    auto got = old->read([](Transaction& txn) { return txn.open_table(kItems)->get("k"); });
    EXPECT_EQ(got, std::string(want)) << copy;
  }
}

TEST_F(DatabaseTest, SetAsideRemovesTheOldLog) {
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "v"); });
  ASSERT_TRUE(file_exists(path() + "-wal"));
  db->set_aside_and_recreate();
  // The old log would otherwise be replayed into the new file.
  db.reset();
  DbHandle again = Database::open(path());
  auto table = again->read([](Transaction& txn) { return txn.open_table(kItems); });
  EXPECT_FALSE(table.ok());
}

using DatabaseDeathTest = DatabaseTest;

TEST_F(DatabaseDeathTest, ASecondProcessCannotOpenTheFile) {
  DbHandle db = Database::open(path());
  // The death test runs the statement in a forked child process.
  EXPECT_EXIT(Database::open(path()), ::testing::ExitedWithCode(101),
              "in use by another process");
  db.reset();
  DbHandle reopened = Database::open(path());
  EXPECT_TRUE(reopened != nullptr);
}

// A child forked while the file was open keeps a copy of its lock until it
// ends: here until the pipe `release` is closed, as a program being started
// keeps it until its exec.
pid_t child_holding_copies(const int (&release)[2]) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(release[1]);
    char byte;
    while (::read(release[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  return pid;
}

TEST_F(DatabaseDeathTest, AnOpenWaitsForTheLockOnlyAsLongAsItWasToldTo) {
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  DbHandle db = Database::open(path());
  const pid_t child = child_holding_copies(release);
  ASSERT_GT(child, 0);
  ::close(release[0]);
  db.reset();
  // Closed here, still held through the child's copy.
  EXPECT_EXIT(Database::open(path()), ::testing::ExitedWithCode(101), "in use by another process");
  EXPECT_EXIT(Database::open(path(), std::chrono::milliseconds(100)), ::testing::ExitedWithCode(101),
              "in use by another process");
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    ::close(release[1]);
  });
  DbHandle reopened = Database::open(path(), std::chrono::seconds(60));
  EXPECT_TRUE(released) << "opened while the child still held the lock";
  EXPECT_TRUE(reopened != nullptr);
  releaser.join();
  ::waitpid(child, nullptr, 0);
}

TEST_F(DatabaseTest, ProgramsStartedMeanwhileNeverKeepAnOpenWithAWaitOut) {
  // Another thread starts programs all along, as KIVO does while its stores
  // open: each child holds copies of every descriptor for a moment.
  std::atomic<bool> stop{false};
  std::thread starter([&stop] {
    while (!stop) {
      int release[2];
      if (::pipe(release) != 0) continue;
      const pid_t child = child_holding_copies(release);
      ::close(release[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(release[1]);
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  });
  int reopened = 0;
  for (; reopened < 50; ++reopened) {
    DbHandle db = Database::open(path(), std::chrono::seconds(2));
    db->write([](Transaction& txn) { (void)txn.open_table(kItems); });
  }
  stop = true;
  starter.join();
  EXPECT_EQ(reopened, 50);
}

TEST_F(DatabaseDeathTest, AFileThatIsNoDatabaseIsRefused) {
  {
    std::FILE* f = std::fopen(path().c_str(), "wb");
    std::fputs("this is certainly not an SQLite database file, it is plain text......", f);
    std::fclose(f);
  }
  EXPECT_EXIT(Database::open(path()), ::testing::ExitedWithCode(101),
              "cannot open database .*test\\.db: file is not a database");
}

TEST_F(DatabaseDeathTest, AMissingFolderIsFatal) {
  EXPECT_EXIT(Database::open(dir_.file("no-such-folder/x.db")), ::testing::ExitedWithCode(101),
              "cannot open database .*no-such-folder/x\\.db: No such file or directory");
}

TEST_F(DatabaseDeathTest, ALinkAtTheDatabaseFileIsRefusedAndItsTargetLeftAlone) {
  const std::string canary = dir_.file("canary");
  {
    std::FILE* f = std::fopen(canary.c_str(), "wb");
    std::fputs("canary", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(canary.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(canary.c_str(), path().c_str()), 0);
  EXPECT_EXIT(Database::open(path()), ::testing::ExitedWithCode(101), "cannot open database .*test\\.db");
  EXPECT_EQ(file_content(canary), "canary");
  EXPECT_EQ(file_mode(canary) & 0777, 0644u);
}

TEST_F(DatabaseTest, AFolderReachedThroughALinkStillOpens) {
  ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("home").c_str()), 0);
  {
    DbHandle db = Database::open(dir_.file("home/test.db"));
    db->write([](Transaction& txn) { txn.open_table(kItems)->insert("k", "v"); });
  }
  EXPECT_TRUE(file_exists(dir_.file("real/test.db")));
  DbHandle again = Database::open(dir_.file("home/test.db"));
  auto got = again->read([](Transaction& txn) { return txn.open_table(kItems)->get("k"); });
  EXPECT_EQ(got, std::string("v"));
}

TEST_F(DatabaseDeathTest, AnotherValueTypeInAWriteIsFatal) {
  DbHandle db = Database::open(path());
  db->write([](Transaction& txn) { (void)txn.open_table(kItems); });
  EXPECT_EXIT(db->write([](Transaction& txn) { (void)txn.open_table(kItemsOtherType); }),
              ::testing::ExitedWithCode(101), "holds values of type Bincode<test::Item>");
}

}  // namespace
}  // namespace kivo_core::db
