// The render record in MP4 files: the top-level box list before and after a
// rewrite, and reading the record back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/files/files.h"
#include "core/files/tests/file_fixtures.h"

namespace kivo_core::files {
namespace {

using namespace testing;
using namespace mp4_boxes;

const std::string kFtyp = box("ftyp", std::string("isom\0\0\x02\0isomiso2mp41", 20));
const std::string kMoov = box("moov", box("mvhd", std::string(100, '\x01')));
const std::string kMdat = box("mdat", std::string(333, '\x7f'));

std::vector<std::string> types_of(const std::string& mp4) {
  std::vector<std::string> types;
  for (const auto& b : list_boxes(mp4)) types.push_back(b.type);
  return types;
}

class Mp4Metadata : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes, std::string_view name = "clip.mp4") {
    const std::string path = dir_.file(name);
    write_bytes(path, bytes);
    return path;
  }
  // The rewritten bytes; the record box found in them is the one written.
  std::string rewrite(const std::string& bytes, std::string_view json) {
    const std::string path = write(bytes);
    auto ok = replace_metadata_box(path, json);
    EXPECT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"clip.mp4"});
    auto text = read_metadata_box(path);
    EXPECT_TRUE(text.ok()) << text.error();
    if (text.ok()) {
      EXPECT_EQ(*text, std::optional<std::string>(json));
    }
    return read_bytes(path);
  }
  // A rewrite that must fail and leave the same file (same inode) as it was.
  std::string refused_rewrite(const std::string& bytes, std::string_view json) {
    const std::string path = write(bytes);
    struct stat before;
    EXPECT_EQ(::stat(path.c_str(), &before), 0);
    auto ok = replace_metadata_box(path, json);
    EXPECT_FALSE(ok.ok());
    struct stat after;
    EXPECT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"clip.mp4"});
    return ok.ok() ? std::string() : ok.error();
  }
  ScratchDir dir_;
};

TEST_F(Mp4Metadata, AppendsTheBoxAfterThePlainBoxes) {
  const std::string out = rewrite(kFtyp + kMoov + kMdat, "{\"a\":1}");
  EXPECT_EQ(out, kFtyp + kMoov + kMdat + box("JSNX", "{\"a\":1}"));
}

