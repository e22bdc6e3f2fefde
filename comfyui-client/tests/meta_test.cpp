// The ComfyUI message readers, the view query and the URL rules.
#include <gtest/gtest.h>

#include "comfyui-client/client.h"
#include "comfyui-client/meta.h"
#include "platform/json/value.h"

namespace comfyui_client::meta {
namespace {

using nlohmann::json;

kivo::Result<ComfyEvent> read(const std::string& text) {
  auto value = kivo::json::parse_value(text);
  if (!value.ok()) return kivo::make_error("not json: " + value.error());
  return read_event(*value);
}

struct EventCase {
  const char* name;
  const char* message;
  int variant;  // -1: the read fails
};

TEST(ComfyEventRead, TableOfMessages) {
  const EventCase cases[] = {
      {"status with sid", R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":"s1"})", 0},
      {"status, sid in data", R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"abc123"}})", 0},
      {"status, sid in data a number", R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":5}})", -1},
      {"progress, extra members", R"({"type":"progress","data":{"value":3,"max":20,"prompt_id":"p","node":"3"}})", 1},
      {"progress value float", R"({"type":"progress","data":{"value":3.0,"max":20}})", -1},
      {"progress value negative", R"({"type":"progress","data":{"value":-1,"max":20}})", -1},
      {"progress value above u64", R"({"type":"progress","data":{"value":18446744073709551616,"max":20}})", -1},
      {"executing node null", R"({"type":"executing","data":{"node":null,"prompt_id":"p"}})", 4},
      {"executing without prompt id", R"({"type":"executing","data":{"node":"3"}})", -1},
      {"executed without output", R"({"type":"executed","data":{"node":"9","prompt_id":"p"}})", 3},
      {"executed output null", R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":null}})", 3},
      {"executed name for filename",
       R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"name":"a.png","subfolder":"","type":"temp"}]}}})",
       3},
      {"executed both names",
       R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"name":"a","filename":"b","subfolder":"","type":"temp"}]}}})",
       -1},
      {"executed no subfolder",
       R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"filename":"b","type":"temp"}]}}})",
       -1},
      {"executed bad file type",
       R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"filename":"b","subfolder":"","type":"Output"}]}}})",
       -1},
      {"node id number", R"({"type":"executed","data":{"node":9,"prompt_id":"p"}})", -1},
      {"execution_error without current_outputs",
       R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"3","node_type":"K","executed":[],"exception_message":"m","exception_type":"E","traceback":[],"current_inputs":{}}})",
       -1},
      {"execution_error with timestamp",
       R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"3","node_type":"K","executed":[],"exception_message":"m","exception_type":"E","traceback":[],"current_inputs":{},"current_outputs":{},"timestamp":5}})",
       6},
      {"execution_error as the server sends it: outputs a list, inputs an empty list",
       R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"9","node_type":"SaveImage","executed":["4","5"],"exception_message":"m","exception_type":"RuntimeError","traceback":["t"],"current_inputs":[],"current_outputs":["4","5"],"timestamp":1760000000000}})",
       6},
      {"execution_error, inputs an object, outputs a list",
       R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"9","node_type":"SaveImage","executed":[],"exception_message":"m","exception_type":"E","traceback":[],"current_inputs":{"images":[null]},"current_outputs":[]}})",
       6},
      {"capital tag", R"({"type":"Status","data":{"status":{"exec_info":{"queue_remaining":2}}}})", -1},
      {"hyphen tag", R"({"type":"execution-start","data":{"prompt_id":"p","timestamp":1}})", -1},
      {"monitor tag", R"({"type":"crystools.monitor","data":{}})", -1},
      {"no type", R"({"data":{}})", -1},
      {"number type", R"({"type":5,"data":{}})", -1},
      {"no data", R"({"type":"execution_success"})", -1},
      {"data null", R"({"type":"execution_success","data":null})", -1},
      {"type last", R"({"data":{"prompt_id":"p"},"type":"execution_success"})", 9},
      {"positional", R"(["progress",[1,2,null]])", 1},
      {"interrupted", R"({"type":"execution_interrupted","data":{"prompt_id":"p","node_id":"3","node_type":"K","executed":["1"]}})", 8},
      {"cached", R"({"type":"execution_cached","data":{"nodes":["1"],"prompt_id":"p","timestamp":1}})", 7},
      {"progress_state", R"({"type":"progress_state","data":{"prompt_id":"p","nodes":{"3":{"x":1}}}})", 2},
      {"start", R"({"type":"execution_start","data":{"prompt_id":"p","timestamp":1}})", 5},
  };
  for (const auto& c : cases) {
    auto event = read(c.message);
    if (c.variant < 0) {
      EXPECT_FALSE(event.ok()) << c.name;
    } else {
      ASSERT_TRUE(event.ok()) << c.name << ": " << event.error();
      EXPECT_EQ(static_cast<int>(event->index()), c.variant) << c.name;
    }
  }
}

