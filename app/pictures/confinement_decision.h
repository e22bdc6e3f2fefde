// Which layers the workers take, decided at the first start (namespaces
// where wanted, Landlock's ABI where offered; namespaces dropped once a start
// finds them refused), the line that names each layer and limit, logged once
// per start of the program, and what that line means to a user in plain
// words. Internal to the confinement (worker_confinement.h), whose
// confinement_in_use, confinement_in_plain_words and
// confinement_logged_before_relaunch are here.
#pragma once

#include <cstdint>
#include <string>

namespace kivo_lib::pictures::detail {

struct Layers {
  bool namespaces = true;
  int landlock = 0;
};

// What a worker's start took, for the line that says it.
struct Limits {
  uint64_t data = 0, address_space = 0, file = 0, threads = 0;
};

// The layers the next start takes: decided at the first start, kept since.
Layers layers_to_take();

// A worker started under `layers`, taking `limits`; `refused` says why
// namespaces were refused on the way to it ("" where they were not). The
// first start (or a refusal) decides the line, logged once per start of the
// program (a relaunch's image and the starter's workers' do not say it
// again) and again on a refusal.
void take_layers_started(const Layers& layers, const Limits& limits, const std::string& refused);

// Whether the line was said before this process could: by the image before
// a relaunch, or by the starter process.
bool confinement_said_before();

// The line the starter process's workers run under, for confinement_in_use
// until this process decides its own; it was said there.
void take_starters_line(const std::string& said);

// What this process decided, for KIVO when this is the starter process.
struct DecidedLine {
  bool decided = false;
  std::string said;  // empty until decided
};
DecidedLine decided_line();

}  // namespace kivo_lib::pictures::detail
