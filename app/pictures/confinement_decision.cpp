/*
 * Keeps one record per process, behind a mutex, of the layers picture workers start under and the
 * text describing them. layers_to_take proposes the layers; take_layers_started then fixes the
 * text and writes it to stderr. Text reported by a starter process is stored apart and answers
 * confinement_in_use only while this process has decided nothing. confinement_in_plain_words
 * touches no shared state and works from the text alone.
 */
#include "app/pictures/confinement_decision.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include "app/pictures/confined_child.h"
#include "app/pictures/landlock_rules.h"
#include "app/pictures/worker_confinement.h"

namespace kivo_lib::pictures {
namespace detail {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// What the layers came to: decided at the first start, logged once.
struct Decision {
  std::mutex mu;
  // Set only by take_layers_started; until then layers_to_take reads the environment and the
  // kernel's answer anew on each call.
  bool decided = false;
  bool said_before = false;  // the line was said: by the image before, or by the starter process
  Layers layers;
  std::string said;
  std::string said_by_starter;  // what the starter process's workers run under
};
Decision& decision() {
  // Never deleted, so a thread still running while the process exits finds the mutex alive.
  static Decision* d = new Decision;
  return *d;
}

// Only the exact value "0" turns namespaces off; unset, empty or "00" leaves them wanted.
bool namespaces_wanted() {
  const char* forced = std::getenv("KIVO_PICTURE_NAMESPACES");
  return !(forced && std::string_view(forced) == "0");
}

// Rounds down: 1.5 MiB reads "1 MiB".
std::string mebibytes(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// confinement_in_plain_words matches pieces of this text ("user, mount, pid", "no namespaces",
// "Landlock (ABI"), so a change of wording here must be made there too.
std::string describe(const Layers& layers, const Limits& limits) {
  std::string text = layers.namespaces ? "user, mount, pid, network, IPC and UTS namespaces" : "no namespaces";
  if (layers.landlock > 0) {
    text += ", Landlock (ABI " + std::to_string(layers.landlock) + ": ";
    // landlock_handled leaves the read rights out under namespaces, so only the other case may
    // claim that Landlock limits reads.
    text += layers.namespaces ? "no write" : "reads beneath the system's libraries only, no write";
    text += ", execution of the program only";
    // The additions build up: ABI 5 gets "no TCP" but not the words on sockets and signals.
    if (layers.landlock >= 4) text += ", no TCP";
    if (layers.landlock >= 6) text += ", no abstract unix socket or signal out";
    text += ")";
  } else {
    text += ", no Landlock";
  }
  text += ", a system-call filter, no new privileges";
  // Without either, nothing but the filter keeps the user's files from it.
  if (!layers.namespaces && layers.landlock == 0) {
    text += ", no file opened by name once warmed up (a loader that opens its picture by name gets the descriptor "
            "it was handed)";
  }
  text += "; limits: ";
  // A limit of 0 means none was set: data and address space then say "unlimited", while file size
  // is left out.
  text += limits.data > 0 ? "data " + mebibytes(limits.data) : "data unlimited";
  text += limits.address_space > 0 ? ", address space " + mebibytes(limits.address_space) : ", address space unlimited";
  text += ", stack " + mebibytes(kWorkerStackBytes);
  text += layers.namespaces ? ", " + std::to_string(limits.threads) + " threads"
                            : ", threads " + std::to_string(kWorkerThreads + kUsersGrowth) + " above its user's tasks";
  if (limits.file > 0) text += ", file size " + mebibytes(limits.file);
  text += ", " + std::to_string(kOpenFiles) + " open files, " + std::to_string(kPendingSignals) +
          " pending signals, no locked memory, message queues or core files";
  return text;
}

}  // namespace

Layers layers_to_take() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  if (!d.decided) {
    // A refusal is not overwritten here, because take_layers_started clears namespaces and sets
    // decided under the same lock.
    d.layers.namespaces = namespaces_wanted();
    d.layers.landlock = landlock_abi();
  }
  return d.layers;
}

void take_layers_started(const Layers& layers, const Limits& limits, const std::string& refused) {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  // Lasts for the life of the process, as nothing sets namespaces again once decided is true.
  if (!refused.empty()) d.layers.namespaces = false;
  if (!d.decided || !refused.empty()) {
    // Stored even when nothing is logged, since decided_line and confinement_in_use return it. The
    // reason for a refusal goes only to the log.
    d.said = describe(layers, limits);
    // Once per start of the program: a relaunch's image does not say it again.
    if (!d.said_before || !refused.empty()) {
      std::string line = "picture workers run confined: " + d.said;
      if (!refused.empty()) line += " (namespaces refused: " + refused + ")";
      std::cerr << line << std::endl;
    }
    d.decided = true;
  }
}

bool confinement_said_before() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  return d.said_before;
}

void take_starters_line(const std::string& said) {
  // Its layers stay this process's own to decide, should it start workers itself.
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  d.said_by_starter = said;
  d.said_before = true;
}

DecidedLine decided_line() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  return {d.decided, d.said};
}

}  // namespace detail

using detail::Decision;
using detail::decision;

std::string confinement_in_use() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  // This process's own decision outranks the starter's line, even when that arrived later.
  if (d.decided) return d.said;
  return d.said_by_starter.empty() ? "not decided yet" : d.said_by_starter;
}

std::string confinement_in_plain_words(std::string_view line) {
  if (line.starts_with("user, mount, pid")) {
    return "Full: each picture is read in a sealed-off process that sees none of your files and can change nothing.";
  }
  // "not decided yet" ends here: it shares only the "no" with the prefix.
  if (!line.starts_with("no namespaces")) return "Decided when KIVO reads its first picture.";
  // The bracket matters: a line without the layer still contains "no Landlock", which a search for
  // the bare name would match.
  if (line.find("Landlock (ABI") != std::string_view::npos) {
    return "Partial: this system does not let KIVO seal off the processes that read pictures (it refuses them "
           "user namespaces). Pictures are still read in separate processes that open only the system's libraries "
           "and their picture, and can change nothing. For full protection, allow unprivileged user namespaces on "
           "this system.";
  }
  return "Partial: this system offers KIVO neither user namespaces nor Landlock to seal off the processes that read "
         "pictures. Pictures are still read in separate processes that open none of your files and can change "
         "nothing. For full protection, allow unprivileged user namespaces on this system, or use a Linux kernel "
         "with Landlock (5.13 or later).";
}

void confinement_logged_before_relaunch() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  d.said_before = true;
}

}  // namespace kivo_lib::pictures
