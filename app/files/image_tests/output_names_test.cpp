// The image tools' output names on each file system pictures are kept on,
// ramfs (no user attributes) among them: an output replaces only what KIVO
// wrote there from the same source (never another source's result, its
// source gone or not, nor a file put at the name since); many sources of one
// stem never run out of names; threads and processes racing on one folder
// never share a name between sources; records are read with bounds.
#include "app/files/output_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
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

// Writes `source`'s output of `base` (the source's path and `mark`) as the
// tools do; "" when refused.
std::string put(int folder, const std::string& source, const std::string& mark = "",
                const std::string& base = "photo-invert") {
  auto name = put_output(folder, base, source, [&](int fd) { return kivo_core::files::write_all(fd, source + mark); });
  return name ? *name : "";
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

  std::string write_output(const std::string& source, const std::string& mark = "",
                           const std::string& base = "photo-invert") {
    const std::string name = put(folder_.get(), source, mark, base);
    EXPECT_FALSE(name.empty()) << source << " was refused a name";
    return name;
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

  // `bytes` as the record of `name`: its attribute where those are kept,
  // else the folder's record.
  // else the folder's record. False when the attribute is refused (too long).
  bool plant_record(const std::string& name, const std::string& bytes) {
    if (attributes_) return ::setxattr((outputs_ / name).c_str(), "user.kivo.source", bytes.data(), bytes.size(), 0) == 0;
    fs::create_directories(outputs_ / kOutputSourcesFolder);
    std::ofstream(outputs_ / kOutputSourcesFolder / name, std::ios::binary) << bytes;
    return true;
  }

  kivo_test::TempFolder home_;
  fs::path outputs_ = home_.path() / "temp";
  testing::MountedFolder mounted_{GetParam(), outputs_};
  UniqueFd folder_;
  bool attributes_ = false;
};

// What happened at the first output's name (or to its source) since KIVO
// wrote it decides whether the next output takes the name: only KIVO's own
// output of the same source, still as written, is replaced.
TEST_P(OutputNames, OnlyTheSameSourcesOwnOutputIsReplaced) {
  const fs::path scratch = home_.path() / "scratch";
  fs::create_directories(scratch);
  struct Case {
    const char* what;
    bool same_source;  // the next output is the first one's source's, else another of its stem
    std::function<void(const fs::path& output, const std::string& source)> meanwhile;
    size_t answered;  // the number of the next output's name
  };
  const Case cases[] = {
      {"nothing", true, [](const fs::path&, const std::string&) {}, 1},
      {"its source deleted", false, [](const fs::path&, const std::string& source) { fs::remove(source); }, 2},
      {"its source's folder moved (a drive unplugged)", false,
       [](const fs::path&, const std::string& source) {
         const fs::path folder = fs::path(source).parent_path();
         fs::rename(folder, folder.string() + "-moved");
       },
       2},
      {"its source still there", false, [](const fs::path&, const std::string&) {}, 2},
      {"a user's file moved onto its name", true,
       [](const fs::path& output, const std::string&) {
         // Moved within the folder: a move from elsewhere may cross devices.
         std::ofstream(output.parent_path() / "mine.png") << "the user's picture";
         fs::rename(output.parent_path() / "mine.png", output);
       },
       2},
      {"edited where it is", true,
       [](const fs::path& output, const std::string&) { std::ofstream(output, std::ios::app) << " and more"; }, 2},
      {"rewritten in place to the same size, a second later", true,
       [](const fs::path& output, const std::string& source) {
         std::ofstream(output, std::ios::in | std::ios::out) << std::string(source.size(), 'x');
         struct stat info{};
         ASSERT_EQ(::stat(output.c_str(), &info), 0);
         const struct timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, output.c_str(), times, 0), 0);
       },
       2},
      {"a link to a canary", true,
       [&](const fs::path& output, const std::string&) {
         std::ofstream(scratch / "canary.txt") << "canary";
         fs::remove(output);
         fs::create_symlink(scratch / "canary.txt", output);
       },
       2},
      {"a folder in its place", true,
       [](const fs::path& output, const std::string&) {
         fs::remove(output);
         fs::create_directories(output);
       },
       2},
      {"deleted by the user", true, [](const fs::path& output, const std::string&) { fs::remove(output); }, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "case" + std::to_string(round) + "-invert";
    const std::string first_source = make_source("first-" + std::to_string(round));
    const fs::path first = outputs_ / numbered(base, 1);
    ASSERT_EQ(write_output(first_source, "", base), first.filename().string());
    c.meanwhile(first, first_source);
    const fs::file_type kind = fs::symlink_status(first).type();
    const std::string before = kind == fs::file_type::regular ? content_of(first) : "";
    const std::string next_source = c.same_source ? first_source : make_source("next-" + std::to_string(round));
    EXPECT_EQ(write_output(next_source, " next", base), numbered(base, c.answered));
    EXPECT_EQ(content_of(outputs_ / numbered(base, c.answered)), next_source + " next");
    if (c.answered != 1) {
      // What was at the first name is as it was.
      EXPECT_EQ(fs::symlink_status(first).type(), kind);
      if (kind == fs::file_type::regular) {
        EXPECT_EQ(content_of(first), before);
      }
    }
    // The same source again comes back to the name it got.
    EXPECT_EQ(write_output(next_source, " again", base), numbered(base, c.answered));
    ++round;
  }
  EXPECT_EQ(content_of(scratch / "canary.txt"), "canary");
  EXPECT_TRUE(fs::is_symlink(outputs_ / numbered("case7-invert", 1)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(outputs_ / numbered("case8-invert", 1))));
  // Where user attributes are kept, they alone hold the sources.
  EXPECT_EQ(fs::exists(outputs_ / kOutputSourcesFolder), !attributes_);
}