TEST(ComfyEventRead, FieldsAndKeys) {
  auto status = read(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":2}}},"sid":"s1"})");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(std::get<StatusEvent>(*status).data.status.exec_info.queue_remaining, 2u);
  EXPECT_EQ(std::get<StatusEvent>(*status).sid, "s1");
  // Servers put the sid inside "data", beside "status"; later status
  // messages carry none.
  auto inner_sid = read(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"abc123"}})");
  ASSERT_TRUE(inner_sid.ok());
  EXPECT_EQ(std::get<StatusEvent>(*inner_sid).sid, "abc123");
  auto no_sid = read(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":1}}}})");
  ASSERT_TRUE(no_sid.ok());
  EXPECT_EQ(std::get<StatusEvent>(*no_sid).sid, std::nullopt);

  auto error = read(
      R"({"type":"execution_error","data":{"prompt_id":"p","node_id":"9","node_type":"SaveImage","executed":["4"],"exception_message":"boom","exception_type":"RuntimeError","traceback":[],"current_inputs":[],"current_outputs":["4"]}})");
  ASSERT_TRUE(error.ok());
  const auto& failed = std::get<ExecutionErrorEventData>(*error);
  EXPECT_EQ(failed.node_id, "9");
  EXPECT_EQ(failed.exception_message, "boom");
  EXPECT_EQ(failed.current_inputs, json::array());
  EXPECT_EQ(failed.current_outputs, json::array({"4"}));

  auto progress = read(R"({"type":"progress","data":{"value":3,"max":20,"value":4}})");
  ASSERT_TRUE(progress.ok());  // a repeated key keeps its last value
  EXPECT_EQ(std::get<ProgressEventData>(*progress).value, 4u);

  auto executed = read(
      R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{"images":[{"filename":"a b&.png","subfolder":"","type":"output"}],"gifs":[]}}})");
  ASSERT_TRUE(executed.ok());
  const auto& out = *std::get<ExecutedEventData>(*executed).output;
  ASSERT_EQ(out.images->size(), 1u);
  EXPECT_EQ(out.others, json({{"gifs", json::array()}}));
  auto empty = read(R"({"type":"executed","data":{"node":"9","prompt_id":"p","output":{}}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(std::get<ExecutedEventData>(*empty).output->images.has_value());
  EXPECT_TRUE(std::get<ExecutedEventData>(*empty).output->others.empty());

  EXPECT_EQ(view_query((*out.images)[0]), "filename=a+b%26.png&subfolder=&type=output");
}

TEST(PromptStatusRead, ReplyBodies) {
  EXPECT_TRUE(read_prompt_status("{\"prompt_id\":\"p\",\"number\":0,\"node_errors\":{}}\n").ok());
  EXPECT_TRUE(read_prompt_status("{\"prompt_id\":\"p\",\"number\":0,\"node_errors\":{},\"x\":1}").ok());
  EXPECT_FALSE(read_prompt_status("{\"prompt_id\":\"p\",\"number\":0,\"node_errors\":{}} x").ok());
  EXPECT_FALSE(read_prompt_status("{\"prompt_id\":\"p\",\"number\":0}").ok());
  EXPECT_FALSE(read_prompt_status("{\"prompt_id\":\"p\",\"prompt_id\":\"q\",\"number\":0,\"node_errors\":{}}").ok());
}

