#include "comfyui-client/meta.h"

#include <array>

#include "platform/json/error.h"
#include "platform/json/format.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/text/form_urlencoded.h"
#include "platform/text/quoted_text.h"
#include "platform/text/utf8_prefix.h"

namespace comfyui_client::meta {
namespace {

namespace kj = kivo::json;
using nlohmann::json;

// --- codecs of the values the generic record engine has no codec for -------

// A JSON object held uninterpreted.
struct JsonObject {
  using Value = json;
  static bool read_text(kj::TextReader& r, Value& v) {
    if (!kj::read_value(r, v)) return false;
    if (v.is_object()) return true;
    r.fail_message(kj::invalid_type(kj::describe(v), "a map"));
    r.fix_position();
    return false;
  }
  static bool read_node(const json& n, bool, Value& v, std::string& e) {
    if (!n.is_object()) {
      e = kj::invalid_type(kj::describe(n), "a map");
      return false;
    }
    v = n;
    return true;
  }
  static void write_text(std::string& out, const Value& v) { out += v.dump(); }
  static void write_node(json& n, const Value& v) { n = v; }
  static bool absent(const Value&) { return false; }
};

// Any JSON value held uninterpreted.
struct JsonValue {
  using Value = json;
  static bool read_text(kj::TextReader& r, Value& v) { return kj::read_value(r, v); }
  static bool read_node(const json& n, bool, Value& v, std::string&) {
    v = n;
    return true;
  }
  static void write_text(std::string& out, const Value& v) { out += v.dump(); }
  static void write_node(json& n, const Value& v) { n = v; }
  static bool absent(const Value&) { return false; }
};

// Records read only from value trees: the text form parses a tree first.
template <class T, bool (*ReadNode)(const json&, T&, std::string&)>
struct NodeOnly {
  using Value = T;
  static bool read_text(kj::TextReader& r, Value& v) {
    json tree;
    if (!kj::read_value(r, tree)) return false;
    std::string error;
    if (ReadNode(tree, v, error)) return true;
    r.fail_message(std::move(error));
    r.fix_position();
    return false;
  }
  static bool read_node(const json& n, bool, Value& v, std::string& e) { return ReadNode(n, v, e); }
  static void write_text(std::string&, const Value&) {}
  static void write_node(json&, const Value&) {}
  static bool absent(const Value&) { return false; }
};

constexpr std::array<std::string_view, 3> kFileTypeNames = {"input", "temp", "output"};
constexpr kj::EnumNames kFileTypeEnum{kFileTypeNames.data(), kFileTypeNames.size()};
using FileTypeCodec = kj::Enum<FileType, kFileTypeEnum>;

bool read_file_info(const json& n, FileInfo& v, std::string& e) {
  if (n.is_array()) {
    if (n.size() != 3) {
      e = kj::invalid_length(n.size(), "struct FileInfo with 3 elements");
      return false;
    }
    return kj::Text::read_node(n[0], false, v.filename, e) && kj::Text::read_node(n[1], false, v.subfolder, e) &&
           FileTypeCodec::read_node(n[2], false, v.type, e);
  }
  if (!n.is_object()) {
    e = kj::invalid_type(kj::describe(n), "struct FileInfo");
    return false;
  }
  bool have_name = false, have_subfolder = false, have_type = false;
  for (const auto& [key, value] : n.items()) {
    if (key == "filename" || key == "name") {
      if (have_name) {
        e = kj::duplicate_field("filename");
        return false;
      }
      have_name = true;
      if (!kj::Text::read_node(value, false, v.filename, e)) return false;
    } else if (key == "subfolder") {
      have_subfolder = true;
      if (!kj::Text::read_node(value, false, v.subfolder, e)) return false;
    } else if (key == "type") {
      have_type = true;
      if (!FileTypeCodec::read_node(value, false, v.type, e)) return false;
    }
  }
  if (!have_name) e = kj::missing_field("filename");
  else if (!have_subfolder) e = kj::missing_field("subfolder");
  else if (!have_type) e = kj::missing_field("type");
  return e.empty();
}
using FileInfoCodec = NodeOnly<FileInfo, read_file_info>;

bool read_executed_output(const json& n, ExecutedOutput& v, std::string& e) {
  if (!n.is_object()) {
    e = kj::invalid_type(kj::describe(n), "struct ExecutedOutput");
    return false;
  }
  v.others = json::object();
  for (const auto& [key, value] : n.items()) {
    if (key == "images") {
      if (!kj::Opt<kj::List<FileInfoCodec>>::read_node(value, false, v.images, e)) return false;
    } else {
      v.others[key] = value;
    }
  }
  return true;
}
using ExecutedOutputCodec = NodeOnly<ExecutedOutput, read_executed_output>;

// --- record tables ------------------------------------------------------------

using kj::field;
using kj::Opt;
using kj::Presence;
using kj::Text;
using kj::U64;
using Strings = kj::List<Text>;
constexpr auto kOptional = Presence::Optional;

#define KIVO_TABLE(Name, ...)                                                 \
  const kj::RecordTable& Name##_table() {                                     \
    static const kj::FieldEntry fields[] = {__VA_ARGS__};                     \
    static const kj::RecordTable table(#Name, fields, kj::AbsentFields::WriteNull); \
    return table;                                                             \
  }

KIVO_TABLE(ExecInfo, field<&ExecInfo::queue_remaining, U64>("queue_remaining"))
KIVO_TABLE(StatusEventStatus, field<&StatusEventStatus::exec_info, kj::Rec<ExecInfo, ExecInfo_table>>("exec_info"))
KIVO_TABLE(StatusEventData,
           field<&StatusEventData::status, kj::Rec<StatusEventStatus, StatusEventStatus_table>>("status"))
KIVO_TABLE(ProgressEventData, field<&ProgressEventData::value, U64>("value"),
           field<&ProgressEventData::max, U64>("max"),
           field<&ProgressEventData::prompt_id, Opt<Text>>("prompt_id", kOptional))
KIVO_TABLE(ProgressStateEventData, field<&ProgressStateEventData::prompt_id, Text>("prompt_id"),
           field<&ProgressStateEventData::nodes, JsonObject>("nodes"))
KIVO_TABLE(ExecutedEventData, field<&ExecutedEventData::node, Text>("node"),
           field<&ExecutedEventData::prompt_id, Text>("prompt_id"),
           field<&ExecutedEventData::output, Opt<ExecutedOutputCodec>>("output", kOptional))
KIVO_TABLE(ExecutingEventData, field<&ExecutingEventData::node, Opt<Text>>("node", kOptional),
           field<&ExecutingEventData::display_node, Opt<Text>>("display_node", kOptional),
           field<&ExecutingEventData::prompt_id, Text>("prompt_id"))
KIVO_TABLE(ExecutionStartEventData, field<&ExecutionStartEventData::prompt_id, Text>("prompt_id"),
           field<&ExecutionStartEventData::timestamp, U64>("timestamp"))
KIVO_TABLE(ExecutionErrorEventData, field<&ExecutionErrorEventData::prompt_id, Text>("prompt_id"),
           field<&ExecutionErrorEventData::node_id, Text>("node_id"),
           field<&ExecutionErrorEventData::node_type, Text>("node_type"),
           field<&ExecutionErrorEventData::executed, Strings>("executed"),
           field<&ExecutionErrorEventData::exception_message, Text>("exception_message"),
           field<&ExecutionErrorEventData::exception_type, Text>("exception_type"),
           field<&ExecutionErrorEventData::traceback, Strings>("traceback"),
           field<&ExecutionErrorEventData::current_inputs, JsonValue>("current_inputs"),
           field<&ExecutionErrorEventData::current_outputs, JsonValue>("current_outputs"))
KIVO_TABLE(ExecutionCachedEventData, field<&ExecutionCachedEventData::nodes, Strings>("nodes"),
           field<&ExecutionCachedEventData::prompt_id, Text>("prompt_id"),
           field<&ExecutionCachedEventData::timestamp, U64>("timestamp"))
KIVO_TABLE(ExecutionInterruptedEventData, field<&ExecutionInterruptedEventData::prompt_id, Text>("prompt_id"),
           field<&ExecutionInterruptedEventData::node_id, Text>("node_id"),
           field<&ExecutionInterruptedEventData::node_type, Text>("node_type"),
           field<&ExecutionInterruptedEventData::executed, Strings>("executed"))
KIVO_TABLE(ExecutionSuccessEventData, field<&ExecutionSuccessEventData::prompt_id, Text>("prompt_id"))
KIVO_TABLE(PromptStatus, field<&PromptStatus::prompt_id, Text>("prompt_id"),
           field<&PromptStatus::number, U64>("number"), field<&PromptStatus::node_errors, JsonObject>("node_errors"))

#undef KIVO_TABLE

constexpr std::array<std::string_view, 10> kTags = {
    "status",           "progress",        "progress_state",   "executed",
    "executing",        "execution_start", "execution_error",  "execution_cached",
    "execution_interrupted", "execution_success"};

template <class T, const kj::RecordTable& (*Table)()>
bool read_data(const json& data, ComfyEvent& out, std::string& e) {
  T value{};
  if (!kj::read_record_node(data, false, Table(), &value, e)) return false;
  out = std::move(value);
  return true;
}

bool read_variant(size_t index, const json& data, const json* sid, ComfyEvent& out, std::string& e) {
  switch (index) {
    case 0: {
      StatusEvent status;
      if (!kj::read_record_node(data, false, StatusEventData_table(), &status.data, e)) return false;
      if (sid) {
        if (!Opt<Text>::read_node(*sid, false, status.sid, e)) return false;
      }
      if (!status.sid && data.is_object()) {
        if (const auto inner = data.find("sid"); inner != data.end()) {
          if (!Opt<Text>::read_node(*inner, false, status.sid, e)) return false;
        }
      }
      out = std::move(status);
      return true;
    }
    case 1: return read_data<ProgressEventData, ProgressEventData_table>(data, out, e);
    case 2: return read_data<ProgressStateEventData, ProgressStateEventData_table>(data, out, e);
    case 3: return read_data<ExecutedEventData, ExecutedEventData_table>(data, out, e);
    case 4: return read_data<ExecutingEventData, ExecutingEventData_table>(data, out, e);
    case 5: return read_data<ExecutionStartEventData, ExecutionStartEventData_table>(data, out, e);
    case 6: return read_data<ExecutionErrorEventData, ExecutionErrorEventData_table>(data, out, e);
    case 7: return read_data<ExecutionCachedEventData, ExecutionCachedEventData_table>(data, out, e);
    case 8: return read_data<ExecutionInterruptedEventData, ExecutionInterruptedEventData_table>(data, out, e);
    case 9: return read_data<ExecutionSuccessEventData, ExecutionSuccessEventData_table>(data, out, e);
  }
  return false;
}

bool tag_index(const json& tag, size_t& index, std::string& e) {
  if (!tag.is_string()) {
    e = kj::invalid_type(kj::describe(tag), "variant identifier");
    return false;
  }
  const auto& text = tag.get_ref<const std::string&>();
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) {
      index = i;
      return true;
    }
  }
  e = kj::unknown_variant(text, kTags.data(), kTags.size());
  return false;
}

