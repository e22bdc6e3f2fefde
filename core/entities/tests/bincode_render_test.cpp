#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "bincode_allocation_probe.h"
#include "bincode_samples.h"
#include "core/entities/bincode.h"
#include "core/entities/queue.h"

namespace kivo_core::entities {
namespace {

using bincode::DecodeErrorKind;
using testing::bytes;
using testing::full_record;
using testing::hex;
using testing::zeros;

RenderModelV3 queued_record() {
  RenderModelV3 m;
  m.status = "QUEUED";
  m.img2imgstrength = 0.75;
  return m;
}

struct Failure {
  DecodeErrorKind kind;
  uint64_t value;
  std::string message;
};

Failure decode_failure(std::string_view in) {
  bincode::Reader r(in);
  auto m = RenderModelV3::read_bincode(r);
  EXPECT_FALSE(m.has_value());
  if (r.ok()) return {DecodeErrorKind::UnexpectedEnd, ~0ULL, "no failure"};
  return {r.error().kind, r.error().value, r.error().message()};
}

TEST(RenderBincode, GoldenVectorOfAQueuedRecord) {
  const std::string expected = bytes({2, 0, 0, 0}) + zeros(1) +
                               bytes({6, 0, 0, 0, 0, 0, 0, 0, 'Q', 'U', 'E', 'U', 'E', 'D'}) +
                               zeros(12) + bytes({0, 0, 0, 0, 0, 0, 0xE8, 0x3F}) + zeros(26);
  ASSERT_EQ(expected.size(), 65u);
  const std::string written = queued_record().to_bincode();
  EXPECT_EQ(hex(written), hex(expected));

  auto back = RenderModelV3::from_bincode(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->same_as(queued_record())) << back->debug_string();
}

TEST(RenderBincode, LoraVector) {
  RenderModelV3 m;
  m.loras = std::vector<LoraRepo>{{"r", {}, 1.0f}};
  const std::string lora = bytes({1,                                   // present
                                  1, 0, 0, 0, 0, 0, 0, 0,              // count
                                  1, 0, 0, 0, 0, 0, 0, 0, 'r',         // repo
                                  0, 0, 0, 0, 0, 0, 0, 0,              // files
                                  0, 0, 0x80, 0x3F});                  // strength
  // envelope, id, empty status, notes..img2img, img2imgstrength,
  // img2img_mode..pipeline_name, loras, bitdepth..frames
  const std::string expected =
      bytes({2, 0, 0, 0}) + zeros(1) + zeros(8) + zeros(12) + zeros(8) + zeros(10) + lora + zeros(15);
  EXPECT_EQ(hex(m.to_bincode()), hex(expected));
  auto back = RenderModelV3::from_bincode(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->same_as(m));
}

TEST(RenderBincode, EveryFieldRoundTripsBitForBit) {
  const RenderModelV3 m = full_record();
  const std::string written = m.to_bincode();
  EXPECT_EQ(written.substr(0, 4), bytes({2, 0, 0, 0}));
  auto back = RenderModelV3::from_bincode(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->same_as(m)) << back->debug_string();
  EXPECT_TRUE(std::isnan(*back->guidance));
  EXPECT_TRUE(std::signbit(back->img2imgstrength));
  EXPECT_EQ(back->to_bincode(), written);
}

TEST(RenderBincode, TimestampsAreStoredAsUtcTexts) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2024-05-01T12:34:56Z"},
      {789000000, "2024-05-01T12:34:56.789Z"},
      {1000, "2024-05-01T12:34:56.000001Z"},
      {123456789, "2024-05-01T12:34:56.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RenderModelV3 m;
    m.created = Timestamp{1714566896, c.nanos};
    const std::string written = m.to_bincode();
    const std::string len = bytes({static_cast<int>(std::strlen(c.text)), 0, 0, 0, 0, 0, 0, 0});
    // envelope, id, empty status and notes come first; then created.
    const size_t at = 4 + 1 + 8 + 1;
    EXPECT_EQ(hex(written.substr(at, 1 + 8 + std::strlen(c.text))), hex(bytes({1}) + len + c.text));
    auto back = RenderModelV3::from_bincode(written);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->created, m.created);
  }
}