TEST_F(Mp4Metadata, OldBoxInTheMiddleBecomesPaddingSoMediaDataStaysPut) {
  const std::string old = box("JSNX", "{\"old\":true}");
  const std::string out = rewrite(kFtyp + kMoov + old + kMdat, "{\"new\":1}");
  EXPECT_EQ(types_of(out), (std::vector<std::string>{"ftyp", "moov", "free", "mdat", "JSNX"}));
  const std::string padding = box("free", std::string(old.size() - 8, '\0'));
  EXPECT_EQ(out, kFtyp + kMoov + padding + kMdat + box("JSNX", "{\"new\":1}"));
  auto text = read_metadata_box(dir_.file("clip.mp4"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("{\"new\":1}"));
}

TEST_F(Mp4Metadata, OldBoxesAtTheEndAreDropped) {
  const std::string body = kFtyp + kMoov + kMdat;
  EXPECT_EQ(rewrite(body + box("JSNX", "{\"old\":1}"), "{}"), body + box("JSNX", "{}"));
  EXPECT_EQ(rewrite(body + box("JSNX", "1") + box("JSNX", "2"), "{}"), body + box("JSNX", "{}"));
  // A metadata box with other boxes after it is kept as padding; the trailing one goes.
  const std::string mixed = kFtyp + box("JSNX", "1") + kMdat + box("JSNX", "2");
  EXPECT_EQ(rewrite(mixed, "{}"), kFtyp + box("free", std::string(1, '\0')) + kMdat + box("JSNX", "{}"));
}

TEST_F(Mp4Metadata, RewritingTwiceLeavesOneMetadataBox) {
  const std::string path = write(kFtyp + kMoov + kMdat);
  ASSERT_TRUE(replace_metadata_box(path, "{\"n\":1}").ok());
  ASSERT_TRUE(replace_metadata_box(path, "{\"n\":2}").ok());
  EXPECT_EQ(read_bytes(path), kFtyp + kMoov + kMdat + box("JSNX", "{\"n\":2}"));
}

TEST_F(Mp4Metadata, KeepsA64BitMediaBoxAndFindsTheRecordAfterIt) {
  const std::string mdat64 = box64("mdat", std::string(500, '\x33'));
  const std::string old64 = box64("JSNX", "old");
  const std::string out = rewrite(kFtyp + old64 + kMoov + mdat64, "{\"x\":2}");
  std::string padding = old64;
  padding.replace(4, 4, "free");
  std::fill(padding.begin() + 16, padding.end(), '\0');
  EXPECT_EQ(out, kFtyp + padding + kMoov + mdat64 + box("JSNX", "{\"x\":2}"));
  auto text = read_metadata_box(dir_.file("clip.mp4"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("{\"x\":2}"));
}

TEST_F(Mp4Metadata, WritesTheRealSizeOfAMediaBoxThatRunsToTheEnd) {
  const std::string open_mdat = box("mdat", std::string(100, '\x44'), 0);
  const std::string out = rewrite(kFtyp + kMoov + open_mdat, "{\"y\":3}");
  EXPECT_EQ(out, kFtyp + kMoov + box("mdat", std::string(100, '\x44')) + box("JSNX", "{\"y\":3}"));
  auto text = read_metadata_box(dir_.file("clip.mp4"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("{\"y\":3}"));
}

TEST_F(Mp4Metadata, AMetadataBoxThatRunsToTheEndIsReadAndReplaced) {
  const std::string path = write(kFtyp + kMdat + box("JSNX", "{\"z\":1}", 0));
  auto text = read_metadata_box(path);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("{\"z\":1}"));
  ASSERT_TRUE(replace_metadata_box(path, "{}").ok());
  EXPECT_EQ(read_bytes(path), kFtyp + kMdat + box("JSNX", "{}"));
}

TEST_F(Mp4Metadata, OpenMediaBoxTooLargeForA32BitSizeFailsAndLeavesTheFile) {
  const std::string path = dir_.file("clip.mp4");
  const std::string head = kFtyp + box("mdat", "", 0);
  write_bytes(path, head);
  const off_t total = off_t{5} << 30;  // sparse: no disk space is used
  ASSERT_EQ(::truncate(path.c_str(), total), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto ok = replace_metadata_box(path, "{}");
  EXPECT_FALSE(ok.ok());
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, total);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::string start(head.size(), '\0');
  ASSERT_EQ(::pread(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  ::close(fd);
  EXPECT_EQ(start, head);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"clip.mp4"});
}

// Reading stops where the box list is damaged, so a record box written after
// the damage could never be read back: the rewrite is refused, and the
// damaged bytes (maybe media data) are neither dropped nor moved.
TEST_F(Mp4Metadata, DamagedBoxListsAreRefusedAndLeftAsTheyWere) {
  struct Case {
    std::string name;
    std::string input;
    std::string damage;
  };
  const std::string cut_mdat = box("mdat", std::string(50, '\x55'), 8 + 400);  // runs past the end
  const std::string tiny = box("bad!", "", 3);                                 // size below 8
  const std::string bad64 = std::string("\0\0\0\x01mdat\0\0\0\0\0\0\0\x05", 16);  // 64-bit size below 16
  const std::string open64 = std::string("\0\0\0\x01mdat\0\0\0\0\0\0\0\0", 16) + "media";  // 64-bit size 0
  const std::string old = box("JSNX", "old");
  const std::string ftyp_moov = kFtyp + kMoov;
  const std::vector<Case> cases = {
      {"box_runs_past_end", ftyp_moov + cut_mdat,
       "damaged at byte " + std::to_string(ftyp_moov.size()) + " (a box runs past the end of the file)"},
      {"size_below_header", kFtyp + tiny + kMdat, "(a box is smaller than its header)"},
      {"large_size_below_header", kFtyp + bad64 + kMdat, "(a box is smaller than its header)"},
      {"large_size_header_cut", kFtyp + std::string("\0\0\0\x01mdat\0\0", 10),
       "(the file ends inside a box header)"},
      {"large_size_zero", kFtyp + open64, "(a box has a 64-bit size of 0)"},
      {"old_record_before_damage", kFtyp + old + cut_mdat, "(a box runs past the end of the file)"},
      {"damage_after_old_record", kFtyp + kMdat + old + tiny, "(a box is smaller than its header)"},
      {"cut_record_box", kFtyp + kMdat + box("JSNX", "{\"a\":", 100), "(a box runs past the end of the file)"},
  };
  for (const auto& c : cases) {
    const std::string error = refused_rewrite(c.input, "{}");
    EXPECT_NE(error.find(c.damage), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("the file is unchanged"), std::string::npos) << c.name << ": " << error;
  }
  const std::string path = write(kFtyp + kMoov + cut_mdat);
  EXPECT_FALSE(mp4_save_metadata(path, sample_record()).ok());
  EXPECT_EQ(read_bytes(path), kFtyp + kMoov + cut_mdat);
}

// Fewer than 8 bytes after the last whole box are not a box: they are left
// out, and the record box takes their place.
TEST_F(Mp4Metadata, ShortTailsAreLeftOut) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected_before_new_box;
  };
  const std::string old = box("JSNX", "old");
  const std::vector<Case> cases = {
      {"short_tail", kFtyp + kMdat + "abc", kFtyp + kMdat},
      {"short_tail_after_old_record", kFtyp + kMdat + old + "abcdefg", kFtyp + kMdat},
      {"empty_file", "", ""},
      {"tiny_file", "1234567", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite(c.input, "{}"), c.expected_before_new_box + box("JSNX", "{}")) << c.name;
  }
}