// --- diagnostic forms ----------------------------------------------------------

std::string q(const std::string& text) { return kj::debug_quoted(text); }
std::string opt(const std::optional<std::string>& text) { return text ? "Some(" + q(*text) + ")" : "None"; }
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + q(items[i]);
  return out + "]";
}
std::string file_type_name(FileType type) {
  switch (type) {
    case FileType::Input: return "Input";
    case FileType::Temp: return "Temp";
    case FileType::Output: return "Output";
  }
  return "Output";
}

struct DebugVisitor {
  std::string operator()(const StatusEvent& e) const { return debug_string(e.data); }
  std::string operator()(const ProgressEventData& d) const {
    return "ProgressEventData { value: " + std::to_string(d.value) + ", max: " + std::to_string(d.max) + " }";
  }
  std::string operator()(const ProgressStateEventData& d) const {
    return "ProgressStateEventData { prompt_id: " + q(d.prompt_id) + ", nodes: " + d.nodes.dump() + " }";
  }
  std::string operator()(const ExecutedEventData& d) const {
    return "ExecutedEventData { node: " + q(d.node) + ", prompt_id: " + q(d.prompt_id) +
           ", output: " + (d.output ? "Some(" + debug_string(*d.output) + ")" : std::string("None")) + " }";
  }
  std::string operator()(const ExecutingEventData& d) const {
    return "ExecutingEventData { node: " + opt(d.node) + ", display_node: " + opt(d.display_node) +
           ", prompt_id: " + q(d.prompt_id) + " }";
  }
  std::string operator()(const ExecutionStartEventData& d) const {
    return "ExecutionStartEventData { prompt_id: " + q(d.prompt_id) + ", timestamp: " + std::to_string(d.timestamp) +
           " }";
  }
  std::string operator()(const ExecutionErrorEventData& d) const {
    return "ExecutionErrorEventData { prompt_id: " + q(d.prompt_id) + ", node_id: " + q(d.node_id) +
           ", node_type: " + q(d.node_type) + ", executed: " + list(d.executed) +
           ", exception_message: " + q(d.exception_message) + ", exception_type: " + q(d.exception_type) +
           ", traceback: " + list(d.traceback) + ", current_inputs: " + d.current_inputs.dump() +
           ", current_outputs: " + d.current_outputs.dump() + " }";
  }
  std::string operator()(const ExecutionCachedEventData& d) const {
    return "ExecutionCachedEventData { nodes: " + list(d.nodes) + ", prompt_id: " + q(d.prompt_id) +
           ", timestamp: " + std::to_string(d.timestamp) + " }";
  }
  std::string operator()(const ExecutionInterruptedEventData& d) const {
    return "ExecutionInterruptedEventData { prompt_id: " + q(d.prompt_id) + ", node_id: " + q(d.node_id) +
           ", node_type: " + q(d.node_type) + ", executed: " + list(d.executed) + " }";
  }
  std::string operator()(const ExecutionSuccessEventData& d) const {
    return "ExecutionSuccessEventData { prompt_id: " + q(d.prompt_id) + " }";
  }
};

}  // namespace

