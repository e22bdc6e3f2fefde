#include "app/bridge/push_events.h"

#include <algorithm>

#include "platform/json/format.h"

namespace kivo_lib::bridge {
namespace {

// What one kept entry costs beside its text: the map node, the string and
// its place in a log. Counted so that a flood of tiny entries is bounded too.
constexpr size_t kEntryBookkeeping = 96;

}  // namespace

std::string PushBatch::to_json_text() const {
  std::string out = "{\"next\":";
  kivo::json::append_u64(out, next);
  out += ",\"missed\":";
  kivo::json::append_u64(out, missed);
  out += ",\"lost\":[";
  for (size_t i = 0; i < lost.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"channel\":";
    kivo::json::append_u64(out, lost[i].channel);
    out += ",\"before\":";
    kivo::json::append_u64(out, lost[i].before);
    out.push_back('}');
  }
  out.push_back(']');
  if (!launch.empty()) {
    out += ",\"launch\":";
    kivo::json::append_string(out, launch);
  }
  out += ",\"events\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    out += entries[i];
  }
  out += "]}";
  return out;
}

PushEvents::PushEvents(PushBounds bounds, Clock clock) : bounds_(bounds), clock_(std::move(clock)) {}

void PushEvents::emit(std::string_view event, std::string_view payload_json) {
  std::string body = "\"event\":";
  kivo::json::append_string(body, event);
  body += ",\"payload\":";
  body += payload_json;
  push(std::nullopt, std::nullopt, false, std::move(body));
}

void PushEvents::channel_message(uint64_t channel, uint64_t index, std::string message_json) {
  std::string body = "\"channel\":";
  kivo::json::append_u64(body, channel);
  body += ",\"index\":";
  kivo::json::append_u64(body, index);
  body += ",\"message\":";
  const size_t message_at = body.size();
  body += message_json;
  push(channel, index, false, std::move(body), message_at);
}

void PushEvents::channel_end(uint64_t channel, uint64_t index) {
  std::string body = "\"channel\":";
  kivo::json::append_u64(body, channel);
  body += ",\"index\":";
  kivo::json::append_u64(body, index);
  body += ",\"end\":true";
  push(channel, index, true, std::move(body));
}

void PushEvents::push(std::optional<uint64_t> channel, std::optional<uint64_t> index, bool end, std::string body,
                      size_t message_at) {
  {
    std::lock_guard lock(mu_);
    expire_finished();
    const uint64_t seq = ++last_;
    Kept kept;
    kept.text = "{\"seq\":";
    kivo::json::append_u64(kept.text, seq);
    kept.text.push_back(',');
    if (message_at > 0) kept.message_at = kept.text.size() + message_at;
    kept.text += body;
    kept.text.push_back('}');
    kept.channel = channel;
    kept.index = index.value_or(0);
    kept.end = end;
    kept.cost = kept.text.size() + kEntryBookkeeping;
    const size_t cost = kept.cost;
    kept_.emplace(seq, std::move(kept));
    held_bytes_ += cost;
    if (channel) {
      ChannelLog& log = channels_[*channel];
      log.seqs.push_back(seq);
      log.bytes += cost;
      if (end && !log.ended) {
        log.ended = true;
        log.ended_at = clock_();
        finished_.push_back(*channel);
        unexpired_.push_back(*channel);
      } else if (end) {
        // An id used again: one end marker per channel, the newest.
        drop_older_ends(log);
      }
      while (log.bytes > bounds_.channel_bytes && drop_channel_oldest(*channel, log)) {
      }
    } else {
      named_.seqs.push_back(seq);
      named_.bytes += cost;
      while (named_.seqs.size() > 1 &&
             (named_.seqs.size() > bounds_.named_events || named_.bytes > bounds_.named_bytes)) {
        drop_named_oldest();
      }
    }
    while (finished_.size() > bounds_.finished_channels) {
      const uint64_t oldest = finished_.front();
      finished_.pop_front();
      forget_channel(oldest);
    }
    keep_within_bounds();
  }
  cv_.notify_all();
}

void PushEvents::drop_named_oldest() {
  const uint64_t seq = named_.seqs.front();
  named_.seqs.pop_front();
  const auto it = kept_.find(seq);
  named_.bytes -= it->second.cost;
  held_bytes_ -= it->second.cost;
  kept_.erase(it);
  named_.gone.push_back(seq);
  while (named_.gone.size() > std::max<size_t>(bounds_.named_events, 1)) named_.gone.pop_front();
}

bool PushEvents::drop_channel_oldest(uint64_t id, ChannelLog& log) {
  (void)id;
  // The newest entry of all stays, and so does an end marker; a command
  // that uses the id of a finished channel again pushes after that
  // channel's end, so the oldest message may come after it.
  for (auto at = log.seqs.begin(); at != log.seqs.end(); ++at) {
    if (*at == last_) return false;
    const auto it = kept_.find(*at);
    if (it->second.end) continue;
    log.kept_from = std::max(log.kept_from, it->second.index + 1);
    log.newest_gone_seq = std::max(log.newest_gone_seq, it->first);
    log.bytes -= it->second.cost;
    held_bytes_ -= it->second.cost;
    kept_.erase(it);
    log.seqs.erase(at);
    return true;
  }
  return false;
}

