#include "app/huggingface/search_records.h"

#include <gtest/gtest.h>

#include "platform/json/nesting_limit.h"

namespace kivo_lib::huggingface {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `depth` objects inside each other: {"c":{"c":...1...}}.
std::string deep_object(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"c":)";
  return text + "1" + std::string(static_cast<size_t>(depth), '}');
}

TEST(ModelsListParamsReading, TheInterfacesQuery) {
  auto p = parse_models_list_params(
      R"({"search":"flux","author":null,"filter":null,"sort":"downloads","direction":"-1",)"
      R"("limit":null,"full":null,"config":null})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->query_pairs(), (Pairs{{"search", "flux"}, {"sort", "downloads"}, {"direction", "-1"}}));
}

TEST(ModelsListParamsReading, EveryFieldBecomesOnePair) {
  auto p = parse_models_list_params(
      R"({"search":"","author":"me","filter":"gguf","sort":"likes","direction":"1","limit":0,"full":false,"config":true})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->query_pairs(), (Pairs{{"search", ""},
                                     {"author", "me"},
                                     {"filter", "gguf"},
                                     {"sort", "likes"},
                                     {"direction", "1"},
                                     {"limit", "0"},
                                     {"full", "false"},
                                     {"config", "true"}}));
}

TEST(ModelsListParamsReading, ArrayFormAndUnknownKeys) {
  auto a = parse_models_list_params(R"(["x",null,null,null,null,5,null,true])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->query_pairs(), (Pairs{{"search", "x"}, {"limit", "5"}, {"config", "true"}}));
  auto b = parse_models_list_params(R"({"foo":1,"search":"x"})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->query_pairs(), (Pairs{{"search", "x"}}));
  auto empty = parse_models_list_params("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->query_pairs().empty());
}

TEST(ModelsListParamsReading, RefusedValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"search":3})", "invalid type: integer `3`, expected a string"},
      {R"({"full":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"search":"a","search":"b"})", "duplicate field `search`"},
      {R"(["x",null,null,null,null,5,null])", "invalid length 7, expected struct ModelsListParams with 8 elements"},
      {R"("flux")", "invalid type: string \"flux\", expected struct ModelsListParams"},
  };
  for (const auto& c : cases) {
    auto p = parse_models_list_params(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
  EXPECT_EQ(read_models_list_params(nlohmann::json::parse(R"({"limit":4294967295})"))->limit, 4294967295u);
}

TEST(ModelListInfoRecords, ARecordWithOnlyAnIdHasThirteenKeys) {
  auto list = parse_model_list(R"([{"id":"o/n"}])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(to_json(*list).dump(),
            R"([{"id":"o/n","author":null,"sha":null,"createdAt":null,"lastModified":null,"private":null,)"
            R"("downloads":null,"likes":null,"tags":null,"pipeline_tag":null,"library_name":null,"config":null,)"
            R"("siblings":null}])");
}

TEST(ModelListInfoRecords, FullRecordUnknownKeysDroppedConfigKept) {
  auto list = parse_model_list(R"([{
    "_id":"x","id":"o/n","author":"o","sha":"abc","createdAt":"2024-01-01T00:00:00.000Z",
    "lastModified":"2024-02-01","private":false,"downloads":12,"likes":3,"tags":["a","b"],
    "pipeline_tag":"text-to-image","library_name":"diffusers","trendingScore":5,
    "config":{"diffusers":{"_class_name":"FluxPipeline","nested":[1,{"x":null}]}},
    "siblings":[{"rfilename":"model.safetensors"},
                {"rfilename":"big.bin","size":10,"blob_id":"b","lfs":{"size":10,"sha256":"s","pointer_size":130}}]
  }])");
  ASSERT_TRUE(list.ok()) << list.error();
  auto j = to_json(*list)[0];
  EXPECT_EQ(j.size(), 13u);
  EXPECT_FALSE(j.contains("_id"));
  EXPECT_FALSE(j.contains("trendingScore"));
  EXPECT_EQ(j["config"].dump(), R"({"diffusers":{"_class_name":"FluxPipeline","nested":[1,{"x":null}]}})");
  EXPECT_EQ(j["siblings"][0].dump(), R"({"rfilename":"model.safetensors","size":null,"blob_id":null,"lfs":null})");
  EXPECT_EQ(j["siblings"][1]["lfs"].dump(), R"({"size":10,"sha256":"s","pointer_size":130})");
  EXPECT_EQ(j["private"], false);
  EXPECT_EQ(j["downloads"], 12);
}

TEST(ModelListInfoRecords, PositionalForm) {
  auto list = parse_model_list(
      R"([["o/n",null,null,null,null,true,1,2,["t"],null,null,null,[["f.bin",3,null,[3,"s",100]]]]])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ((*list)[0].id, "o/n");
  EXPECT_EQ((*list)[0].is_private, true);
  ASSERT_TRUE((*list)[0].siblings.has_value());
  EXPECT_EQ((*list)[0].siblings->at(0).lfs->pointer_size, 100u);
}

TEST(ModelListInfoRecords, UndecodableReplies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"id":"a"},{"author":"b"}])", "missing field `id`"},
      {R"([{"id":"a","siblings":[{"size":1}]}])", "missing field `rfilename`"},
      {R"([{"id":"a","siblings":[{"rfilename":"f","lfs":{"size":1,"sha256":"s"}}]}])", "missing field `pointer_size`"},
      {R"([{"id":"a","downloads":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"a","downloads":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"id":"a","tags":["x",2]}])", "invalid type: integer `2`, expected a string"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","config":)" + deep_object(100000) + "}]", "recursion limit exceeded"},
      {R"([{"id":"a","config":)" + deep_object(kivo::json::kMaxNesting - 1) + "}]", "recursion limit exceeded"},
      {R"([{"id":"a","siblings":)" + std::string(100000, '[') + "}]", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto list = parse_model_list(c.body);
    ASSERT_FALSE(list.ok()) << c.body;
    EXPECT_EQ(list.error(), c.error) << c.body;
  }
  EXPECT_FALSE(parse_model_list("[] []").ok());
  EXPECT_TRUE(parse_model_list(" [ ]\n\t").ok());
}

TEST(ModelListInfoRecords, AConfigAtTheNestingLimitIsKeptAndWritten) {
  // The list and the record take two levels: the config may take the rest.
  auto list = parse_model_list(R"([{"id":"a","config":)" + deep_object(kivo::json::kMaxNesting - 2) + "}]");
  ASSERT_TRUE(list.ok()) << list.error();
  const std::string written = to_json(*list).dump();
  EXPECT_NE(written.find(R"("config":{"c":{"c":)"), std::string::npos);
}

}  // namespace
}  // namespace kivo_lib::huggingface
