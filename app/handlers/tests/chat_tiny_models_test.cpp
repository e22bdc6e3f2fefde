// The chat command end to end on tiny random GGUF models whose vocabulary
// covers the real tokenizers (tools/chat/tokenizer_sized_chat_gguf.py):
// registered generators, the bridge's push path, one pass and split prompt
// agreeing, seeded sampling repeating itself, broken files as errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge_client.h"
#include "app/bridge/bridge_server.h"
#include "app/commands/registered_commands.h"
#include "app/commands/tests/command_test_support.h"
#include "core/models/chat/testing/chat_test_data.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_lib::handlers::chat {
namespace {

using namespace std::chrono_literals;
using kivo_core::models::testing::real_tokenizer;
namespace fs = std::filesystem;

// Registers the chat command without passing generators, so requests go through the registered
// ones and load real, if tiny, model files. Each test has its own server and temporary home.
class ChatOnTinyModels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (real_tokenizer("qwen3").empty() || real_tokenizer("gemma3").empty()) {
      GTEST_SKIP() << "run scripts/install-test-data.sh for the real tokenizers";
    }
    auto made = kivo::fixtures::reference_file("tools/chat/tokenizer_sized_chat_gguf.py");
    ASSERT_TRUE(made.ok()) << made.error();
    // Only the directory of the returned file is kept; request() builds the name for each
    // architecture from it, such as tokenizer_sized-qwen2.gguf.
    dir_ = made->parent_path();
    commands::register_chat_commands(table_);
    server_ = std::make_unique<bridge::BridgeServer>(table_, home_.state());
    ASSERT_TRUE(server_->start().ok());
  }

  // The model type and the file's architecture are separate so that a test can make them disagree.
  // The tokenizer follows the architecture. Temperature 0 with a repeat penalty of 1.0 makes the
  // reply depend on the model's scores alone.
  nlohmann::json request(const std::string& model_type, const std::string& arch) const {
    return {{"model", (dir_ / ("tokenizer_sized-" + arch + ".gguf")).string()},
            {"prompt", "Tell me a story"},
            {"sample_len", 12},
            {"tokenizer", real_tokenizer(arch == "gemma3" ? "gemma3" : "qwen3")},
            {"temperature", 0},
            {"top_p", nullptr},
            {"top_k", nullptr},
            {"seed", 7},
            {"tracing", false},
            {"split_prompt", false},
            {"cpu", true},
            {"repeat_penalty", 1.0},
            {"repeat_last_n", 64},
            {"repo", "org/model-GGUF"},
            {"filename", "model.gguf"},
            {"tokenizer_repo", "org/model"},
            {"model_type", model_type},
            {"system", "You are a storyteller."}};
  }

  struct Outcome {
    kivo::Result<std::string> answer = kivo::Error{""};
    std::vector<std::string> statuses;
    std::string pieces;
    // Answers are compared only by success or failure; the text is covered by pieces, and a
    // failure's text by the error status.
    bool operator==(const Outcome& o) const {
      return answer.ok() == o.answer.ok() && statuses == o.statuses && pieces == o.pieces;
    }
  };

  // Like its counterpart for scripted models, but it separates the text from the statuses, since a
  // random model's words cannot be written down in advance.
  Outcome call(const nlohmann::json& args) {
    bridge::BridgeClient client(server_->port(), server_->secret(), server_->host());
    const uint64_t channel = ++channel_;
    const nlohmann::json payload = {{"args", args}, {"reader", "__CHANNEL__:" + std::to_string(channel)}};
    Outcome out;
    ::testing::internal::CaptureStdout();
    out.answer = client.call("chat", payload.dump());
    ::testing::internal::GetCapturedStdout();
    const auto batch = nlohmann::json::parse(client.events_after(after_, 200ms).body);
    // Moves the cursor past what was just read, so the next call does not fetch this call's events
    // again.
    after_ = batch["next"];
    for (const auto& event : batch["events"]) {
      if (event.value("channel", 0u) != channel || event.contains("end")) continue;
      const std::string msg = event["message"]["msg"], status = event["message"]["status"];
      if (msg.empty()) {
        out.statuses.push_back(status);
      } else {
        out.pieces += msg;
        // A run of pieces under one status counts once, because their number depends on the model.
        // Thinking followed by pieces "a" and "b" gives the statuses "Thinking", "Thinking piece"
        // and the pieces "ab".
        if (out.statuses.empty() || out.statuses.back() != status + " piece") out.statuses.push_back(status + " piece");
      }
    }
    return out;
  }

  commands::testing::TempHome home_;
  commands::CommandTable table_;
  std::unique_ptr<bridge::BridgeServer> server_;
  fs::path dir_;
  uint64_t channel_ = 0;
  uint64_t after_ = 0;
};