// The reader refuses a record box above its limit, so none is written.
TEST_F(Mp4Metadata, RefusesToWriteARecordAboveTheSizeLimit) {
  const std::string json(kMaxMetadataBytes + 1, ' ');
  const std::string error = refused_rewrite(kFtyp + kMdat, json);
  EXPECT_NE(error.find("more than the " + std::to_string(kMaxMetadataBytes)), std::string::npos) << error;
}

TEST_F(Mp4Metadata, ReadingStopsWhereTheBoxListEnds) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"no_record", kFtyp + kMoov + kMdat, true, std::nullopt},
      {"first_of_two", kFtyp + box("JSNX", "one") + box("JSNX", "two"), true, std::string("one")},
      {"empty_payload", kFtyp + box("JSNX", ""), true, std::string("")},
      {"after_damage", kFtyp + box("bad!", "", 4) + box("JSNX", "x"), true, std::nullopt},
      {"after_open_box", kFtyp + box("mdat", "", 0) + box("JSNX", "x"), true, std::nullopt},
      {"record_cut_short", kFtyp + box("JSNX", "{}", 100), false, std::nullopt},
      {"short_tail_only", "JSNX", true, std::nullopt},
      {"empty_file", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = read_metadata_box(write(c.bytes));
    ASSERT_EQ(text.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*text, c.text) << c.name;
    }
  }
}

TEST_F(Mp4Metadata, RefusesARecordBoxAboveTheSizeLimit) {
  const std::string path = dir_.file("clip.mp4");
  const uint64_t payload = kMaxMetadataBytes + 1;
  write_bytes(path, kFtyp + box("JSNX", "", static_cast<uint32_t>(8 + payload)));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kFtyp.size() + 8 + payload)), 0);
  auto text = read_metadata_box(path);
  EXPECT_FALSE(text.ok());
}

TEST_F(Mp4Metadata, RoundTripsTheRecord) {
  const auto record = sample_record();
  const std::string path = write(kFtyp + kMoov + box("JSNX", "{\"img2imgstrength\":0}") + kMdat);
  ASSERT_TRUE(mp4_save_metadata(path, record).ok());
  auto loaded = mp4_load_metadata(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE((*loaded)->same_as(record)) << (*loaded)->to_json_text();
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.substr(bytes.size() - record.to_json_text().size()), record.to_json_text());
}

TEST_F(Mp4Metadata, RecordReadingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not_utf8", "{\"img2imgstrength\":0.5,\"pos\":\"\xFF\"}"},
      {"not_json", "<xml/>"},
      {"no_strength", "{\"status\":\"QUEUED\"}"},
  };
  for (const auto& [name, payload] : cases) {
    auto loaded = mp4_load_metadata(write(kFtyp + box("JSNX", payload)));
    EXPECT_FALSE(loaded.ok()) << name;
  }
  auto missing = mp4_load_metadata(dir_.file("missing.mp4"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST_F(Mp4Metadata, OtherExtensionsAreLeftAloneAndModeIsKept) {
  const std::string original = kFtyp + kMdat;
  for (std::string name : {"clip.MP4", "clip.mov", "clip"}) {
    const std::string path = write(original, name);
    EXPECT_TRUE(mp4_save_metadata(path, sample_record()).ok()) << name;
    EXPECT_EQ(read_bytes(path), original) << name;
  }
  const std::string path = write(original, "kept.mp4");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(mp4_save_metadata(path, sample_record()).ok());
  EXPECT_EQ(file_mode(path), 0604u);
}

TEST_F(Mp4Metadata, PrintsTheSaveLine) {
  const std::string path = write(kFtyp + kMdat);
  const auto record = sample_record();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mp4_save_metadata(path, record).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "save mp4 metadata " + path + " " + record.debug_string() + "\n");
}

}  // namespace
}  // namespace kivo_core::files