std::string_view wire_name(FileType type) { return kFileTypeNames[static_cast<size_t>(type)]; }

std::string_view event_tag(const ComfyEvent& event) { return kTags[event.index()]; }

std::optional<std::string> event_prompt_id(const ComfyEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, StatusEvent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, ProgressEventData>) {
          return e.prompt_id;
        } else {
          return e.prompt_id;
        }
      },
      event);
}

kivo::Result<ComfyEvent> read_event(const json& message) {
  ComfyEvent out;
  std::string e;
  size_t index = 0;
  if (message.is_array()) {
    // Positional: the tag, the data and, for "status", the sid.
    if (message.empty()) return kivo::make_error(kj::invalid_length(0, "tuple variant"));
    if (!tag_index(message[0], index, e)) return kivo::make_error(e);
    const size_t want = index == 0 ? 3 : 2;
    if (message.size() != want) return kivo::make_error(kj::invalid_length(message.size() - 1, "tuple variant"));
    if (!read_variant(index, message[1], index == 0 ? &message[2] : nullptr, out, e)) return kivo::make_error(e);
    return out;
  }
  if (!message.is_object()) {
    return kivo::make_error(kj::invalid_type(kj::describe(message), "internally tagged enum ComfyEvent"));
  }
  const auto tag = message.find("type");
  if (tag == message.end()) return kivo::make_error(kj::missing_field("type"));
  if (!tag_index(*tag, index, e)) return kivo::make_error(e);
  const auto data = message.find("data");
  if (data == message.end()) return kivo::make_error(kj::missing_field("data"));
  const json* sid = nullptr;
  if (index == 0) {
    const auto found = message.find("sid");
    if (found != message.end()) sid = &*found;
  }
  if (!read_variant(index, *data, sid, out, e)) return kivo::make_error(e);
  return out;
}

