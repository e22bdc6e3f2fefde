// The chat command through the interface bridge, with scripted models and
// the real tokenizers: each family's channel sequence, the answer, failures
// and unreadable requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/bridge/bridge_client.h"
#include "app/bridge/bridge_server.h"
#include "app/commands/registered_commands.h"
#include "app/commands/tests/command_test_support.h"
#include "core/models/chat/testing/chat_test_data.h"
#include "core/models/chat/testing/scripted_chat_model.h"

namespace kivo_lib::handlers::chat {
namespace {

using namespace std::chrono_literals;
using kivo_core::models::ChatArgs;
using kivo_core::models::ChatFamily;
using kivo_core::models::ChatSender;
using kivo_core::models::testing::real_tokenizer;
using kivo_core::models::testing::ScriptLog;

// Every family answers from the same script: "Hi there." then its end token.
std::vector<uint32_t> script_for(const std::string& family) {
  auto tokenizer = kivo::tokenizer::Tokenizer::from_file(real_tokenizer(family));
  auto ids = *tokenizer->encode_ids("Hi there.", false);
  // The closing id is what makes a family stop by itself. A family that does not know this token
  // as its end keeps asking for ids until sample_len is used up.
  ids.push_back(*tokenizer->token_to_id(family == "gemma3" ? "<end_of_turn>" : "<|im_end|>"));
  return ids;
}

// Runs the real generation loop over a scripted model, ignoring both database handles. Family and
// tokenizer are separate arguments because Qwen2 is driven with the qwen3 tokenizer. The script
// and its log are built inside the lambda, so each call starts from the first id and no state
// leaks from an earlier request.
Generator scripted(ChatFamily family, const std::string& tokenizer_family) {
  return [family, tokenizer_family](ChatArgs args, const ChatSender& send, kivo_core::db::DbHandle,
                                    kivo_core::db::DbHandle) {
    return kivo_core::models::run_chat_generation(
        args, send, family,
        kivo_core::models::testing::scripted_loader(script_for(tokenizer_family), 262208,
                                                    std::make_shared<ScriptLog>()));
  };
}

class ChatBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on both
    // tokenizers and a started server.
    if (real_tokenizer("qwen3").empty() || real_tokenizer("gemma3").empty()) {
      GTEST_SKIP() << "run scripts/install-test-data.sh for the real tokenizers";
    }
    generators_ = {scripted(ChatFamily::Qwen2, "qwen3"), scripted(ChatFamily::Qwen3, "qwen3"),
                   scripted(ChatFamily::Gemma3, "gemma3")};
    commands::register_chat_commands(table_, generators_);
    server_ = std::make_unique<bridge::BridgeServer>(table_, home_.state());
    ASSERT_TRUE(server_->start().ok());
    weights_ = home_.path() + "/tiny.gguf";
    // The stream is a temporary, so the file is closed and on disk when this statement ends. It
    // has to exist even though the model is scripted: an absent path fails with an open error.
    std::ofstream(weights_) << "GGUF";
  }

  // A complete, valid request; tests change or erase one field of the returned copy, so a failure
  // can be traced to that field.
  nlohmann::json request(const std::string& model_type) const {
    return {{"model", weights_},
            {"prompt", "Say hi"},
            {"sample_len", 20},
            {"tokenizer", real_tokenizer(model_type == "GoogleGemma3" ? "gemma3" : "qwen3")},
            {"temperature", 0},
            {"top_p", nullptr},
            {"top_k", 40},
            {"seed", 1},
            {"tracing", false},
            {"split_prompt", false},
            {"cpu", false},
            {"repeat_penalty", 1.1},
            {"repeat_last_n", 64},
            {"repo", "org/model-GGUF"},
            {"filename", "model.gguf"},
            {"tokenizer_repo", "org/model"},
            {"model_type", model_type},
            {"system", "Be brief."}};
  }

  struct Outcome {
    // Starts as an error, so an outcome that was never filled in cannot pass for a success.
    kivo::Result<std::string> answer = kivo::Error{""};
    std::vector<std::string> messages;  // "status" or "status:msg"
    bool ended = false;
  };

  // Sends one chat command and waits for its answer, then collects what was pushed on the channel
  // meanwhile. Stdout is captured around the command only.
  Outcome call(const nlohmann::json& args) {
    bridge::BridgeClient client(server_->port(), server_->secret(), server_->host());
    Outcome out;
    // Events are always read from position 0, so those of earlier calls may come back too; a fresh
    // number per call tells them apart.
    const uint64_t channel = ++channel_;
    nlohmann::json payload = {{"args", args}, {"reader", "__CHANNEL__:" + std::to_string(channel)}};
    ::testing::internal::CaptureStdout();
    out.answer = client.call("chat", payload.dump());
    ::testing::internal::GetCapturedStdout();
    const auto batch = nlohmann::json::parse(client.events_after(0, 200ms).body);
    for (const auto& event : batch["events"]) {
      // Numbers start at 1, so the default 0 for an event without a channel never matches.
      if (event.value("channel", 0u) != channel) continue;
      // An end event is handled before the message is read, because only the other events are
      // expected to carry one.
      if (event.contains("end")) {
        out.ended = true;
        continue;
      }
      const auto& m = event["message"];
      // Exactly msg and status: an extra field in the pushed message fails here.
      EXPECT_EQ(m.size(), 2u);
      const std::string msg = m["msg"], status = m["status"];
      out.messages.push_back(msg.empty() ? status : status + ":" + msg);
    }
    return out;
  }

