// The push path's buffer as pages live it: a page that stopped reading
// while its command streams still gets its channel whole, whatever other
// pages and named events push meanwhile; memory stays within its bounds;
// and where messages did go, the reader is told which channel lost what.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge/push_events.h"
#include "app/bridge/push_handover.h"

namespace kivo_lib::bridge {
namespace {

using namespace std::chrono_literals;

// The chat screen asks for at most 10,000 pieces; a piece message as the
// chat command sends it.
constexpr uint64_t kLongestReply = 10000;

std::string piece(uint64_t i) { return R"({"msg":" word)" + std::to_string(i) + R"(","status":"Thinking"})"; }

// One channel's messages and end as a reader got them, by index.
struct Received {
  std::vector<uint64_t> indexes;  // messages, in the order they came
  bool ended = false;
  uint64_t end_index = 0;
};

Received received(const PushBatch& batch, uint64_t channel) {
  Received out;
  for (const std::string& text : batch.entries) {
    const auto entry = nlohmann::json::parse(text);
    if (!entry.contains("channel") || entry["channel"] != channel) continue;
    if (entry.contains("end")) {
      out.ended = true;
      out.end_index = entry["index"];
    } else {
      out.indexes.push_back(entry["index"]);
    }
  }
  return out;
}

std::vector<uint64_t> zero_to(uint64_t n) {
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

bool names_loss_of(const PushBatch& batch, uint64_t channel) {
  for (const auto& loss : batch.lost) {
    if (loss.channel == channel) return true;
  }
  return false;
}

// A page's chat reply streams while something else floods the push path;
// the page reads nothing until the end, then asks from the start.
TEST(PushEventsChannels, AFloodNeverPushesOutAnotherChannelsMessages) {
  struct Case {
    const char* what;
    std::function<void(PushEvents&, uint64_t)> flood;  // one flooding entry, numbered
    // Flooding entries after the reply's end. Not for a flood of channels
    // that finish: the longest finished channels give way to newer ones
    // (FinishedChannelsGiveWayFirst).
    int after_end = 30000;
  };
  const std::string kilobyte(1024, 'f');
  const std::vector<Case> cases = {
      {"named events", [&](PushEvents& e, uint64_t i) { e.emit("drag-over", "\"" + kilobyte + "\""); (void)i; }},
      {"another page's channel",
       [&](PushEvents& e, uint64_t i) { e.channel_message(99, i, R"({"msg":")" + kilobyte + R"("})"); }},
      {"many short channels",
       [&](PushEvents& e, uint64_t i) {
         e.channel_message(1000 + i, 0, R"({"msg":")" + kilobyte + R"("})");
         e.channel_end(1000 + i, 1);
       },
       0},
  };
  for (const Case& c : cases) {
    PushEvents events;
    uint64_t flooded = 0;
    const auto flood = [&](int n) {
      for (int i = 0; i < n; ++i) c.flood(events, flooded++);
    };
    flood(30000);
    for (uint64_t i = 0; i < kLongestReply; ++i) {
      events.channel_message(7, i, piece(i));
      flood(3);
    }
    events.channel_end(7, kLongestReply);
    flood(c.after_end);

    const PushBatch batch = events.after(0, 0ms);
    const Received page = received(batch, 7);
    EXPECT_EQ(page.indexes, zero_to(kLongestReply)) << c.what;
    EXPECT_TRUE(page.ended) << c.what;
    EXPECT_EQ(page.end_index, kLongestReply) << c.what;
    EXPECT_FALSE(names_loss_of(batch, 7)) << c.what;
    EXPECT_LE(events.held_bytes(), PushBounds{}.total_bytes) << c.what;
  }
}

// Two tabs chat at once; one of them stops reading for the whole reply
// (the debugger, a throttled tab) and reads from where it stopped.
TEST(PushEventsChannels, AReaderFarBehindGetsItsChannelWhole) {
  PushEvents events;
  events.emit("deep-link://new-url", "[]");
  const uint64_t paused_at = events.last();
  for (uint64_t i = 0; i < kLongestReply; ++i) {
    events.channel_message(11, i, piece(i));
    events.channel_message(22, i, piece(i));
  }
  events.channel_end(22, kLongestReply);
  events.channel_end(11, kLongestReply);

  const PushBatch batch = events.after(paused_at, 0ms);
  EXPECT_EQ(batch.missed, 0u);
  EXPECT_TRUE(batch.lost.empty());
  for (const uint64_t channel : {11u, 22u}) {
    const Received page = received(batch, channel);
    EXPECT_EQ(page.indexes, zero_to(kLongestReply)) << channel;
    EXPECT_TRUE(page.ended) << channel;
  }
}

// The largest real chat reply beside a hostile flood of large channel
// messages and named events: the bytes held never pass the bounds, the
// reply stays whole, and the flood keeps its newest messages.
TEST(PushEventsChannels, BytesStayWithinTheBoundsBesideAHostileFlood) {
  const PushBounds bounds;
  PushEvents events(bounds);
  const std::string mebibyte(1 << 20, 'x');
  uint64_t flood_index = 0;
  size_t most = 0;
  for (uint64_t i = 0; i < kLongestReply; ++i) {
    events.channel_message(7, i, piece(i));
    if (i % 100 == 0) {
      // 100 MiB of messages on several channels, and named events.
      events.channel_message(100 + (i / 100) % 8, flood_index++, "\"" + mebibyte + "\"");
      events.emit("drag-over", "\"" + mebibyte.substr(0, 64 << 10) + "\"");
    }
    most = std::max(most, events.held_bytes());
  }
  events.channel_end(7, kLongestReply);
  EXPECT_LE(most, bounds.total_bytes);

  const PushBatch batch = events.after(0, 0ms);
  const Received page = received(batch, 7);
  EXPECT_EQ(page.indexes, zero_to(kLongestReply));
  EXPECT_TRUE(page.ended);
  EXPECT_FALSE(names_loss_of(batch, 7));
  EXPECT_GT(batch.missed, 0u);
  for (uint64_t flooder = 100; flooder < 108; ++flooder) {
    EXPECT_TRUE(names_loss_of(batch, flooder)) << flooder;
    EXPECT_FALSE(received(batch, flooder).indexes.empty()) << flooder;
  }
}

// One channel that alone passes its bound: the oldest of its messages go,
// the reader is told below which index they are gone (that channel only),
// and a reader that was past them is told nothing.
TEST(PushEventsChannels, WhatWentIsNamedPerChannel) {
  PushBounds bounds;
  bounds.channel_bytes = 16 << 10;
  PushEvents events(bounds);
  events.channel_message(6, 0, piece(0));
  for (uint64_t i = 0; i < 1000; ++i) events.channel_message(5, i, piece(i));
  events.channel_message(6, 1, piece(1));
  events.channel_end(6, 2);

  const PushBatch behind = events.after(0, 0ms);
  ASSERT_EQ(behind.lost.size(), 1u);
  EXPECT_EQ(behind.lost[0].channel, 5u);
  const Received five = received(behind, 5);
  ASSERT_FALSE(five.indexes.empty());
  EXPECT_EQ(behind.lost[0].before, five.indexes.front());
  EXPECT_EQ(five.indexes.back(), 999u);
  EXPECT_LT(five.indexes.size(), 1000u);
  EXPECT_EQ(received(behind, 6).indexes, zero_to(2));

  // The JSON answer names it too.
  const auto answer = nlohmann::json::parse(behind.to_json_text());
  EXPECT_EQ(answer["lost"], nlohmann::json::parse(R"([{"channel":5,"before":)" +
                                                  std::to_string(five.indexes.front()) + "}]"));

  const PushBatch caught_up = events.after(events.last() - 1, 0ms);
  EXPECT_TRUE(caught_up.lost.empty());
}

// Under the total bound the messages of finished channels go first, the
// longest finished first, and their end markers stay; a finished channel's
// messages also go after a while; the end markers of the oldest finished
// channels go once enough newer ones finished.
TEST(PushEventsChannels, FinishedChannelsGiveWayFirst) {
  auto now = std::chrono::steady_clock::time_point{};
  PushBounds bounds;
  bounds.channel_bytes = 64 << 10;
  bounds.total_bytes = 160 << 10;
  bounds.finished_channels = 3;
  bounds.finished_kept = 10min;
  PushEvents events(bounds, [&] { return now; });
  const std::string kilobyte = "\"" + std::string(1000, 'k') + "\"";
  const auto fill = [&](uint64_t channel, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) events.channel_message(channel, i, kilobyte);
  };
  fill(1, 40);
  events.channel_end(1, 40);
  now += 1min;
  fill(2, 40);
  events.channel_end(2, 40);
  fill(3, 40);  // running
  fill(4, 50);  // running: 170 KiB in all, past the bound
  const PushBatch first = events.after(0, 0ms);
  EXPECT_TRUE(received(first, 1).indexes.empty());
  EXPECT_TRUE(received(first, 1).ended);
  EXPECT_EQ(received(first, 2).indexes, zero_to(40));
  EXPECT_EQ(received(first, 3).indexes, zero_to(40));
  EXPECT_EQ(received(first, 4).indexes, zero_to(50));
  ASSERT_EQ(first.lost.size(), 1u);
  EXPECT_EQ(first.lost[0].channel, 1u);
  EXPECT_EQ(first.lost[0].before, 40u);
  EXPECT_LE(events.held_bytes(), bounds.total_bytes);

  // Ten minutes after it finished, channel 2's messages go; its end stays.
  now += 10min;
  const PushBatch later = events.after(0, 0ms);
  EXPECT_TRUE(received(later, 2).indexes.empty());
  EXPECT_TRUE(received(later, 2).ended);
  EXPECT_TRUE(names_loss_of(later, 2));
  EXPECT_EQ(received(later, 3).indexes, zero_to(40));

  // Three more finish: the end markers of 1 and 2 go.
  for (uint64_t channel = 3; channel <= 5; ++channel) events.channel_end(channel, 50);
  const PushBatch last = events.after(0, 0ms);
  EXPECT_FALSE(received(last, 1).ended);
  EXPECT_FALSE(received(last, 2).ended);
  EXPECT_TRUE(received(last, 5).ended);
}

// A channel's id used again by later commands (a page that reuses its ids,
// or a hostile one): the channel's bound holds all the same, with the
// newest messages and a single end marker kept.
TEST(PushEventsChannels, AnIdUsedAgainKeepsItsChannelWithinItsBound) {
  PushBounds bounds;
  bounds.channel_bytes = 256 << 10;
  PushEvents events(bounds);
  const std::string kilobyte = "\"" + std::string(1000, 'k') + "\"";
  for (uint64_t i = 0; i < 10; ++i) events.channel_message(9, i, kilobyte);
  events.channel_end(9, 10);
  size_t most = 0;
  for (uint64_t command = 0; command < 40; ++command) {
    for (uint64_t i = 0; i < 100; ++i) {
      events.channel_message(9, i, kilobyte);
      most = std::max(most, events.held_bytes());
    }
    events.channel_end(9, 100);
  }
  EXPECT_LE(most, bounds.channel_bytes + (2 << 10)) << "4 MiB pushed on one id";
  const PushBatch batch = events.after(0, 0ms);
  const Received nine = received(batch, 9);
  EXPECT_TRUE(nine.ended);
  EXPECT_EQ(nine.indexes.back(), 99u) << "the newest messages stay";
  size_t ends = 0;
  for (const std::string& text : batch.entries) ends += nlohmann::json::parse(text).contains("end");
  EXPECT_EQ(ends, 1u);
  EXPECT_TRUE(names_loss_of(batch, 9));
}

// A relaunch hands the channels' entries to the next image's buffer: a
// reader from its first entry gets every channel message and end the last
// image kept, in their order, and is told the same losses; named events
// stay behind. The bytes between the two images read back the same.
TEST(PushEventsChannels, HandedOverChannelsReachAReaderFromTheFirst) {
  PushBounds bounds;
  bounds.channel_bytes = 16 << 10;
  PushEvents last(bounds);
  for (uint64_t i = 0; i < 1000; ++i) last.channel_message(5, i, piece(i));  // past its bound
  last.emit("drag-over", "[]");
  for (uint64_t i = 0; i < 3; ++i) last.channel_message(7, i, piece(i));
  last.channel_end(7, 3);
  last.channel_message(8, 0, piece(0));  // under way at the exec
  const PushBatch before = last.after(0, 0ms);

  const auto bytes = encode_handed_channels(last.channels_to_hand_over());
  const auto handed = decode_handed_channels(bytes);
  ASSERT_TRUE(handed);
  EXPECT_EQ(encode_handed_channels(*handed), bytes);
  PushEvents next(bounds);
  next.take_handed_over(*handed);
  const PushBatch after = next.after(0, 0ms);
  for (const uint64_t channel : {5, 7, 8}) {
    EXPECT_EQ(received(after, channel).indexes, received(before, channel).indexes) << channel;
    EXPECT_EQ(received(after, channel).ended, received(before, channel).ended) << channel;
  }
  EXPECT_TRUE(received(after, 7).ended);
  ASSERT_EQ(after.lost.size(), 1u);
  EXPECT_EQ(after.lost[0].channel, 5u);
  EXPECT_EQ(after.lost[0].before, before.lost[0].before);
  for (const std::string& text : after.entries) EXPECT_FALSE(nlohmann::json::parse(text).contains("event")) << text;
  // A reader of the next image that read them all is told nothing more.
  EXPECT_TRUE(next.after(next.last(), 0ms).lost.empty());
}

// Handed-over bytes are refused unless whole and well formed.
TEST(PushEventsChannels, HandedOverBytesAreReadOnlyWhole) {
  HandedChannels handed;
  handed.lost.push_back({5, 2});
  handed.entries.push_back({5, 2, false, R"({"msg":"a"})"});
  handed.entries.push_back({5, 3, true, {}});
  const std::string bytes = encode_handed_channels(handed);
  ASSERT_TRUE(decode_handed_channels(bytes));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const auto read = decode_handed_channels(bytes.substr(0, cut));
    // Cut between records it reads as fewer records; never a record cut short.
    if (read) EXPECT_EQ(encode_handed_channels(*read), bytes.substr(0, cut)) << cut;
  }
  std::string not_json = bytes;
  not_json[not_json.find("{\"msg")] = '[';
  EXPECT_FALSE(decode_handed_channels(not_json));
  HandedChannels nul = handed;
  nul.entries[0].message_json = std::string("\"a\"\0]", 5);
  EXPECT_FALSE(decode_handed_channels(encode_handed_channels(nul))) << "JSON text holds no NUL";
  EXPECT_FALSE(decode_handed_channels("KIVOPSH1Z"));
  EXPECT_FALSE(decode_handed_channels("KIVOPSH0"));
  std::string oversized = bytes.substr(0, 8) + "M" + std::string(16, '\0') + std::string("\xff\xff\xff\x7f", 4) + "1";
  EXPECT_FALSE(decode_handed_channels(oversized));
}

}  // namespace
}  // namespace kivo_lib::bridge
