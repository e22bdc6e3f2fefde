// The image tools' output names on each file system pictures are kept on,
// ramfs (no user attributes) among them: many sources of one stem never run
// out of names and leave no more outputs than sources; concurrent calls
// never share a name between sources; what is at a name decides whether it
// is taken; the record kept where attributes are refused is read with
// bounds.
#include "app/files/output_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/files/beneath_path.h"
#include "app/tests/temp_folder.h"
#include "core/files/atomic_file.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::FileSystem;

std::string numbered(const std::string& base, size_t number) {
  return number == 1 ? base + ".png" : base + "-" + std::to_string(number) + ".png";
}

std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class OutputNames : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (!mounted_.refusal().empty()) GTEST_SKIP() << mounted_.refusal();
    folder_ = UniqueFd(::open(outputs_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
    attributes_ = testing::keeps_user_attributes(outputs_);
    if (GetParam() == FileSystem::Ramfs) {
      ASSERT_FALSE(attributes_) << "ramfs kept a user attribute";
    }
  }

  // A source file of its own folder, named `name`.
  std::string make_source(const std::string& folder, const std::string& name = "photo.png") {
    const fs::path dir = home_.path() / "sources" / folder;
    fs::create_directories(dir);
    std::ofstream(dir / name) << "a picture";
    return (dir / name).string();
  }

  // What the tools do once the picture is made: claim a name, record the
  // source, put the output (here the source's path and `mark`) in place.
  std::string write_output(const std::string& source, const std::string& mark = "",
                           const std::string& base = "photo-invert") {
    auto name = claim_output_name(folder_.get(), base, source);
    EXPECT_TRUE(name.ok()) << name.error();
    if (!name) return "";
    auto written = kivo_core::files::write_file_atomic_at(folder_.get(), name->name(), [&](int fd) -> kivo::Status {
      if (auto ok = kivo_core::files::write_all(fd, source + mark); !ok) return ok;
      return name->record_source(folder_.get(), fd);
    });
    EXPECT_TRUE(written.ok()) << written.error();
    return name->name();
  }

  // The pictures in the folder (what a listing shows).
  std::vector<std::string> pictures() const {
    std::vector<std::string> names;
    for (const std::string& name : testing::folder_names(outputs_)) {
      if (!name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  // Each output holds its recorded source's picture.
  void expect_each_output_its_sources() {
    for (const std::string& name : pictures()) {
      const auto source = recorded_output_source(folder_.get(), name);
      ASSERT_TRUE(source.has_value()) << name;
      EXPECT_TRUE(content_of(outputs_ / name).starts_with(*source)) << name;
    }
  }

  kivo_test::TempFolder home_;
  fs::path outputs_ = home_.path() / "temp";
  testing::MountedFolder mounted_{GetParam(), outputs_};
  UniqueFd folder_;
  bool attributes_ = false;
};

// Past a thousand sources of one stem (recorded by an earlier run) every
// new source still has a name of its own; one that is gone gives its name to
// the next new source, so the folder holds no more outputs than there are
// sources.
TEST_P(OutputNames, ManySourcesOfOneStemNeverRunOutOfNames) {
  constexpr size_t kEarlier = 1000, kNew = 50;
  std::vector<std::string> sources;
  for (size_t i = 0; i < kEarlier; ++i) {
    sources.push_back(make_source(std::to_string(i)));
    testing::plant_recorded_output(outputs_, numbered("photo-invert", i + 1), sources.back(), sources.back());
  }
  for (size_t i = kEarlier; i < kEarlier + kNew; ++i) {
    sources.push_back(make_source(std::to_string(i)));
    ASSERT_EQ(write_output(sources.back()), numbered("photo-invert", i + 1));
  }
  // Each comes back to its own name, its output replaced.
  for (const size_t i : {0, 1, 499, 999, 1000, 1049}) {
    EXPECT_EQ(write_output(sources[i], " again"), numbered("photo-invert", i + 1));
    EXPECT_EQ(content_of(outputs_ / numbered("photo-invert", i + 1)), sources[i] + " again");
  }
  // Gone sources free their names, the lowest taken first.
  fs::remove(sources[700]);
  fs::remove_all(fs::path(sources[3]).parent_path());
  EXPECT_EQ(write_output(make_source("new-1")), numbered("photo-invert", 4));
  EXPECT_EQ(write_output(make_source("new-2")), numbered("photo-invert", 701));
  EXPECT_EQ(write_output(make_source("new-3")), numbered("photo-invert", kEarlier + kNew + 1));
  EXPECT_EQ(pictures().size(), kEarlier + kNew + 1);
  expect_each_output_its_sources();
  // Where attributes are kept, the record is not needed.
  EXPECT_EQ(fs::exists(outputs_ / kOutputSourcesFolder), !attributes_);
}

// Calls at once for many sources of one stem, each source also repeated:
// never one name for two sources, and a source's repeats share its name.
TEST_P(OutputNames, ConcurrentCallsNeverShareANameBetweenSources) {
  constexpr int kThreads = 8, kSourcesEach = 12, kRepeats = 3;
  std::vector<std::vector<std::string>> sources(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int s = 0; s < kSourcesEach; ++s) sources[t].push_back(make_source(std::to_string(t) + "-" + std::to_string(s)));
  }
  const std::string shared = make_source("shared");
  std::vector<std::map<std::string, std::set<std::string>>> names(kThreads);  // source -> names answered
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRepeats; ++r) {
        for (const std::string& source : sources[t]) names[t][source].insert(write_output(source));
        names[t][shared].insert(write_output(shared));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::map<std::string, std::set<std::string>> by_source;
  for (const auto& answered : names) {
    for (const auto& [source, given] : answered) by_source[source].insert(given.begin(), given.end());
  }
  std::map<std::string, std::string> source_of_name;
  for (const auto& [source, given] : by_source) {
    ASSERT_EQ(given.size(), 1u) << source << " was answered more than one name";
    const auto [at, added] = source_of_name.emplace(*given.begin(), source);
    EXPECT_TRUE(added) << *given.begin() << " answered for " << at->second << " and " << source;
  }
  EXPECT_EQ(pictures().size(), size_t{kThreads * kSourcesEach + 1});
  expect_each_output_its_sources();
}

// What is at a name decides whether a new source takes it: an earlier
// KIVO's output at the first name (no source recorded) is replaced as it
// always was; anything else that records no source (a numbered file, a
// folder, a record that holds no source path) is left alone.
TEST_P(OutputNames, WhatIsAtANameDecidesWhetherItIsTaken) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& outputs, const std::string& name)> plant;
    size_t planted_at;    // the number of the name planted
    size_t answered;      // the number the new source gets
    bool planted_kept;
  };
  auto unrecorded = [](const fs::path& outputs, const std::string& name) {
    std::ofstream(outputs / name) << "an earlier output";
  };
  auto folder = [](const fs::path& outputs, const std::string& name) { fs::create_directories(outputs / name); };
  // A source that is no path: in the attribute where it is kept, else in the record.
  auto no_path = [this](const fs::path& outputs, const std::string& name) {
    std::ofstream(outputs / name) << "an output";
    if (attributes_) {
      ASSERT_EQ(::setxattr((outputs / name).c_str(), "user.kivo.source", "photo.png", 9, 0), 0);
    } else {
      fs::create_directories(outputs / kOutputSourcesFolder);
      std::ofstream(outputs / kOutputSourcesFolder / name) << "photo.png";
    }
  };
  // A record far longer than a path, where attributes are refused.
  auto long_record = [this](const fs::path& outputs, const std::string& name) {
    std::ofstream(outputs / name) << "an output";
    if (attributes_) return;
    fs::create_directories(outputs / kOutputSourcesFolder);
    std::ofstream(outputs / kOutputSourcesFolder / name) << "/" << std::string(1 << 20, 'x');
  };
  const Case cases[] = {
      {"an earlier output at the first name", unrecorded, 1, 1, false},
      {"an unrecorded file at a numbered name", unrecorded, 2, 3, true},
      {"a folder at the first name", folder, 1, 2, true},
      {"a record that is no path", no_path, 1, 2, true},
      {"a record longer than any path", long_record, 2, 3, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "case" + std::to_string(round++) + "-invert";
    // The first name is another source's where the case plants at the second.
    if (c.planted_at == 2) write_output(make_source("first-" + base), "", base);
    c.plant(outputs_, numbered(base, c.planted_at));
    const std::string planted_content =
        fs::is_regular_file(outputs_ / numbered(base, c.planted_at)) ? content_of(outputs_ / numbered(base, c.planted_at)) : "";
    EXPECT_EQ(write_output(make_source("new-" + base), "", base), numbered(base, c.answered));
    if (c.planted_kept && fs::is_regular_file(outputs_ / numbered(base, c.planted_at))) {
      EXPECT_EQ(content_of(outputs_ / numbered(base, c.planted_at)), planted_content);
    }
  }
}

