// FakeComfyServer: a ComfyUI stand-in on 127.0.0.1 (ephemeral port) that
// speaks HTTP and the websocket event stream on one port: POST /prompt,
// GET /view, GET /history/<id>, GET /queue, POST /queue, POST /interrupt,
// POST /free and GET /ws?clientId=. After each prompt it plays a script of
// steps to that client's websocket: text and binary frames, abrupt drops,
// orderly closes, a restart that forgets every prompt, waits for the client
// to reconnect or for an interrupt. Every HTTP request is journaled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo_test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

struct ScriptStep {
  enum class Kind {
    Text,          // a text frame
    Binary,        // a binary frame
    Drop,          // close the socket without a close frame
    Close,         // an orderly websocket close
    Forget,        // the server restarts: every prompt is forgotten
    RefuseNext,    // the next `count` upgrades are refused (503)
    AwaitClient,   // wait until the client has connected again
    AwaitInterrupt,  // wait for POST /interrupt or a queue delete
    Finish,        // record the prompt as done in /history with `payload` outputs
    FinishError,   // record the prompt as failed in /history, `payload` the execution_error data
  };
  Kind kind = Kind::Text;
  std::string payload;
  int count = 0;
};

class FakeComfyServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool chunked = false;  // sent without a length, in chunks
  };
  using Script = std::function<std::vector<ScriptStep>(const std::string& prompt_id)>;

  FakeComfyServer();
  ~FakeComfyServer();
  FakeComfyServer(const FakeComfyServer&) = delete;
  FakeComfyServer& operator=(const FakeComfyServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Played after each accepted prompt; none by default.
  void set_script(Script script);
  // Replaces the prompt reply (status and body) for every later prompt.
  void set_prompt_reply(Reply reply);
  void set_view_file(const std::string& filename, std::string bytes);
  // The whole reply to a view of `filename` (status, body, chunked).
  void set_view_reply(const std::string& filename, Reply reply);
  void set_free_reply(Reply reply);
  // Upgrades refused with 503 from now on until count reaches zero.
  void refuse_upgrades(int count);

  // Sends a frame to every open websocket now.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Closes every websocket abruptly.
  void drop_all();

  std::vector<FakeRequest> journal() const;
  // Forgets the requests journaled so far (their bodies too).
  void clear_journal();
  size_t count_requests(const std::string& method, const std::string& path_prefix) const;
  // Upgrades accepted so far.
  int connections() const;
  bool wait_for_connections(int n) const;
  // Waits until every script started so far has played to its end.
  bool wait_scripts_done() const;

  // Text of a typical message, for scripts. A status carries the session id
  // inside "data", as a real server sends it on the first status after
  // connecting; without `sid` there is none.
  static std::string status_message(int queue_remaining, const std::string& sid = "");
  static std::string message(const std::string& type, const nlohmann::json& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The steps a real server sends for one prompt, in its order: status,
// execution_start, execution_cached, progress_state, executing, progress
// 1..steps (each followed by a binary preview frame), executed with one
// image, execution_success, status, executing with node null; the prompt is
// recorded as done in /history too.
std::vector<ScriptStep> real_order_script(const std::string& prompt_id, int steps, const std::string& image_name);

}  // namespace kivo_test
