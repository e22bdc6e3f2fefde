// Causal attention over the f16 key/value cache of the chat decoder.
//
// A prompt (PromptAttention): a tile of tokens times the query heads of one
// key/value head is scored against a block of keys at a time (the keys
// turned to float once per block and shared by every query row), with a
// running softmax, so the work is small matrix products instead of one dot
// product per query and key.
//
// One token (TokenAttention): the query heads of one key/value head read
// each cached key and value once, together.
//
// The cache is head-major: key/value head h's rows (head_dim values per
// position) are the `capacity` rows from h·capacity·head_dim, so one head's
// keys lie back to back and stream through the prefetchers (position-major
// rows, a few hundred bytes of one head every few kilobytes, ran at a few
// GB/s).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::llm {

struct PromptAttention {
  const float* q = nullptr;       // n rows of heads * head_dim (after norms and rotary)
  const _Float16* k_cache = nullptr;  // head-major, `capacity` positions per key/value head
  const _Float16* v_cache = nullptr;
  uint64_t capacity = 0;
  float* out = nullptr;           // n rows of heads * head_dim
  size_t n = 0;                   // queries, at positions pos .. pos + n - 1
  uint64_t pos = 0;
  size_t heads = 0, kv_heads = 0, head_dim = 0;
  float scale = 1.0f;
  uint64_t window = 0;            // keys a query sees, itself included; 0: all before it

  // Queries per tile, and the independent pieces of work (tiles × kv heads).
  static constexpr size_t kTile = 16;
  size_t items() const { return (n + kTile - 1) / kTile * kv_heads; }
  // Runs one piece; any pieces on any threads, each written once. The
  // costliest pieces (the last tiles, which see the most keys) come first.
  void run_item(size_t item) const;
};

struct TokenAttention {
  const float* q = nullptr;           // heads * head_dim (after norms and rotary)
  const _Float16* k_cache = nullptr;  // head-major, `capacity` positions per key/value head
  const _Float16* v_cache = nullptr;
  uint64_t capacity = 0;
  float* out = nullptr;               // heads * head_dim
  uint64_t pos = 0;                   // the token's position
  size_t heads = 0, kv_heads = 0, head_dim = 0;
  float scale = 1.0f;
  uint64_t window = 0;                // as in PromptAttention

  // The query heads of key/value head `kv_head`; any heads on any threads.
  void run_item(size_t kv_head) const;
};

}  // namespace kivo::llm
