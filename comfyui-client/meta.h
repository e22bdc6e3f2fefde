// The messages of a ComfyUI server as records: the websocket events
// (ComfyEvent), the prompt request's reply (PromptStatus), file references
// (FileInfo) with the view query they turn into, and the connection events
// the client makes itself. Readers follow the server's JSON strictly:
// unknown keys are ignored, missing required keys, wrong types and unknown
// tags fail the whole message. Every record also reads from its positional
// (array) form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace comfyui_client::meta {

enum class FileType { Input, Temp, Output };
// "input", "temp", "output".
std::string_view wire_name(FileType type);

struct FileInfo {
  std::string filename;
  std::string subfolder;
  FileType type = FileType::Output;
};

struct ExecInfo {
  uint64_t queue_remaining = 0;
};
struct StatusEventStatus {
  ExecInfo exec_info;
};
struct StatusEventData {
  StatusEventStatus status;
};
struct ProgressEventData {
  uint64_t value = 0;
  uint64_t max = 0;
  // Servers send it; the job uses it to skip other prompts' progress.
  std::optional<std::string> prompt_id;
};
struct ProgressStateEventData {
  std::string prompt_id;
  nlohmann::json nodes = nlohmann::json::object();
};
struct ExecutedOutput {
  std::optional<std::vector<FileInfo>> images;
  nlohmann::json others = nlohmann::json::object();  // every other member
};
struct ExecutedEventData {
  std::string node;
  std::string prompt_id;
  std::optional<ExecutedOutput> output;
};
struct ExecutingEventData {
  std::optional<std::string> node;
  std::optional<std::string> display_node;
  std::string prompt_id;
};
struct ExecutionStartEventData {
  std::string prompt_id;
  uint64_t timestamp = 0;
};
struct ExecutionErrorEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
  std::string exception_message;
  std::string exception_type;
  std::vector<std::string> traceback;
  // Kept uninterpreted: servers send objects or lists here.
  nlohmann::json current_inputs = nlohmann::json::object();
  nlohmann::json current_outputs = nlohmann::json::object();
};
struct ExecutionCachedEventData {
  std::vector<std::string> nodes;
  std::string prompt_id;
  uint64_t timestamp = 0;
};
struct ExecutionInterruptedEventData {
  std::string prompt_id;
  std::string node_id;
  std::string node_type;
  std::vector<std::string> executed;
};
struct ExecutionSuccessEventData {
  std::string prompt_id;
};

// The session id of a "status" event: servers send it inside "data", beside
// "status", on the first status after connecting; an envelope "sid" is read
// too and wins.
struct StatusEvent {
  StatusEventData data;
  std::optional<std::string> sid;
};

// In the order of the tags: status, progress, progress_state, executed,
// executing, execution_start, execution_error, execution_cached,
// execution_interrupted, execution_success.
using ComfyEvent =
    std::variant<StatusEvent, ProgressEventData, ProgressStateEventData, ExecutedEventData, ExecutingEventData,
                 ExecutionStartEventData, ExecutionErrorEventData, ExecutionCachedEventData,
                 ExecutionInterruptedEventData, ExecutionSuccessEventData>;

// The tag of an event ("execution_success").
std::string_view event_tag(const ComfyEvent& event);
// The prompt id an event belongs to; none for "status" (and for a
// "progress" without one).
std::optional<std::string> event_prompt_id(const ComfyEvent& event);

struct PromptStatus {
  std::string prompt_id;
  uint64_t number = 0;
  nlohmann::json node_errors = nlohmann::json::object();
};

struct ConnectionEvent {
  enum class Kind { WSReconnectSuccess, WSReconnectError, WSReceiveError };
  Kind kind = Kind::WSReconnectSuccess;
  // The carried error's diagnostic text (empty for a success).
  std::string error;
};

// One websocket message's parsed value as an event.
kivo::Result<ComfyEvent> read_event(const nlohmann::json& message);
// The prompt reply's whole body; only white space may follow the object and
// a key given twice fails. Errors end with " at line L column C".
kivo::Result<PromptStatus> read_prompt_status(std::string_view body);

// The server's own words for a refused prompt (the JSON body of a 400 to
// the prompt request), parts joined by "; ": its error message and details,
// then each node's errors with the node id, its class type, the input and
// the message. Outside texts have their control characters escaped; the
// text is bounded. Empty when the body holds none of these.
std::string prompt_error_text(const nlohmann::json& body);

// "filename=..&subfolder=..&type=..", form-encoded.
std::string view_query(const FileInfo& file);

// Diagnostic forms ("ProgressEventData { value: 3, max: 20 }").
std::string debug_string(const ComfyEvent& event);
std::string debug_string(const StatusEventData& data);
std::string debug_string(const FileInfo& file);
std::string debug_string(const ConnectionEvent& event);
std::string debug_string(const ExecutedOutput& output);

}  // namespace comfyui_client::meta
