// The push path's buffer: named events ("deep-link://new-url") and the
// messages and end markers of streaming channels, numbered in the order they
// were pushed. Readers ask for everything after the number they last saw and
// wait (long-poll) until something arrives.
//
// A channel's messages are for the one page that made it, which may stop
// reading for a long while (a paused or busy tab): they are kept per
// channel, so neither another channel's flood nor named events push them
// out. Memory stays bounded in bytes: named events keep the newest
// `named_events` within `named_bytes` (a drag held over the window repeats
// its whole list of paths many times a second); a channel keeps its newest
// messages within `channel_bytes`; above `total_bytes` the messages of
// finished channels go first (the longest finished first), then the oldest
// entries of whichever holds the most. A finished channel's messages go
// after `finished_kept`; its end marker stays until `finished_channels`
// newer channels have finished. The newest entry always stays, whatever
// its size. A reader that fell behind is told how many named events it
// missed and, per channel, below which index the messages are gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands/invocation.h"

namespace kivo_lib::bridge {

struct PushBounds {
  size_t named_events = 4096;
  size_t named_bytes = size_t{8} << 20;
  // A chat reply of the longest the chat screen asks for (10,000 pieces of
  // about 100 bytes each) fits several times over.
  size_t channel_bytes = size_t{8} << 20;
  size_t total_bytes = size_t{48} << 20;
  size_t finished_channels = 4096;
  std::chrono::steady_clock::duration finished_kept = std::chrono::minutes(10);
};

// Messages of one channel that went before a reader got them: every
// message with an index below `before` that the reader does not hold.
struct ChannelLoss {
  uint64_t channel = 0;
  uint64_t before = 0;
};

struct PushBatch {
  // The entries as JSON objects, in order: {"seq":n,"event":name,"payload":v},
  // {"seq":n,"channel":id,"index":i,"message":v} or
  // {"seq":n,"channel":id,"index":i,"end":true}.
  std::vector<std::string> entries;
  // The number to ask after next time.
  uint64_t next = 0;
  // Named events after the asked number that were no longer kept.
  uint64_t missed = 0;
  // Channels whose messages after the asked number were partly no longer kept.
  std::vector<ChannelLoss> lost;
  // The program's launch the numbers belong to (left out when empty).
  std::string launch;
  // The JSON answer of the push path:
  // {"next":n,"missed":m,"lost":[{"channel":id,"before":i}],"launch":"<id>","events":[...]}.
  std::string to_json_text() const;
};

// The channels' entries a relaunch hands to the next image (push_handover.h):
// the messages and end markers kept, in the order they were pushed, and the
// channels whose messages below an index went.
struct HandedEntry {
  uint64_t channel = 0;
  uint64_t index = 0;
  bool end = false;
  std::string message_json;  // empty for an end marker
};
struct HandedChannels {
  std::vector<ChannelLoss> lost;
  std::vector<HandedEntry> entries;
};

class PushEvents final : public kivo_lib::commands::ChannelSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PushEvents(PushBounds bounds = {}, Clock clock = std::chrono::steady_clock::now);

  // `payload_json` is the event's payload as JSON text.
  void emit(std::string_view event, std::string_view payload_json);
  void channel_message(uint64_t channel, uint64_t index, std::string message_json) override;
  void channel_end(uint64_t channel, uint64_t index) override;
  void event(std::string_view name, std::string_view payload_json) override { emit(name, payload_json); }

  // Entries numbered above `after`; waits up to `wait` when there are none
  // yet. Returns at once after close().
  PushBatch after(uint64_t after, std::chrono::milliseconds wait);

  // The number of the newest entry (0 before the first).
  uint64_t last() const;
  // The bytes held for the kept entries (their texts and their bookkeeping).
  size_t held_bytes() const;

  // Wakes every waiting reader; later reads never wait.
  void close();

  // What a relaunch hands over: every channel entry kept, and the losses.
  HandedChannels channels_to_hand_over() const;
  // The entries the last image handed over, pushed anew (numbered from
  // here on, within this buffer's bounds) before anything else; a reader
  // from the first entry is told the losses too.
  void take_handed_over(const HandedChannels& handed);

 private:
  struct Kept {
    std::string text;
    std::optional<uint64_t> channel;  // none: a named event
    uint64_t index = 0;
    bool end = false;
    size_t cost = 0;
    size_t message_at = 0;  // where a channel message's JSON starts in `text`
  };
  struct ChannelLog {
    std::deque<uint64_t> seqs;  // kept entries, oldest first
    size_t bytes = 0;
    uint64_t kept_from = 0;       // messages below this index went
    uint64_t newest_gone_seq = 0;  // number of the newest entry that went
    bool ended = false;
    std::chrono::steady_clock::time_point ended_at{};
  };
  struct NamedLog {
    std::deque<uint64_t> seqs;
    size_t bytes = 0;
    std::deque<uint64_t> gone;  // numbers of the newest that went, oldest first
  };

  void push(std::optional<uint64_t> channel, std::optional<uint64_t> index, bool end, std::string body,
            size_t message_at = 0);
  void drop_named_oldest();
  // Drops the oldest kept message of `log` (never its end marker).
  bool drop_channel_oldest(uint64_t id, ChannelLog& log);
  // Drops the end markers of `log` but its newest (its last entry).
  void drop_older_ends(ChannelLog& log);
  void drop_channel_messages(uint64_t id, ChannelLog& log);
  void forget_channel(uint64_t id);
  void keep_within_bounds();
  void expire_finished();

  const PushBounds bounds_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Kept> kept_;  // by number
  NamedLog named_;
  std::unordered_map<uint64_t, ChannelLog> channels_;
  std::deque<uint64_t> finished_;  // channel ids in the order they ended
  std::deque<uint64_t> unexpired_;  // those whose messages may still be kept
  size_t held_bytes_ = 0;
  uint64_t last_ = 0;
  bool closed_ = false;
};

}  // namespace kivo_lib::bridge
