// The push path's buffer: named events ("deep-link://new-url") and the
// messages and end markers of streaming channels, numbered in the order they
// were pushed. Readers ask for everything after the number they last saw and
// wait (long-poll) until something arrives. Only the newest `capacity`
// entries are kept, and older ones go too while the kept entries' bytes
// exceed `capacity_bytes` (the newest entry always stays, whatever its size):
// a drag held over the window repeats its whole list of paths many times a
// second. A reader that fell behind is told how many it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/invocation.h"

namespace kivo_lib::bridge {

struct PushBatch {
  // The entries as JSON objects, in order: {"seq":n,"event":name,"payload":v},
  // {"seq":n,"channel":id,"index":i,"message":v} or
  // {"seq":n,"channel":id,"index":i,"end":true}.
  std::vector<std::string> entries;
  // The number to ask after next time.
  uint64_t next = 0;
  // Entries after the asked number that were no longer kept.
  uint64_t missed = 0;
  // The JSON answer of the push path: {"next":n,"missed":m,"events":[...]}.
  std::string to_json_text() const;
};

class PushEvents final : public kivo_lib::commands::ChannelSink {
 public:
  explicit PushEvents(size_t capacity = 4096, size_t capacity_bytes = size_t{16} << 20);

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
  // The bytes of the kept entries' texts.
  size_t held_bytes() const;

  // Wakes every waiting reader; later reads never wait.
  void close();

 private:
  void push(std::string entry_without_seq_prefix);

  const size_t capacity_;
  const size_t capacity_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> entries_;  // entry i has number first_ + i
  size_t held_bytes_ = 0;             // their sizes summed
  uint64_t first_ = 1;
  uint64_t last_ = 0;
  bool closed_ = false;
};

}  // namespace kivo_lib::bridge