// Records left by a run where attributes were refused (an app folder
// brought over from NFS, say) keep telling the sources until an attribute
// does; a record whose output is gone is dropped; a FIFO as a record holds
// nothing up; a link in place of the record folder is never followed.
TEST_P(OutputNames, RecordsAreReadWithCareAndDroppedWithTheirOutputs) {
  const std::string first = make_source("first"), second = make_source("second");
  const fs::path records = outputs_ / kOutputSourcesFolder;
  fs::create_directories(records);
  auto plant = [&](const std::string& name, const std::string& source, bool output) {
    if (output) std::ofstream(outputs_ / name) << "an earlier output";
    std::ofstream(records / name) << source;
  };
  plant("photo-invert.png", first, true);
  plant("photo-invert-2.png", second, true);
  plant("photo-invert-3.png", make_source("third"), false);
  EXPECT_EQ(write_output(second), "photo-invert-2.png");
  EXPECT_EQ(write_output(first), "photo-invert.png");
  // The record of the gone output is dropped; the others stay where no
  // attribute took over from them.
  const std::vector<std::string> kept =
      attributes_ ? std::vector<std::string>() : std::vector<std::string>({"photo-invert-2.png", "photo-invert.png"});
  EXPECT_EQ(testing::folder_names(records), kept);
  // A FIFO where a record is read: nothing waits on it, and the name, whose
  // source it cannot tell, is not taken.
  std::ofstream(outputs_ / "photo-invert-3.png") << "an output";
  ASSERT_EQ(::mkfifo((records / "photo-invert-3.png").c_str(), 0600), 0);
  EXPECT_EQ(write_output(make_source("fourth")), "photo-invert-4.png");
  EXPECT_EQ(content_of(outputs_ / "photo-invert-3.png"), "an output");
  // A link in place of the record folder: where an attribute keeps the
  // source nothing needs it; elsewhere the output is refused, and nothing is
  // written through the link.
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(records);
  fs::create_symlink(elsewhere, records);
  auto name = claim_output_name(folder_.get(), "other-invert", make_source("fifth"));
  ASSERT_TRUE(name.ok()) << name.error();
  auto written = kivo_core::files::write_file_atomic_at(folder_.get(), name->name(), [&](int fd) {
    return name->record_source(folder_.get(), fd);
  });
  EXPECT_EQ(written.ok(), attributes_) << (written.ok() ? "" : written.error());
  EXPECT_TRUE(testing::folder_names(elsewhere).empty());
}

TEST(OutputSourceRecord, HoldsOneAbsolutePath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/u/photos/photo.jpg", "/home/u/photos/photo.jpg"},
      {"/a\nb.png", "/a\nb.png"},
      {"", std::nullopt},
      {"photo.png", std::nullopt},
      {std::string("/a\0b.png", 8), std::nullopt},
      {"/" + std::string(4094, 'x'), "/" + std::string(4094, 'x')},
      {"/" + std::string(4095, 'x'), std::nullopt},
  };
  for (const auto& [bytes, source] : cases) EXPECT_EQ(source_of_record(bytes), source) << bytes.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OutputNames,
                         ::testing::Values(FileSystem::TestFolder, FileSystem::Tmpfs, FileSystem::Ramfs),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

}  // namespace
}  // namespace kivo_lib::files