TEST(PromptErrorText, TheServersOwnWords) {
  struct Case {
    const char* name;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"validation failure",
       R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation","details":"","extra_info":{}},"node_errors":{"9":{"errors":[{"type":"required_input_missing","message":"Required input is missing","details":"images","extra_info":{"input_name":"images"}}],"dependent_outputs":["9"],"class_type":"SaveImage"}}})",
       "Prompt outputs failed validation; node 9 (SaveImage), input images: Required input is missing"},
      {"value not in list",
       R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation","details":"","extra_info":{}},"node_errors":{"4":{"errors":[{"type":"value_not_in_list","message":"Value not in list","details":"ckpt_name: 'x.safetensors' not in []","extra_info":{"input_name":"ckpt_name"}}],"dependent_outputs":["9"],"class_type":"CheckpointLoaderSimple"}}})",
       "Prompt outputs failed validation; node 4 (CheckpointLoaderSimple), input ckpt_name: Value not in list - "
       "ckpt_name: 'x.safetensors' not in []"},
      {"no node errors, details",
       R"({"error":{"type":"invalid_prompt","message":"Cannot execute because a node is missing the class_type property.","details":"Node ID '#3'","extra_info":{}},"node_errors":{}})",
       "Cannot execute because a node is missing the class_type property. - Node ID '#3'"},
      {"error as a string", R"({"error":"no prompt"})", "no prompt"},
      {"line breaks escaped",
       R"({"error":{"message":"bad\nKIVO interface: forged"},"node_errors":{"1\n2":{"class_type":"K\r","errors":[{"message":"m\u001b[2J"}]}}})",
       "bad\\nKIVO interface: forged; node 1\\n2 (K\\r): m\\u{1b}[2J"},
      {"nothing usable", R"([1,2])", ""},
      {"wrong types", R"({"error":{"message":5},"node_errors":{"9":{"errors":"x"}}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_error_text(json::parse(c.body)), c.text) << c.name;
  }

  // Many or long errors stay bounded.
  json body = {{"error", {{"message", std::string(10000, 'a')}}}, {"node_errors", json::object()}};
  for (int i = 0; i < 100; ++i) {
    body["node_errors"][std::to_string(i)] = {{"class_type", "K"}, {"errors", json::array({{{"message", "m"}}})}};
  }
  const std::string text = prompt_error_text(body);
  EXPECT_LE(text.size(), 4100u);
  EXPECT_EQ(text.substr(text.size() - 5), "; ...");
}

struct UrlCase {
  const char* base;
  const char* ws;
  const char* prompt;
  const char* view;
};

TEST(ClientUrls, ResolvedAgainstTheBase) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8188", "ws://127.0.0.1:8188/ws?clientId=ID", "http://127.0.0.1:8188/prompt",
       "http://127.0.0.1:8188/view"},
      {"https://host:8188/", "wss://host:8188/ws?clientId=ID", "https://host:8188/prompt", "https://host:8188/view"},
      {"https://host/sub", "wss://host/ws?clientId=ID", "https://host/prompt", "https://host/view"},
      {"https://host/sub/", "wss://host/sub/ws?clientId=ID", "https://host/sub/prompt", "https://host/sub/view"},
      {"http://host/a/?q=1#f", "ws://host/a/ws?clientId=ID", "http://host/a/prompt", "http://host/a/view"},
  };
  for (const auto& c : cases) {
    auto ws = generate_websocket_url(c.base, "ID");
    ASSERT_TRUE(ws.ok()) << c.base;
    EXPECT_EQ(ws.value(), c.ws) << c.base;
    EXPECT_EQ(resolve_url(c.base, "prompt").value(), c.prompt) << c.base;
    EXPECT_EQ(resolve_url(c.base, "view").value(), c.view) << c.base;
  }
}

}  // namespace
}  // namespace comfyui_client::meta