kivo::Result<PromptStatus> read_prompt_status(std::string_view body) {
  return kj::read_text<kj::Rec<PromptStatus, PromptStatus_table>>(body);
}

namespace {

constexpr size_t kMaxPieceBytes = 500;
constexpr size_t kMaxErrorTextBytes = 4000;
constexpr size_t kMaxListedErrors = 20;

// A string member of an object, escaped and cut; empty when absent.
std::string member_text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return kivo::text::escaped_controls(kivo::text::utf8_prefix(found->get<std::string>(), kMaxPieceBytes));
}

std::string node_error_text(const std::string& node, const std::string& class_type, const json& error) {
  std::string out = "node " + node;
  if (!class_type.empty()) out += " (" + class_type + ")";
  const std::string input = member_text(error.is_object() ? error.value("extra_info", json()) : json(), "input_name");
  if (!input.empty()) out += ", input " + input;
  const std::string message = member_text(error, "message");
  const std::string details = member_text(error, "details");
  out += ": " + (message.empty() ? member_text(error, "type") : message);
  if (!details.empty() && details != input) out += " - " + details;
  return out;
}

}  // namespace

std::string prompt_error_text(const json& body) {
  std::string out;
  const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  const json error = body.is_object() ? body.value("error", json()) : json();
  std::string head = error.is_string()
                         ? kivo::text::escaped_controls(kivo::text::utf8_prefix(error.get<std::string>(), kMaxPieceBytes))
                         : member_text(error, "message");
  if (head.empty()) head = member_text(error, "type");
  const std::string details = member_text(error, "details");
  if (!details.empty()) head += (head.empty() ? "" : " - ") + details;
  if (!head.empty()) add(head);

  const json nodes = body.is_object() ? body.value("node_errors", json()) : json();
  size_t listed = 0;
  if (nodes.is_object()) {
    for (const auto& [id, node] : nodes.items()) {
      if (!node.is_object()) continue;
      const std::string node_id = kivo::text::escaped_controls(kivo::text::utf8_prefix(id, kMaxPieceBytes));
      const std::string class_type = member_text(node, "class_type");
      const auto errors = node.find("errors");
      if (errors == node.end() || !errors->is_array()) continue;
      for (const json& e : *errors) {
        if (listed++ == kMaxListedErrors) {
          add("...");
          return kivo::text::utf8_prefix(out, kMaxErrorTextBytes);
        }
        add(node_error_text(node_id, class_type, e));
      }
    }
  }
  return out.size() > kMaxErrorTextBytes ? kivo::text::utf8_prefix(out, kMaxErrorTextBytes) + "..." : out;
}