// Past a thousand sources of one stem (recorded by an earlier run) every
// new source still has a name of its own, and each comes back to its own;
// a source that is gone leaves its output where it is, and the next new
// source takes a name past all of them.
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
  for (const size_t i : {0, 1, 499, 999, 1000, 1049}) {
    EXPECT_EQ(write_output(sources[i], " again"), numbered("photo-invert", i + 1));
    EXPECT_EQ(content_of(outputs_ / numbered("photo-invert", i + 1)), sources[i] + " again");
  }
  fs::remove(sources[700]);
  fs::remove_all(fs::path(sources[3]).parent_path());
  EXPECT_EQ(write_output(make_source("new-1")), numbered("photo-invert", kEarlier + kNew + 1));
  EXPECT_EQ(write_output(make_source("new-2")), numbered("photo-invert", kEarlier + kNew + 2));
  EXPECT_EQ(content_of(outputs_ / numbered("photo-invert", 4)), sources[3]);
  EXPECT_EQ(content_of(outputs_ / numbered("photo-invert", 701)), sources[700]);
  EXPECT_EQ(pictures().size(), kEarlier + kNew + 2);
  expect_each_output_its_sources();
}

// Threads at once for many sources of one stem, each source also repeated:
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

// Two KIVO processes writing one folder (one NFS home on two machines),
// released together, round after round, each with sources of its own of one
// stem: no name is answered to two sources, and every output holds its own
// source's picture.
TEST_P(OutputNames, TwoProcessesNeverShareANameBetweenSources) {
  constexpr int kRounds = 60, kSourcesEach = 4;
  std::vector<std::vector<std::vector<std::string>>> sources(kRounds);  // round, process, source
  for (int r = 0; r < kRounds; ++r) {
    for (int p = 0; p < 2; ++p) {
      sources[r].emplace_back();
      for (int s = 0; s < kSourcesEach; ++s) {
        sources[r][p].push_back(make_source(std::to_string(r) + "-" + std::to_string(p) + "-" + std::to_string(s)));
      }
    }
  }
  const fs::path answers = home_.path() / "answers";
  fs::create_directories(answers);
  size_t pairs = 0;
  std::map<std::string, std::set<std::string>> sources_of_name;
  for (int r = 0; r < kRounds; ++r) {
    const std::string base = "race" + std::to_string(r) + "-invert";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t racers[2];
    std::fflush(nullptr);
    for (int p = 0; p < 2; ++p) {
      racers[p] = ::fork();
      ASSERT_GE(racers[p], 0);
      if (racers[p] == 0) {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // both start when the parent closes its end
        std::ofstream out(answers / (std::to_string(r) + "-" + std::to_string(p)));
        for (int repeat = 0; repeat < 2; ++repeat) {
          for (const std::string& source : sources[r][p]) out << source << '\t' << put(folder_.get(), source, "", base) << '\n';
        }
        out.close();
        ::_exit(out ? 0 : 3);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t racer : racers) {
      int status = 0;
      ASSERT_EQ(::waitpid(racer, &status, 0), racer);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int p = 0; p < 2; ++p) {
      std::ifstream in(answers / (std::to_string(r) + "-" + std::to_string(p)));
      std::string line;
      while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        ASSERT_NE(tab + 1, line.size()) << line.substr(0, tab) << " was refused a name";
        sources_of_name[line.substr(tab + 1)].insert(line.substr(0, tab));
        ++pairs;
      }
    }
  }
  EXPECT_EQ(pairs, size_t{kRounds * 2 * kSourcesEach * 2});
  size_t shared = 0;
  for (const auto& [name, of] : sources_of_name) {
    if (of.size() > 1) ++shared;
  }
  EXPECT_EQ(shared, 0u) << "names answered to two sources";
  EXPECT_EQ(pictures().size(), size_t{kRounds * 2 * kSourcesEach});
  expect_each_output_its_sources();
}

