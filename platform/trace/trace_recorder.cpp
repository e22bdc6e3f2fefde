#include "platform/trace/trace_recorder.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::trace {
namespace {

struct Event {
  std::string_view name;
  int64_t start_us;
  int64_t dur_us;
  uint32_t tid;
};

struct Recorder {
  std::mutex mutex;
  int guards = 0;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::vector<Event> events;
};

Recorder& recorder() {
  static Recorder* r = new Recorder;  // outlives every thread that may still record
  return *r;
}

uint32_t thread_index() {
  static std::atomic<uint32_t> next{1};
  thread_local const uint32_t index = next.fetch_add(1);
  return index;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void write_and_close(Recorder& r) {
  std::string out = "{\"traceEvents\":[";
  for (size_t i = 0; i < r.events.size(); ++i) {
    const Event& e = r.events[i];
    if (i) out.push_back(',');
    out += "\n{\"name\":";
    append_json_string(out, e.name);
    out += ",\"cat\":\"kivo\",\"ph\":\"X\",\"pid\":1,\"tid\":" + std::to_string(e.tid) +
           ",\"ts\":" + std::to_string(e.start_us) + ",\"dur\":" + std::to_string(e.dur_us) + "}";
  }
  out += "\n],\"displayTimeUnit\":\"ms\"}\n";
  if (std::fwrite(out.data(), 1, out.size(), r.file) != out.size() || std::fclose(r.file) != 0) {
    std::fprintf(stderr, "could not write the trace file %s\n", r.path.c_str());
  }
  r.file = nullptr;
  r.events.clear();
}

}  // namespace

namespace detail {

std::atomic<bool>& recording_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void record(std::string_view name, int64_t start_us, int64_t end_us) {
  const uint32_t tid = thread_index();
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (r.guards == 0) return;  // the trace closed while the span was open
  r.events.push_back({name, start_us, end_us - start_us, tid});
}

}  // namespace detail

std::optional<TraceGuard> start_trace(const std::filesystem::path& dir) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (r.guards == 0) {
    const auto path = dir / ("trace-" + std::to_string(detail::now_us()) + ".json");
    std::FILE* file = std::fopen(path.c_str(), "wbxe");
    if (!file) {
      std::fprintf(stderr, "could not create the trace file %s; going on without a trace\n", path.c_str());
      return std::nullopt;
    }
    r.file = file;
    r.path = path;
    detail::recording_flag().store(true, std::memory_order_relaxed);
  }
  ++r.guards;
  return TraceGuard();
}

const std::filesystem::path& TraceGuard::path() const { return recorder().path; }

TraceGuard::~TraceGuard() {
  if (!active_) return;
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (--r.guards > 0) return;
  detail::recording_flag().store(false, std::memory_order_relaxed);
  write_and_close(r);
}

}  // namespace kivo::trace