TEST(RenderBincode, StoredTimestampWithOffsetIsReadAsUtc) {
  RenderModelV3 m;
  m.created = Timestamp{0, 0};
  std::string written = m.to_bincode();
  const std::string utc = "1970-01-01T00:00:00Z";
  const std::string offset = "1970-01-01T02:00:00+02:00";
  const size_t at = written.find(utc);
  ASSERT_NE(at, std::string::npos);
  written.replace(at - 8, 8 + utc.size(),
                  bytes({static_cast<int>(offset.size()), 0, 0, 0, 0, 0, 0, 0}) + offset);
  auto back = RenderModelV3::from_bincode(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->created, (Timestamp{0, 0}));
}

// Older layouts, written field by field the way earlier versions stored them.
std::string older_layout(uint32_t layout) {
  std::string out;
  bincode::Writer w(out);
  auto some_text = [&](const char* s) { w.u8(1); w.text(s); };
  auto some_u64 = [&](uint64_t v) { w.u8(1); w.u64(v); };
  auto some_f64 = [&](double v) { w.u8(1); w.f64(v); };
  w.u32(layout);
  some_text("old-1");                    // id
  w.text("FINISHED");                    // status
  some_text("note");                     // notes
  some_text("2023-01-02T03:04:05.5Z");   // created
  w.u8(0);                               // started
  some_text("2023-01-02T03:05:00+01:00");  // finished
  some_text("pos");                      // pos
  w.u8(0);                               // neg
  some_u64(42);                          // seed
  some_u64(512);                         // width
  some_u64(640);                         // height
  some_u64(20);                          // steps
  some_f64(7.5);                         // guidance
  some_text("in.png");                   // img2img
  w.f64(0.3);                            // img2imgstrength
  w.u8(1); w.u32(1);                     // img2img_mode: Unsampling
  w.u8(0);                               // img2img2
  some_f64(0.6);                         // img2img2strength
  w.u8(1); w.u32(2);                     // img2img2_mode: Guide
  some_text("out.png");                  // filename
  some_u64(19);                          // step
  some_text("org/old");                  // reponame
  w.u8(1); w.u8(32);                     // bitdepth
  some_f64(-0.5);                        // eta
  some_text("SDXL");                     // pipeline
  some_f64(0.1);                         // mean
  some_f64(0.9);                         // stdev
  some_f64(1.25);                        // step_blend_factor
  if (layout == 1) { w.u8(1); w.i64(-4); }  // step_blend_count (V2 only)
  some_f64(2.0);                         // time_shift
  some_u64(3);                           // implicit_steps
  some_text("DDIM");                     // scheduler
  w.u8(1); w.u32(0);                     // step_noise: Gaussian
  w.u8(1); w.u32(2);                     // start_noise: StudentT
  w.u8(1); w.i64(-6);                    // noise_divergence
  return out;
}

RenderModelV3 expected_upgrade(bool has_step_blend_count) {
  RenderModelV3 m;
  m.id = "old-1";
  m.status = "FINISHED";
  m.notes = "note";
  m.created = Timestamp{1672628645, 500000000};
  m.finished = Timestamp{1672625100, 0};
  m.pos = "pos";
  m.seed = 42;
  m.width = 512;
  m.height = 640;
  m.steps = 20;
  m.guidance = 7.5;
  m.img2img = "in.png";
  m.img2imgstrength = 0.3;
  m.img2img_mode = Img2ImgModeV1::Unsampling;
  m.img2img2strength = 0.6;
  m.img2img2_mode = Img2ImgModeV1::Guide;
  m.filename = "out.png";
  m.step = 19;
  m.reponame = "org/old";
  m.bitdepth = 32;
  m.eta = -0.5;
  m.pipeline = "SDXL";
  m.mean = 0.1;
  m.stdev = 0.9;
  m.step_blend_factor = 1.25;
  if (has_step_blend_count) m.step_blend_count = -4;
  m.time_shift = 2.0;
  m.implicit_steps = 3;
  m.scheduler = "DDIM";
  m.step_noise = NoiseTypeV1::Gaussian;
  m.start_noise = NoiseTypeV1::StudentT;
  m.noise_divergence = -6;
  return m;
}

