#include "app/huggingface/search_client.h"

#include <gtest/gtest.h>

#include <set>

#include "app/huggingface/tests/hub_command_fixture.h"

namespace kivo_lib::huggingface {
namespace {

class Search : public HubCommandTest {
 protected:
  // The query pairs of the last search request, as sent.
  std::set<std::string> sent_pairs() {
    auto journal = hub_.journal();
    EXPECT_FALSE(journal.empty());
    std::string target = journal.back().target;
    std::set<std::string> pairs;
    size_t q = target.find('?');
    if (q == std::string::npos) return pairs;
    std::string query = target.substr(q + 1);
    size_t start = 0;
    for (;;) {
      size_t end = query.find('&', start);
      pairs.insert(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) return pairs;
      start = end + 1;
    }
  }
  ListModelsResult search(const std::string& params_json) {
    auto params = parse_models_list_params(params_json);
    EXPECT_TRUE(params.ok()) << params.error();
    return HuggingFaceClient().list_models(*params);
  }
};

TEST(FormEncoding, KeepsTheUnreservedSetAndWritesBlanksAsPlus) {
  EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("~/=+\u00e9"), "%7E%2F%3D%2B%C3%A9");
  EXPECT_EQ(form_encode(""), "");
}

TEST_F(Search, WithoutParamsTheAddressHasNoQuery) {
  auto result = HuggingFaceClient().list_models(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::vector<ModelListInfo>>(result));
  EXPECT_EQ(hub_.journal().back().target, "/api/models");
  EXPECT_TRUE(search("{}").index() == 0);
  EXPECT_EQ(hub_.journal().back().target, "/api/models");
}

TEST_F(Search, TheInterfacesQueryHasExactlyThreePairs) {
  search(R"({"search":"flux","author":null,"filter":null,"sort":"downloads","direction":"-1",)"
         R"("limit":null,"full":null,"config":null})");
  EXPECT_EQ(sent_pairs(), (std::set<std::string>{"search=flux", "sort=downloads", "direction=-1"}));
}

TEST_F(Search, ValuesAreFormEncoded) {
  search(R"({"search":"a b&c","limit":0,"full":false,"config":true})");
  EXPECT_EQ(sent_pairs(), (std::set<std::string>{"search=a+b%26c", "limit=0", "full=false", "config=true"}));
  search(R"({"search":""})");
  EXPECT_EQ(hub_.journal().back().target, "/api/models?search=");
}

TEST_F(Search, TheSearchIsAnonymous) {
  kivo::hub::testing::write_file(hf_home() / "token", "hf_secret");
  search(R"({"search":"x"})");
  EXPECT_FALSE(hub_.journal().back().has_header("authorization"));
}

TEST_F(Search, RecordsComeBackInOrder) {
  hub_.set_search_reply(200, R"([{"id":"b/one","downloads":5},{"id":"a/two","extra":{"k":1}}])");
  auto answer = hf_list_models(*parse_models_list_params(R"({"search":"x"})"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["id"], "b/one");
  EXPECT_EQ((*answer)[0]["downloads"], 5);
  EXPECT_EQ((*answer)[1]["id"], "a/two");
  EXPECT_EQ((*answer)[1].size(), 13u);
  hub_.set_search_reply(200, "[]");
  EXPECT_EQ(hf_list_models({})->dump(), "[]");
}

TEST_F(Search, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {429, "slow down", "API error: API request failed with status: 429 Too Many Requests"},
      {404, "", "API error: API request failed with status: 404 Not Found"},
      {503, "[]", "API error: API request failed with status: 503 Service Unavailable"},
      {200, R"([{"id":"a"},{"likes":1}])", "HTTP error: error decoding response body: missing field `id`"},
      {200, "not json", "HTTP error: error decoding response body: "},
      // A config nested far beyond any real one once overflowed the stack.
      {200, R"([{"id":"a","config":)" + std::string(100000, '[') + std::string(100000, ']') + "}]",
       "HTTP error: error decoding response body: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    hub_.set_search_reply(c.status, c.body);
    auto answer = hf_list_models({});
    ASSERT_FALSE(answer.ok()) << c.status;
    EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
  }
  hub_.set_search_reply(429, "");
  auto result = HuggingFaceClient().list_models(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<HuggingFaceError>(result));
  EXPECT_EQ(std::get<HuggingFaceError>(result).kind, HuggingFaceError::Kind::Api);
}

TEST_F(Search, AnUnreachableHubIsAnHttpError) {
  HuggingFaceClient client("http://127.0.0.1:1", kivo::hub::HttpOptions(), false);
  auto result = client.list_models(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<HuggingFaceError>(result));
  const auto& error = std::get<HuggingFaceError>(result);
  EXPECT_EQ(error.kind, HuggingFaceError::Kind::Http);
  EXPECT_EQ(error.text().rfind("HTTP error: ", 0), 0u);
}

TEST(HuggingFaceErrorText, Templates) {
  EXPECT_EQ((HuggingFaceError{HuggingFaceError::Kind::Http, "x"}).text(), "HTTP error: x");
  EXPECT_EQ((HuggingFaceError{HuggingFaceError::Kind::Parse, "y"}).text(), "Parse error: y");
  EXPECT_EQ((HuggingFaceError{HuggingFaceError::Kind::Api, "z"}).text(), "API error: z");
}

}  // namespace
}  // namespace kivo_lib::huggingface