  commands::testing::TempHome home_;
  ChatGenerators generators_;
  commands::CommandTable table_;
  // Declared after the table and home it is built from, so it is destroyed before them.
  std::unique_ptr<bridge::BridgeServer> server_;
  std::string weights_;
  uint64_t channel_ = 0;
};

TEST_F(ChatBridge, EachFamilysChannelSequenceAndAnswer) {
  struct Case {
    std::string model_type;
    std::vector<std::string> messages;
    std::string answer;
  };
  // Answers are JSON text, hence the inner quotes. For DeepSeekR1 the budget divides as 3 ids for
  // "Hi", " there" and ".", 1 for the unrecognised end token, which adds no text, and 16 for "!",
  // making 20. The dot and the 16 marks arrive as one message. Gemma streams its text under
  // Working but answers with an empty string.
  const std::vector<Case> cases = {
      {"Qwen2_5",
       {"Loading", "Downloading model", "Loading Model", "Thinking", "Thinking:Hi", "Thinking: there", "Thinking:.",
        "Finished", "Ready"},
       "\"Hi there.\""},
      // Its end token is not in this tokenizer: it runs to the budget of 20
      // ids, the scripted model answering id 0 ("!") once the script is done.
      {"DeepSeekR1",
       {"Loading", "Downloading model", "Loading Model", "Thinking", "Thinking:Hi", "Thinking: there",
        "Thinking:." + std::string(16, '!'), "Finished", "Ready"},
       "\"Hi there." + std::string(16, '!') + "\""},
      {"Qwen3_0Q",
       {"Downloading model", "Loading Model", "Thinking", "Thinking:Hi", "Thinking: there", "Thinking:.", "Finished",
        "Ready"},
       "\"Hi there.\""},
      {"GoogleGemma3", {"Thinking", "Working:Hi", "Working: there", "Working:.", "Ready", "Ready"}, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_type);
    ::testing::internal::CaptureStderr();
    const Outcome out = call(request(c.model_type));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Compares two booleans, so the warning must appear for DeepSeekR1 and must be absent for the
    // others.
    EXPECT_EQ(warnings.find("is not in the vocabulary") != std::string::npos, c.model_type == "DeepSeekR1");
    ASSERT_TRUE(out.answer.ok()) << out.answer.error();
    EXPECT_EQ(*out.answer, c.answer);
    EXPECT_EQ(out.messages, c.messages);
    EXPECT_TRUE(out.ended);
  }
}

TEST_F(ChatBridge, FailuresCloseTheStreamWithTheError) {
  auto missing = request("Qwen3_0Q");
  missing["model"] = weights_ + ".absent";
  Outcome out = call(missing);
  const std::string open_error = "cannot open " + weights_ + ".absent: No such file or directory";
  EXPECT_EQ(out.answer.error(), open_error);
  // The statuses sent before the file is opened stay in the stream, and the error takes the place
  // of Thinking and what would follow it.
  EXPECT_EQ(out.messages, (std::vector<std::string>{"Downloading model", "Loading Model", "Error: " + open_error}));

  // Sampling values the sampler cannot use fail before anything loads.
  auto bad_top_p = request("Qwen2_5");
  // Zero is just outside the half-open range. A valid Qwen2_5 request begins with Loading, so a
  // lone error message shows the check comes before the first status.
  bad_top_p["top_p"] = 0;
  out = call(bad_top_p);
  EXPECT_EQ(out.answer.error(), "top_p must lie in (0, 1]");
  EXPECT_EQ(out.messages, (std::vector<std::string>{"Error: top_p must lie in (0, 1]"}));
}

TEST_F(ChatBridge, AnUnreadableRequestSendsNothing) {
  auto no_system = request("Qwen3_0Q");
  // Reading the arguments fails before a generator runs, so the error is found in the answer alone
  // and the channel stays silent.
  no_system.erase("system");
  const Outcome out = call(no_system);
  EXPECT_EQ(out.answer.error(), "invalid args `args` for command `chat`: missing field `system`");
  EXPECT_TRUE(out.messages.empty());
}

}  // namespace
}  // namespace kivo_lib::handlers::chat
