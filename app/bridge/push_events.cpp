#include "app/bridge/push_events.h"

#include "platform/json/format.h"

namespace kivo_lib::bridge {

std::string PushBatch::to_json_text() const {
  std::string out = "{\"next\":";
  kivo::json::append_u64(out, next);
  out += ",\"missed\":";
  kivo::json::append_u64(out, missed);
  out += ",\"events\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    out += entries[i];
  }
  out += "]}";
  return out;
}

PushEvents::PushEvents(size_t capacity, size_t capacity_bytes)
    : capacity_(capacity == 0 ? 1 : capacity), capacity_bytes_(capacity_bytes) {}

void PushEvents::emit(std::string_view event, std::string_view payload_json) {
  std::string body = "\"event\":";
  kivo::json::append_string(body, event);
  body += ",\"payload\":";
  body += payload_json;
  push(std::move(body));
}

void PushEvents::channel_message(uint64_t channel, uint64_t index, std::string message_json) {
  std::string body = "\"channel\":";
  kivo::json::append_u64(body, channel);
  body += ",\"index\":";
  kivo::json::append_u64(body, index);
  body += ",\"message\":";
  body += message_json;
  push(std::move(body));
}

void PushEvents::channel_end(uint64_t channel, uint64_t index) {
  std::string body = "\"channel\":";
  kivo::json::append_u64(body, channel);
  body += ",\"index\":";
  kivo::json::append_u64(body, index);
  body += ",\"end\":true";
  push(std::move(body));
}

void PushEvents::push(std::string body) {
  {
    std::lock_guard lock(mu_);
    const uint64_t seq = ++last_;
    std::string entry = "{\"seq\":";
    kivo::json::append_u64(entry, seq);
    entry.push_back(',');
    entry += body;
    entry.push_back('}');
    held_bytes_ += entry.size();
    entries_.push_back(std::move(entry));
    while (entries_.size() > capacity_ || (held_bytes_ > capacity_bytes_ && entries_.size() > 1)) {
      held_bytes_ -= entries_.front().size();
      entries_.pop_front();
      ++first_;
    }
  }
  cv_.notify_all();
}

PushBatch PushEvents::after(uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A number from before a restart (or made up) counts as "everything seen".
  if (after > last_) after = last_;
  cv_.wait_for(lock, wait, [&] { return closed_ || last_ > after; });
  PushBatch batch;
  batch.next = after;
  const uint64_t from = after + 1;
  if (from < first_) batch.missed = first_ - from;
  const uint64_t start = from < first_ ? first_ : from;
  for (uint64_t seq = start; seq <= last_; ++seq) batch.entries.push_back(entries_[seq - first_]);
  if (last_ > after) batch.next = last_;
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

void PushEvents::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace kivo_lib::bridge