TEST(RenderBincode, OlderLayoutsUpgradeWithNewFieldsAbsent) {
  struct Case {
    const char* name;
    uint32_t layout;
    bool has_step_blend_count;
  };
  for (const Case& c : {Case{"V1", 0, false}, Case{"V2", 1, true}}) {
    SCOPED_TRACE(c.name);
    const std::string stored = older_layout(c.layout);
    auto back = RenderModelV3::from_bincode(stored);
    ASSERT_TRUE(back.ok()) << back.error();
    const RenderModelV3 want = expected_upgrade(c.has_step_blend_count);
    EXPECT_TRUE(back->same_as(want)) << back->debug_string() << "\n" << want.debug_string();
    EXPECT_FALSE(back->repofiles || back->pipeline_repo || back->pipeline_name || back->loras ||
                 back->json_data || back->frames);
    // Writing it again gives the newest layout, which reads back the same.
    const std::string rewritten = back->to_bincode();
    EXPECT_EQ(rewritten.substr(0, 4), bytes({2, 0, 0, 0}));
    auto again = RenderModelV3::from_bincode(rewritten);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->same_as(want));
  }
}

TEST(RenderBincode, OlderLayoutKeepsAbsentValuesAbsent) {
  // V1 with every optional field absent: only status and strength survive.
  std::string stored = bytes({0, 0, 0, 0}) + zeros(1) + bytes({1, 0, 0, 0, 0, 0, 0, 0, 'E'}) +
                       zeros(12) + bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}) + zeros(7) + zeros(12);
  auto back = RenderModelV3::from_bincode(stored);
  ASSERT_TRUE(back.ok()) << back.error();
  RenderModelV3 want;
  want.status = "E";
  want.img2imgstrength = 1.0;
  EXPECT_TRUE(back->same_as(want)) << back->debug_string();
  // One byte fewer is a truncated V1 value.
  stored.pop_back();
  EXPECT_EQ(decode_failure(stored).kind, DecodeErrorKind::UnexpectedEnd);
}

TEST(RenderBincode, ExtraBytesAfterTheRecordAreIgnored) {
  const std::string stored = queued_record().to_bincode() + "trailing garbage";
  auto back = RenderModelV3::from_bincode(stored);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->same_as(queued_record()));
}

