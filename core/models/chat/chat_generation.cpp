#include "core/models/chat/chat_generation.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "core/models/chat/chat_prompt.h"
#include "platform/files/regular_file.h"
#include "core/token_output_stream/token_output_stream.h"
#include "platform/json/format.h"
#include "platform/models/llm/logits_processor.h"
#include "platform/trace/trace_recorder.h"

namespace kivo_core::models {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string format(const char* fmt, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

kivo::Status flush_console() {
  if (std::fflush(stdout) != 0) return kivo::Error{std::string("cannot flush the console: ") + std::strerror(errno)};
  return kivo::Status::success();
}

}  // namespace

std::string short_size(uint64_t n) {
  if (n < 1000) return std::to_string(n) + "B";
  if (n < 1000000) return format("%.2fKB", static_cast<double>(n) / 1e3);
  if (n < 1000000000) return format("%.2fMB", static_cast<double>(n) / 1e6);
  return format("%.2fGB", static_cast<double>(n) / 1e9);
}

std::string cpu_feature_line() {
  __builtin_cpu_init();
  const bool avx = __builtin_cpu_supports("avx");
  const bool f16c = __builtin_cpu_supports("f16c");
  return std::string("avx: ") + (avx ? "true" : "false") + ", neon: false, simd128: false, f16c: " +
         (f16c ? "true" : "false");
}

size_t chat_threads() {
  if (const char* env = std::getenv("KIVO_CHAT_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 1024) return static_cast<size_t>(n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

kivo::Result<std::string> run_chat_generation(const ChatArgs& args, const ChatSender& send, ChatFamily family,
                                              const ChatModelLoader& load) {
  const bool gemma = family == ChatFamily::Gemma3;
  const std::string piece_status = gemma ? "Working" : "Thinking";
  auto status = [&](const char* word) { send(IpcChannelMessage{"", word}); };

  if (family == ChatFamily::Qwen2) {
    status("Loading");
    std::printf("Qwen2.5 %s\n", std::string(model_type_name(args.model_type)).c_str());
  } else if (gemma) {
    std::printf("Gemma3 %s\n", std::string(model_type_name(args.model_type)).c_str());
  }
  std::optional<kivo::trace::TraceGuard> trace;
  if (args.tracing) {
    if (auto opened = kivo::trace::start_trace(".")) trace.emplace(std::move(*opened));
  }
  std::printf("%s\n", cpu_feature_line().c_str());
  std::printf("temp: %.2f repeat-penalty: %.2f repeat-last-n: %llu\n", args.temperature,
              static_cast<double>(args.repeat_penalty), static_cast<unsigned long long>(args.repeat_last_n));
  if (!args.cpu) std::printf("no GPU on this machine: the chat runs on the CPU\n");

  if (!gemma) status("Downloading model");
  auto path = args.model_path();
  if (!path) return kivo::Error{path.error()};
  if (!gemma) status("Loading Model");
  if (gemma) std::printf("Model is saved locally: %s\n", kivo::json::debug_quoted(path->string()).c_str());
  std::fflush(stdout);
  {
    // A pipe or device named as the model is refused here, before the loader.
    const auto file = kivo::files::open_regular_file(path->string());
    if (file.wrong_kind) return kivo::Error{kivo::files::not_regular_file_text(path->string())};
    if (!file.ok()) return kivo::Error{"cannot open " + path->string() + ": " + std::strerror(file.error)};
    ::close(file.fd);
  }

  const auto load_start = Clock::now();
  auto loaded = [&] {
    kivo::trace::Span span("load-model");
    return load(*path, args);
  }();
  if (!loaded) return kivo::Error{loaded.error()};
  std::printf("loaded %zu tensors (%s) in %.2fs\n", loaded->tensor_count, short_size(loaded->total_bytes).c_str(),
              seconds_since(load_start));
  std::printf("model built\n");
  ChatModel& model = *loaded->model;

  if (!gemma) status("Thinking");
  auto tokenizer = args.load_tokenizer();
  if (!tokenizer) return kivo::Error{tokenizer.error()};
  if (gemma) std::printf("DEBUG: Tokenizer vocabulary size: %zu\n", tokenizer->vocab_size(true));
  token_output_stream::TokenOutputStream stream(std::move(*tokenizer));
  if (gemma) status("Thinking");

  const uint64_t budget = args.sample_len == 0 ? 0 : args.sample_len - 1;
  uint64_t limit = model.context_length();
  if (gemma) limit = std::min<uint64_t>(limit, kGemmaContextLimit);
  auto prompt = build_chat_prompt(args, stream.tokenizer(), budget, limit);
  if (!prompt) return kivo::Error{prompt.error()};
  const std::vector<uint32_t>& ids = prompt->ids;
  if (auto reserved = model.reserve(ids.size() + prompt->budget); !reserved) return kivo::Error{reserved.error()};

  kivo::llm::LogitsProcessor sampler(args.seed,
                                     kivo::llm::Sampling::from(args.temperature, args.top_k, args.top_p));
  std::string reply;
  std::vector<uint32_t> sampled;

  auto emit = [&](const std::optional<std::string>& piece, bool line_break) -> kivo::Status {
    if (!piece) return kivo::Status::success();
    std::fputs(piece->c_str(), stdout);
    if (line_break) std::fputc('\n', stdout);
    send(IpcChannelMessage{*piece, piece_status});
    if (!gemma) reply += *piece;
    return flush_console();
  };

  const auto prompt_start = Clock::now();
  uint32_t next = 0;
  if (!args.split_prompt) {
    if (!ids.empty()) {
      kivo::trace::Span span("prompt");
      auto logits = model.forward(ids, 0);
      if (!logits) return kivo::Error{logits.error()};
      auto drawn = sampler.sample(*logits);
      if (!drawn) return kivo::Error{drawn.error()};
      next = *drawn;
    }
  } else {
    for (size_t i = 0; i < ids.size(); ++i) {
      kivo::trace::Span span("prompt-token");
      auto logits = model.forward(std::span(ids).subspan(i, 1), i);
      if (!logits) return kivo::Error{logits.error()};
      auto drawn = sampler.sample(*logits);
      if (!drawn) return kivo::Error{drawn.error()};
      next = *drawn;
    }
  }
  const double prompt_seconds = seconds_since(prompt_start);

  sampled.push_back(next);
  {
    auto piece = stream.next_token(next);
    if (!piece) return kivo::Error{piece.error()};
    if (auto flushed = emit(*piece, false); !flushed) return kivo::Error{flushed.error()};
  }

  const std::string end_text(chat_templates(args.model_type).end_token);
  // Added tokens first, then the model's vocabulary.
  const std::optional<uint32_t> end_token = stream.tokenizer().token_to_id(end_text);
  if (!end_token) {
    std::fprintf(stderr, "warning: the end token %s is not in the vocabulary; generating up to the budget\n",
                 end_text.c_str());
  }

  const auto generation_start = Clock::now();
  int32_t sampled_count = 0;
  for (uint64_t index = 0; index < prompt->budget; ++index) {
    kivo::trace::Span span("decode-token");
    const uint32_t input[1] = {next};
    auto logits = model.forward(input, ids.size() + index);
    if (!logits) return kivo::Error{logits.error()};
    if (args.repeat_penalty != 1.0f) {
      const size_t n = std::min<size_t>(sampled.size(), args.repeat_last_n);
      kivo::llm::apply_repeat_penalty(*logits, args.repeat_penalty, std::span(sampled).last(n));
    }
    auto drawn = sampler.sample(*logits);
    if (!drawn) return kivo::Error{drawn.error()};
    next = *drawn;
    sampled.push_back(next);
    auto piece = stream.next_token(next);
    if (!piece) return kivo::Error{piece.error()};
    if (auto flushed = emit(*piece, false); !flushed) return kivo::Error{flushed.error()};
    ++sampled_count;
    if (end_token && next == *end_token) break;
  }
  auto rest = stream.decode_rest();
  if (!rest) return kivo::Error{rest.error()};
  if (auto flushed = emit(*rest, gemma); !flushed) return kivo::Error{flushed.error()};
  const double generation_seconds = seconds_since(generation_start);

  std::printf("\n\n%4zu prompt tokens processed: %.2f token/s\n", ids.size(),
              static_cast<double>(ids.size()) / prompt_seconds);
  std::printf("%4d tokens generated: %.2f token/s\n", sampled_count,
              static_cast<double>(sampled_count) / generation_seconds);
  std::fflush(stdout);
  status(gemma ? "Ready" : "Finished");
  return gemma ? std::string() : reply;
}

}  // namespace kivo_core::models
