// The job journal's file as the worker reads it back at its start: numbers
// the writer never writes, and files no journal can be, are refused (the
// worker then drops the file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/network_render/job_journal.h"

namespace kivo_lib::network_render {
namespace {

namespace fs = std::filesystem;

struct JournalFolder {
  fs::path path = fs::temp_directory_path() / ("job_journal_" + std::to_string(::getpid()));
  JournalFolder() { fs::create_directories(path); }
  ~JournalFolder() { fs::remove_all(path); }
  fs::path file() const { return path / kJournalFileName; }
};

nlohmann::ordered_json uploading() {
  return {{"network_render_id", "nr-1"}, {"phase", "uploading"}, {"output", "/o/a.png"},
          {"upload_attempts", 1},        {"final_status", ""},    {"message", ""},
          {"step", 30},                  {"source_folders", nlohmann::json::array()}};
}

TEST(JobJournal, CountsAreWholeNumbersTheWorkerCanCountOn) {
  struct Case {
    const char* key;
    nlohmann::json value;
    bool read;
  } cases[] = {
      {"upload_attempts", 0, true},
      {"upload_attempts", 2, true},
      {"upload_attempts", INT_MAX - 1, true},
      {"upload_attempts", INT_MAX, false},  // the worker adds one
      {"upload_attempts", -1, false},
      {"upload_attempts", 1.5, false},
      {"upload_attempts", 1e300, false},
      {"upload_attempts", 4294967297LL, false},
      {"step", INT64_MIN, true},
      {"step", INT64_MAX, true},
      {"step", 18446744073709551615ULL, false},
      {"step", 2.0, false},
      {"step", -1e300, false},
  };
  for (const Case& c : cases) {
    auto j = uploading();
    j[c.key] = c.value;
    const auto journal = JobJournal::from_json_text(j.dump());
    ASSERT_EQ(journal.ok(), c.read) << j.dump();
    if (c.read) {
      EXPECT_EQ(c.key == std::string("step") ? journal->step : journal->upload_attempts, c.value.get<int64_t>());
    }
  }
}

TEST(JobJournal, FilesNoJournalCanBeAreRefusedUnread) {
  JournalFolder folder;
  // Larger than a journal is.
  auto j = uploading();
  j["message"] = std::string(2 << 20, 'm');
  std::ofstream(folder.file(), std::ios::binary) << j.dump();
  const auto large = load_journal(folder.path.string());
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().find("1 MiB"), std::string::npos) << large.error();

  // A pipe at the name, with nobody writing: refused, not waited on.
  fs::remove(folder.file());
  ASSERT_EQ(::mkfifo(folder.file().c_str(), 0600), 0);
  const auto pipe = load_journal(folder.path.string());
  ASSERT_FALSE(pipe.ok());
  EXPECT_NE(pipe.error().find("not a regular file"), std::string::npos) << pipe.error();

  // No file is no journal; a journal the worker wrote loads.
  fs::remove(folder.file());
  const auto none = load_journal(folder.path.string());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto journal = JobJournal::from_json_text(uploading().dump());
  ASSERT_TRUE(journal.ok());
  ASSERT_TRUE(save_journal(folder.path.string(), *journal));
  const auto saved = load_journal(folder.path.string());
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ((*saved)->output, "/o/a.png");
  EXPECT_EQ((*saved)->upload_attempts, 1);
}

}  // namespace
}  // namespace kivo_lib::network_render
