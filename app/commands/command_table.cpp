#include "app/commands/command_table.h"

#include <exception>

namespace kivo_lib::commands {

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

bool CommandTable::add(std::string name, Handler handler, Execution execution, AtOnceHandler at_once,
                       PictureLane lane) {
  return entries_.emplace(std::move(name), Entry{std::move(handler), execution, std::move(at_once), lane}).second;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

std::optional<kivo::Result<std::string>> CommandTable::invoke(std::string_view name, const InvokePayload& payload,
                                                              const AppState& state, ChannelSink* sink,
                                                              std::stop_token caller_gone) const {
  const Entry* entry = find(name);
  if (entry == nullptr) return std::nullopt;
  const Invocation invocation(name, payload, state, sink, std::move(caller_gone));
  try {
    return entry->handler(invocation);
  } catch (const std::exception& e) {
    // Errors are values; a stray exception must not take the bridge down.
    return kivo::Result<std::string>(kivo::Error{"command " + std::string(name) + " failed: " + e.what()});
  }
}

std::optional<kivo::Result<std::string>> CommandTable::answer_at_once(std::string_view name,
                                                                      const InvokePayload& payload,
                                                                      const AppState& state, ChannelSink* sink) const {
  const Entry* entry = find(name);
  if (entry == nullptr || !entry->at_once) return std::nullopt;
  const Invocation invocation(name, payload, state, sink);
  try {
    return entry->at_once(invocation);
  } catch (const std::exception& e) {
    return kivo::Result<std::string>(kivo::Error{"command " + std::string(name) + " failed: " + e.what()});
  }
}

}  // namespace kivo_lib::commands