std::string view_query(const FileInfo& file) {
  return kivo::text::form_urlencode_pairs(
      {{"filename", file.filename}, {"subfolder", file.subfolder}, {"type", std::string(wire_name(file.type))}});
}

std::string debug_string(const ComfyEvent& event) { return std::visit(DebugVisitor{}, event); }

std::string debug_string(const StatusEventData& data) {
  return "StatusEventData { status: StatusEventStatus { exec_info: ExecInfo { queue_remaining: " +
         std::to_string(data.status.exec_info.queue_remaining) + " } } }";
}

std::string debug_string(const FileInfo& file) {
  return "FileInfo { filename: " + q(file.filename) + ", subfolder: " + q(file.subfolder) +
         ", type: " + file_type_name(file.type) + " }";
}

std::string debug_string(const ExecutedOutput& output) {
  std::string images = "None";
  if (output.images) {
    images = "Some([";
    for (size_t i = 0; i < output.images->size(); ++i) images += (i ? ", " : "") + debug_string((*output.images)[i]);
    images += "])";
  }
  return "ExecutedOutput { images: " + images + ", others: " + output.others.dump() + " }";
}

std::string debug_string(const ConnectionEvent& event) {
  switch (event.kind) {
    case ConnectionEvent::Kind::WSReconnectSuccess: return "WSReconnectSuccess";
    case ConnectionEvent::Kind::WSReconnectError: return "WSReconnectError(" + event.error + ")";
    case ConnectionEvent::Kind::WSReceiveError: return "WSReceiveError(" + event.error + ")";
  }
  return "";
}

}  // namespace comfyui_client::meta
