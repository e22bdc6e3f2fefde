// The command table: the one handler of the interface's own commands. It
// finds a command by its exact name (byte for byte, case-sensitive), reads
// the handler's parameters in order (the first failure answers its error and
// the handler does not run), runs the handler and answers its JSON result or
// its error text unchanged. An unknown name is declined; the bridge then
// answers command_not_found_text.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/invocation.h"
#include "platform/result.h"

namespace kivo_lib::commands {

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// The error of a command that did not start because a relaunch is under
// way: the bridge answers it as a request it never took (503, the page sends
// it again and the relaunched program runs it).
inline constexpr std::string_view kNotRunWhileRestarting = "KIVO is restarting";

// A handler answers JSON text ("null" for no result) or an error text.
using Handler = std::function<kivo::Result<std::string>(const Invocation&)>;
// The answer a picture command gives at once, on the bridge's worker, when
// it needs no picture worker; nothing when it does.
using AtOnceHandler = std::function<std::optional<kivo::Result<std::string>>(const Invocation&)>;

// Where a command runs: on a worker of the bridge (most commands), on the
// thread that delivered the request, answering before it returns, or, for
// commands that have a picture worker read a picture, on threads the bridge
// keeps for them, so that those waiting for a worker hold none of its own.
enum class Execution { Async, OnDeliveringThread, InPictureWorker };

// Picture commands that read a picture's size are quick as a rule and never
// wait behind the long ones (the tools), which leave them a worker.
enum class PictureLane { Quick, Long };

class CommandTable {
 public:
  struct Entry {
    Handler handler;
    Execution execution = Execution::Async;
    // InPictureWorker only: tried first; the handler runs on a picture
    // thread when this answers nothing.
    AtOnceHandler at_once;
    PictureLane lane = PictureLane::Long;
  };

  // False (and nothing changes) when the name is already taken.
  bool add(std::string name, Handler handler, Execution execution = Execution::Async, AtOnceHandler at_once = {},
           PictureLane lane = PictureLane::Long);

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  size_t size() const { return entries_.size(); }

  // nullopt: no command has that name. Otherwise the handler's answer; an
  // exception that escapes a handler becomes an error text.
  std::optional<kivo::Result<std::string>> invoke(std::string_view name, const InvokePayload& payload,
                                                  const AppState& state, ChannelSink* sink = nullptr,
                                                  std::stop_token caller_gone = {}) const;
  // The entry's at_once answer; nothing when it has none or gives none.
  std::optional<kivo::Result<std::string>> answer_at_once(std::string_view name, const InvokePayload& payload,
                                                          const AppState& state, ChannelSink* sink = nullptr) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// ------------------------------------------------- handlers from readers ---
// bind_handler(fn, readers...) reads each parameter with its reader, in the
// order given, and calls fn with the values; fn answers
// kivo::Result<std::string> JSON text.
namespace param {

inline auto queue_db() {
  return [](const Invocation& in) { return in.queue_db(); };
}
inline auto system_db() {
  return [](const Invocation& in) { return in.system_db(); };
}
template <class Codec>
auto arg(std::string key) {
  return [key = std::move(key)](const Invocation& in) { return in.arg<Codec>(key); };
}
template <class Codec>
auto optional_arg(std::string key) {
  return [key = std::move(key)](const Invocation& in) { return in.optional_arg<Codec>(key); };
}
template <class R>
auto record(std::string key) {
  return [key = std::move(key)](const Invocation& in) { return in.record<R>(key); };
}
template <class R, class Read>
auto record(std::string key, Read read) {
  return [key = std::move(key), read](const Invocation& in) { return in.record<R>(key, read); };
}
inline auto channel(std::string key) {
  return [key = std::move(key)](const Invocation& in) { return in.channel(key); };
}
inline auto events() {
  return [](const Invocation& in) { return in.events(); };
}
inline auto file_scope() {
  return [](const Invocation& in) { return kivo::Result<FileScope>(in.file_scope()); };
}
inline auto caller_gone() {
  return [](const Invocation& in) { return kivo::Result<std::stop_token>(in.caller_gone()); };
}

}  // namespace param

namespace detail {

template <class Reader>
using ReadValue = std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<Reader, const Invocation&>>().value())>;

template <size_t I, class Values, class Readers>
bool read_in_order(const Invocation& in, Values& values, const Readers& readers, std::string& error) {
  if constexpr (I == std::tuple_size_v<Readers>) {
    return true;
  } else {
    auto result = std::get<I>(readers)(in);
    if (!result) {
      error = result.error();
      return false;
    }
    std::get<I>(values).emplace(std::move(result).value());
    return read_in_order<I + 1>(in, values, readers, error);
  }
}

}  // namespace detail

template <class F, class... Readers>
Handler bind_handler(F fn, Readers... readers) {
  return [fn = std::move(fn), readers = std::make_tuple(std::move(readers)...)](
             const Invocation& in) -> kivo::Result<std::string> {
    std::tuple<std::optional<detail::ReadValue<Readers>>...> values;
    std::string error;
    if (!detail::read_in_order<0>(in, values, readers, error)) return kivo::Error{std::move(error)};
    return std::apply([&](auto&... value) -> kivo::Result<std::string> { return fn(std::move(*value)...); },
                      values);
  };
}

}  // namespace kivo_lib::commands