TEST(RenderBincode, MalformedValuesFailWithTheirKind) {
  const std::string golden = queued_record().to_bincode();
  auto with = [&](size_t at, std::string replacement, size_t len) {
    std::string s = golden;
    s.replace(at, len, replacement);
    return s;
  };
  // Offsets in the golden value.
  const size_t kNotes = 4 + 1 + 14;
  const size_t kImg2ImgMode = kNotes + 12 + 8;
  const size_t kStepNoise = kImg2ImgMode + 21;
  struct Case {
    const char* name;
    std::string input;
    DecodeErrorKind kind;
    uint64_t value;
    const char* message;  // checked when set
  };
  const Case cases[] = {
      {"envelope 3", with(0, bytes({3, 0, 0, 0}), 4), DecodeErrorKind::BadVariantIndex, 3,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"envelope 7", bytes({7, 0, 0, 0}), DecodeErrorKind::BadVariantIndex, 7,
       "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {"three bytes", bytes({2, 0, 0}), DecodeErrorKind::UnexpectedEnd, 1, nullptr},
      {"empty", "", DecodeErrorKind::UnexpectedEnd, 4, nullptr},
      {"tag 2 before notes", with(kNotes, bytes({2}), 1), DecodeErrorKind::BadOptionTag, 2, nullptr},
      {"img2img_mode 3", with(kImg2ImgMode, bytes({1, 3, 0, 0, 0}), 1),
       DecodeErrorKind::BadVariantIndex, 3,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"step_noise 3", with(kStepNoise, bytes({1, 3, 0, 0, 0}), 1), DecodeErrorKind::BadVariantIndex,
       3, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"status not UTF-8", with(4 + 1 + 8, "QU\xFF\x45UED", 6), DecodeErrorKind::BadUtf8, 0,
       nullptr},
      {"status length 2^63", with(4 + 1, bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), 8),
       DecodeErrorKind::UnexpectedEnd, 0, nullptr},
      {"id present but cut", bytes({2, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 'a'}),
       DecodeErrorKind::UnexpectedEnd, 4, nullptr},
      {"bad timestamp", with(kNotes + 1, bytes({1, 3, 0, 0, 0, 0, 0, 0, 0, 'n', 'o', 'w'}), 1),
       DecodeErrorKind::BadTimestamp, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure f = decode_failure(c.input);
    EXPECT_EQ(f.kind, c.kind) << f.message;
    if (c.value) {
      EXPECT_EQ(f.value, c.value);
    }
    if (c.message) {
      EXPECT_EQ(f.message, c.message);
    }
    auto r = RenderModelV3::from_bincode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.message);
  }
}

TEST(RenderBincode, EveryTruncationFailsAsUnexpectedEnd) {
  const std::string full = full_record().to_bincode();
  for (size_t len = 0; len < full.size(); ++len) {
    const Failure f = decode_failure(std::string_view(full).substr(0, len));
    ASSERT_EQ(f.kind, DecodeErrorKind::UnexpectedEnd) << "at length " << len << ": " << f.message;
    ASSERT_GT(f.value, 0u);
  }
}

TEST(RenderBincode, AbsurdLoraCountFailsWithoutAllocating) {
  RenderModelV3 m;
  m.loras = std::vector<LoraRepo>{{"r", {}, 1.0f}};
  std::string stored = m.to_bincode();
  const size_t count_at = 4 + 1 + 8 + 12 + 8 + 10 + 1;
  stored.replace(count_at, 8, bytes({0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}));  // a billion
  testing::reset_largest_allocation();
  const Failure f = decode_failure(stored);
  EXPECT_EQ(f.kind, DecodeErrorKind::UnexpectedEnd);
  EXPECT_LE(testing::largest_allocation(), size_t{1} << 21);
}

// The status alone, read from the beginning of a record of any layout; a
// beginning that does not read answers nothing, a damaged rest does not
// matter.
TEST(RenderBincode, TheStatusReadsWithoutTheRest) {
  RenderModelV3 with_id = full_record();
  with_id.status = "FINISHED";
  const std::string full = with_id.to_bincode();
  const std::string no_id = queued_record().to_bincode();
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string_view> status;
  };
  const Case cases[] = {
      {"a whole record", full, "FINISHED"},
      {"a record without id", no_id, "QUEUED"},
      {"the first layout", older_layout(0), "FINISHED"},
      {"the second layout", older_layout(1), "FINISHED"},
      {"cut after the status", full.substr(0, full.find("FINISHED") + 8), "FINISHED"},
      {"cut inside the status", full.substr(0, full.find("FINISHED") + 7), std::nullopt},
      {"unknown layout", bytes({3, 0, 0, 0}) + no_id.substr(4), std::nullopt},
      {"bad id tag", bytes({2, 0, 0, 0, 2}) + no_id.substr(5), std::nullopt},
      {"status not UTF-8", bytes({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RenderModelV3::status_in_bincode(c.bytes), c.status);
  }
}

}  // namespace
}  // namespace kivo_core::entities