TEST_F(ChatOnTinyModels, EachFamilyStreamsItsReply) {
  struct Case {
    std::string model_type, arch;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"Qwen2_5", "qwen2", {"Loading", "Downloading model", "Loading Model", "Thinking", "Thinking piece", "Finished", "Ready"}},
      {"Qwen3_0Q", "qwen3", {"Downloading model", "Loading Model", "Thinking", "Thinking piece", "Finished", "Ready"}},
      {"GoogleGemma3", "gemma3", {"Thinking", "Working piece", "Ready", "Ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_type);
    const Outcome one_pass = call(request(c.model_type, c.arch));
    ASSERT_TRUE(one_pass.answer.ok()) << one_pass.answer.error();
    EXPECT_EQ(one_pass.statuses, c.statuses);
    EXPECT_FALSE(one_pass.pieces.empty());
    // dump() adds the quotes and escapes that the answer carries, so the streamed pieces joined
    // together must equal the answer exactly. Gemma's answer is empty although its pieces are not.
    EXPECT_EQ(*one_pass.answer, nlohmann::json(c.arch == "gemma3" ? std::string() : one_pass.pieces).dump());

    auto split = request(c.model_type, c.arch);
    // Only the way the prompt is fed changes, so the streamed text is the one thing compared.
    split["split_prompt"] = true;
    EXPECT_EQ(call(split).pieces, one_pass.pieces) << "greedy: the prompt fed id by id answers the same";

    auto sampled = request(c.model_type, c.arch);
    // These values turn on random sampling and the repeat penalty, while the seed stays at 7. Both
    // calls load the model afresh from the same request and differ only in their channel, which
    // the comparison leaves out.
    sampled["temperature"] = 0.9;
    sampled["top_k"] = 50;
    sampled["top_p"] = 0.95;
    sampled["repeat_penalty"] = 1.3;
    EXPECT_EQ(call(sampled), call(sampled)) << "the same seed draws the same tokens";
  }
}

TEST_F(ChatOnTinyModels, BrokenOrMismatchedFilesEndWithTheirError) {
  auto not_gguf = request("Qwen3_0Q", "qwen3");
  // A file that exists and can be read but is not GGUF, so the failure comes from its content and
  // not from opening it.
  not_gguf["model"] = real_tokenizer("qwen3");
  Outcome out = call(not_gguf);
  ASSERT_FALSE(out.answer.ok());
  // rfind from position 0 is a prefix test: the error must begin with the path, whatever reason
  // follows.
  EXPECT_EQ(out.answer.error().rfind(real_tokenizer("qwen3") + ": ", 0), 0u) << out.answer.error();
  EXPECT_EQ(out.statuses, (std::vector<std::string>{"Downloading model", "Loading Model", "Error: " + out.answer.error()}));

  // The tokenizer matches the gemma3 file, which leaves the requested family as the only mismatch.
  auto wrong_family = request("Qwen3_0Q", "gemma3");
  out = call(wrong_family);
  ASSERT_FALSE(out.answer.ok());
  EXPECT_NE(out.answer.error().find("the model's architecture is gemma3, not qwen3"), std::string::npos);
}


// The model's path is the page's: a pipe there once held a bridge worker in
// open() until someone wrote to it. Refused before any tokenizer is needed.
TEST(ChatModelPath, APipeOrDeviceAsTheModelIsRefusedAtOnce) {
  commands::testing::TempHome home;
  commands::CommandTable table;
  commands::register_chat_commands(table);
  bridge::BridgeServer server(table, home.state());
  ASSERT_TRUE(server.start().ok());
  // Opening a pipe for reading blocks until a writer appears, while /dev/zero opens at once but
  // never reaches an end. The two paths would hold a reader in different ways.
  const fs::path fifo = fs::path(home.path()) / "x.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string model_type : {"Qwen2_5", "Qwen3_0Q", "GoogleGemma3"}) {
    for (const std::string model : {fifo.string(), std::string("/dev/zero")}) {
      SCOPED_TRACE(model_type + " " + model);
      // The tokenizer is the same path as the model, so opening either of them would get stuck.
      const nlohmann::json args = {
          {"model", model},        {"prompt", "hi"},      {"sample_len", 4},        {"tokenizer", model},
          {"temperature", 0},      {"top_p", nullptr},    {"top_k", nullptr},       {"seed", 1},
          {"tracing", false},      {"split_prompt", false}, {"cpu", true},          {"repeat_penalty", 1.0},
          {"repeat_last_n", 64},   {"repo", "org/m"},     {"filename", "m.gguf"},   {"tokenizer_repo", "org/m"},
          {"model_type", model_type}, {"system", ""}};
      const nlohmann::json payload = {{"args", args}, {"reader", "__CHANNEL__:1"}};
      // Port and secret are copied out so that the thread never touches the server object, which
      // may be gone if the test leaves early.
      const int port = server.port();
      const std::string secret = server.secret();
      // On a thread of its own, so a reader held in open() fails the test.
      auto task = std::make_shared<std::packaged_task<kivo::Result<std::string>()>>([port, secret, payload] {
        bridge::BridgeClient client(port, secret);
        return client.call("chat", payload.dump());
      });
      // A future from a packaged task does not wait in its destructor, as one from std::async
      // would, so a stuck call cannot hang the test here.
      auto answer = task->get_future();
      // The thread holds its own reference to the task, which therefore outlives this loop round
      // if the call is still running.
      std::thread([task] { (*task)(); }).detach();
      const bool back = answer.wait_for(10s) == std::future_status::ready;
      if (!back) {
        // A writer lets the held reader go, so the test program can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Without blocking, the open fails when no reader is waiting, as with /dev/zero, and then
        // there is nothing to close.
        if (writer >= 0) ::close(writer);
        // Gives the released call time to return before the assertion below ends the test and
        // destroys the server.
        answer.wait_for(10s);
      }
      ASSERT_TRUE(back);
      const auto result = answer.get();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "not a regular file: " + model);
    }
  }
}

}  // namespace
}  // namespace kivo_lib::handlers::chat