// Records that do not describe the very file at their name, left by an
// earlier KIVO or planted, never let a name be taken: one holding no path,
// one longer than any, one of the source alone (as an earlier KIVO kept
// where attributes were refused), one that names another file; a FIFO or a
// link as a record holds nothing up and is not followed.
TEST_P(OutputNames, RecordsThatDoNotDescribeTheFileKeepItsName) {
  const std::string source = make_source("source");
  const fs::path scratch = home_.path() / "scratch";
  fs::create_directories(scratch);
  OutputRecord elsewhere{source, true, 1, 9, 0, 0};
  std::ofstream(scratch / "record") << output_record_bytes(elsewhere);
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> plant;
    bool taken;  // the source takes the name, replacing what is there
  };
  const Case cases[] = {
      {"no path", [&](const std::string& name) { ASSERT_TRUE(plant_record(name, "photo.png")); }, false},
      // As long as any file system keeps, where it keeps it.
      {"longer than any", [&](const std::string& name) { plant_record(name, "/" + std::string(60000, 'x')); }, false},
      {"another file's",
       [&](const std::string& name) { ASSERT_TRUE(plant_record(name, output_record_bytes(elsewhere))); }, false},
      // An earlier KIVO's attribute went with its file (no user's file
      // carries one); an earlier record beside it did not.
      {"the source alone", [&](const std::string& name) { ASSERT_TRUE(plant_record(name, source)); }, attributes_},
      {"a FIFO",
       [&](const std::string& name) {
         if (attributes_) return;
         fs::create_directories(outputs_ / kOutputSourcesFolder);
         ASSERT_EQ(::mkfifo((outputs_ / kOutputSourcesFolder / name).c_str(), 0600), 0);
       },
       false},
      {"a link to a record",
       [&](const std::string& name) {
         if (attributes_) return;
         fs::create_directories(outputs_ / kOutputSourcesFolder);
         fs::create_symlink(scratch / "record", outputs_ / kOutputSourcesFolder / name);
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "case" + std::to_string(round++) + "-invert";
    const std::string name = numbered(base, 1);
    std::ofstream(outputs_ / name) << "what was there";
    c.plant(name);
    EXPECT_EQ(write_output(source, "", base), numbered(base, c.taken ? 1 : 2));
    if (!c.taken) {
      EXPECT_EQ(content_of(outputs_ / name), "what was there");
    }
  }
  EXPECT_EQ(content_of(scratch / "record"), output_record_bytes(elsewhere));
}

// A link in place of the records' folder: where an attribute keeps the
// record nothing needs it; elsewhere the output is refused before it is put
// anywhere, and nothing is written through the link. A failed write leaves
// nothing.
TEST_P(OutputNames, RefusedOutputsLeaveNothing) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, outputs_ / kOutputSourcesFolder);
  const std::string source = make_source("source");
  auto name = put_output(folder_.get(), "photo-invert", source,
                         [&](int fd) { return kivo_core::files::write_all(fd, "an output"); });
  EXPECT_EQ(name.ok(), attributes_) << (name.ok() ? "" : name.error());
  EXPECT_TRUE(testing::folder_names(elsewhere).empty());
  EXPECT_EQ(pictures(), attributes_ ? std::vector<std::string>{"photo-invert.png"} : std::vector<std::string>{});

  fs::remove(outputs_ / kOutputSourcesFolder);
  auto failed = put_output(folder_.get(), "other-invert", source,
                           [](int) -> kivo::Status { return kivo::make_error("the disk is full"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the disk is full");
  EXPECT_EQ(pictures(), attributes_ ? std::vector<std::string>{"photo-invert.png"} : std::vector<std::string>{});
  for (const std::string& left : testing::folder_names(outputs_)) {
    EXPECT_FALSE(kivo_core::files::is_atomic_temp_name(left)) << left;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OutputNames,
                         ::testing::Values(FileSystem::TestFolder, FileSystem::Tmpfs, FileSystem::Ramfs),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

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

// A record read back is the one written, for the largest numbers a file
// system gives too; anything else is none.
TEST(OutputSourceRecord, ReadsBackWhatWasWrittenAndNothingElse) {
  const std::string longest = "/" + std::string(4094, 'x');
  const OutputRecord written[] = {
      {"/home/u/photo.png", true, 12, 3456, 1700000000, 123456789},
      {"/a\nb.png", true, 0, 0, 0, 0},
      {longest, true, UINT64_MAX, UINT64_MAX, INT64_MAX, 999999999},
      {"/old.png", true, 7, 1, -1, 500000000},
  };
  for (const OutputRecord& record : written) {
    const auto read = output_record_of(output_record_bytes(record));
    ASSERT_TRUE(read.has_value()) << record.source.substr(0, 40);
    EXPECT_EQ(read->source, record.source);
    EXPECT_TRUE(read->identified);
    EXPECT_EQ(std::tie(read->inode, read->size, read->modified_seconds, read->modified_nanoseconds),
              std::tie(record.inode, record.size, record.modified_seconds, record.modified_nanoseconds));
  }
  // An earlier KIVO's record: the source alone.
  const auto earlier = output_record_of("/home/u/photo.png");
  ASSERT_TRUE(earlier.has_value());
  EXPECT_FALSE(earlier->identified);
  const std::string refused[] = {
      "kivo-output 1 2 3.000000004\nphoto.png",                    // no absolute path
      "kivo-output 1 2 3.00000004\n/a.png",                       // eight digits of nanoseconds
      "kivo-output 1 2 3.0000000040\n/a.png",                     // ten
      "kivo-output 01 2 3.000000004\n/a.png",                     // a leading zero
      "kivo-output 1 2 -0.000000004\n/a.png",                     // minus nothing
      "kivo-output 1 2 3.000000004/a.png",                        // no line's end
      "kivo-output 18446744073709551616 2 3.000000004\n/a.png",   // past 64 bits
      "kivo-output 1 2 9223372036854775808.000000004\n/a.png",    // past the seconds' range
      "kivo-output 1  2 3.000000004\n/a.png",                     // two spaces
      "kivo-output 1 2 3.000000004\n" + longest + "x",           // a path too long
      "kivo-output 1 2",                                          // cut short
      "",
  };
  for (const std::string& bytes : refused) EXPECT_FALSE(output_record_of(bytes).has_value()) << bytes.substr(0, 60);
}

}  // namespace
}  // namespace kivo_lib::files