void PushEvents::drop_older_ends(ChannelLog& log) {
  // The newest end marker (just pushed) is the last of the log.
  for (auto at = log.seqs.begin(); at + 1 < log.seqs.end();) {
    const auto it = kept_.find(*at);
    if (!it->second.end) {
      ++at;
      continue;
    }
    log.bytes -= it->second.cost;
    held_bytes_ -= it->second.cost;
    kept_.erase(it);
    at = log.seqs.erase(at);
  }
}

void PushEvents::drop_channel_messages(uint64_t id, ChannelLog& log) {
  (void)id;
  std::deque<uint64_t> ends;
  for (const uint64_t seq : log.seqs) {
    const auto it = kept_.find(seq);
    if (it->second.end || seq == last_) {
      ends.push_back(seq);
      continue;
    }
    log.kept_from = std::max(log.kept_from, it->second.index + 1);
    log.newest_gone_seq = std::max(log.newest_gone_seq, seq);
    log.bytes -= it->second.cost;
    held_bytes_ -= it->second.cost;
    kept_.erase(it);
  }
  log.seqs = std::move(ends);
}

void PushEvents::forget_channel(uint64_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return;
  for (const uint64_t seq : found->second.seqs) {
    const auto it = kept_.find(seq);
    held_bytes_ -= it->second.cost;
    kept_.erase(it);
  }
  channels_.erase(found);
}

void PushEvents::expire_finished() {
  const auto now = clock_();
  while (!unexpired_.empty()) {
    const auto found = channels_.find(unexpired_.front());
    if (found != channels_.end() && found->second.ended) {
      if (now - found->second.ended_at < bounds_.finished_kept) break;
      drop_channel_messages(found->first, found->second);
    }
    unexpired_.pop_front();
  }
}

void PushEvents::keep_within_bounds() {
  while (held_bytes_ > bounds_.total_bytes) {
    // Finished channels first, the longest finished first.
    bool dropped = false;
    while (!unexpired_.empty()) {
      const auto found = channels_.find(unexpired_.front());
      unexpired_.pop_front();
      if (found == channels_.end() || !found->second.ended) continue;
      const size_t before = found->second.bytes;
      drop_channel_messages(found->first, found->second);
      if (found->second.bytes < before) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    // Then the oldest entry of whoever holds the most.
    ChannelLog* largest = nullptr;
    uint64_t largest_id = 0;
    size_t most = 0;
    if (named_.seqs.size() > 0 && named_.seqs.front() != last_) most = named_.bytes;
    for (auto& [id, log] : channels_) {
      if (log.ended || log.bytes <= most || log.seqs.empty() || log.seqs.front() == last_) continue;
      largest = &log;
      largest_id = id;
      most = log.bytes;
    }
    if (largest != nullptr) {
      if (drop_channel_oldest(largest_id, *largest)) continue;
    } else if (most > 0) {
      drop_named_oldest();
      continue;
    }
    // Last, the end markers of the longest finished channels.
    if (finished_.empty()) break;
    const uint64_t oldest = finished_.front();
    finished_.pop_front();
    forget_channel(oldest);
  }
}

PushBatch PushEvents::after(uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A number from before a restart (or made up) counts as "everything seen".
  if (after > last_) after = last_;
  cv_.wait_for(lock, wait, [&] { return closed_ || last_ > after; });
  expire_finished();
  PushBatch batch;
  batch.next = last_;
  for (auto it = kept_.upper_bound(after); it != kept_.end(); ++it) batch.entries.push_back(it->second.text);
  batch.missed = static_cast<uint64_t>(named_.gone.end() -
                                       std::upper_bound(named_.gone.begin(), named_.gone.end(), after));
  for (const auto& [id, log] : channels_) {
    if (log.newest_gone_seq > after) batch.lost.push_back({id, log.kept_from});
  }
  std::sort(batch.lost.begin(), batch.lost.end(),
            [](const ChannelLoss& a, const ChannelLoss& b) { return a.channel < b.channel; });
  return batch;
}

uint64_t PushEvents::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

size_t PushEvents::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

HandedChannels PushEvents::channels_to_hand_over() const {
  std::lock_guard lock(mu_);
  HandedChannels handed;
  for (const auto& [id, log] : channels_) {
    if (log.kept_from > 0) handed.lost.push_back({id, log.kept_from});
  }
  std::sort(handed.lost.begin(), handed.lost.end(),
            [](const ChannelLoss& a, const ChannelLoss& b) { return a.channel < b.channel; });
  for (const auto& [seq, kept] : kept_) {
    if (!kept.channel) continue;
    HandedEntry entry{*kept.channel, kept.index, kept.end, {}};
    // The message's JSON: from its place to the entry's closing brace.
    if (!kept.end) entry.message_json = kept.text.substr(kept.message_at, kept.text.size() - 1 - kept.message_at);
    handed.entries.push_back(std::move(entry));
  }
  return handed;
}

void PushEvents::take_handed_over(const HandedChannels& handed) {
  for (const HandedEntry& entry : handed.entries) {
    if (entry.end) {
      channel_end(entry.channel, entry.index);
    } else {
      channel_message(entry.channel, entry.index, entry.message_json);
    }
  }
  std::lock_guard lock(mu_);
  for (const ChannelLoss& loss : handed.lost) {
    ChannelLog& log = channels_[loss.channel];
    log.kept_from = std::max(log.kept_from, loss.before);
    // Told to a reader from the first entry; one that read them all was
    // told by the last image.
    log.newest_gone_seq = std::max<uint64_t>({log.newest_gone_seq, last_, 1});
  }
}

void PushEvents::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace kivo_lib::bridge
