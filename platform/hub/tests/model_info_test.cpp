#include "platform/hub/model_info.h"

#include <gtest/gtest.h>

#include "platform/hub/hub_json.h"
#include "platform/json/nesting_limit.h"

namespace kivo::hub {
namespace {

// `depth` arrays inside each other around a 1.
std::string deep_array(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" + std::string(static_cast<size_t>(depth), ']');
}

Result<ModelInfo> read(const std::string& text) {
  auto json = parse_json_strict(text);
  if (!json) return make_error(json.error());
  return read_model_info(*json);
}

TEST(StrictJson, ARepeatedKeyIsRefusedAtAnyDepth) {
  EXPECT_EQ(parse_json_strict(R"({"id":"a","id":"b"})").error(), "duplicate field `id`");
  EXPECT_EQ(parse_json_strict(R"([{"x":{"k":1,"k":2}}])").error(), "duplicate field `k`");
  EXPECT_TRUE(parse_json_strict(R"([{"k":1},{"k":2}])").ok());
  EXPECT_TRUE(parse_json_strict(" [] \n").ok());
  EXPECT_FALSE(parse_json_strict("[] x").ok());
}

TEST(StrictJson, ValueDescriptionsFollowSerde) {
  EXPECT_EQ(json_u64(nlohmann::json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json_u64(nlohmann::json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(json_u64(nlohmann::json("7")).error(), "invalid type: string \"7\", expected u64");
  EXPECT_EQ(json_u32(nlohmann::json(4294967296ull)).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json_u32(nlohmann::json(4294967295ull)).value(), 4294967295u);
  EXPECT_EQ(json_text(nlohmann::json::object()).error(), "invalid type: map, expected a string");
  EXPECT_EQ(json_bool(nlohmann::json::array()).error(), "invalid type: sequence, expected a boolean");
}

TEST(ModelInfoRecord, ASparseAnswerIsWrittenWithAll28KeysInOrder) {
  auto info = read(R"({"id":"o/n"})");
  ASSERT_TRUE(info.ok()) << info.error();
  auto j = model_info_to_json(*info);
  const char* keys[] = {"_id",         "model_id",     "id",           "author",        "sha",
                        "created_at",  "last_modified", "private",     "disabled",      "downloads",
                        "downloads_all_time", "gated",  "gguf",        "inference",     "likes",
                        "library_name", "tags",         "pipeline_tag", "mask_token",   "card_data",
                        "widget_data", "model_index",  "config",       "transformers_info", "trending_score",
                        "siblings",    "spaces",       "safetensors"};
  ASSERT_EQ(j.size(), 28u);
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), keys[i]);
    if (it.key() != "id") {
      EXPECT_TRUE(it.value().is_null()) << it.key();
    }
  }
}

TEST(ModelInfoRecord, HubKeyNamesFillTheSnakeCaseFields) {
  auto info = read(R"({
    "id": "o/n", "modelId": "o/n", "createdAt": "2024-01-01", "lastModified": "2024-02-02",
    "downloadsAllTime": 3000000000, "cardData": {"license": "mit"}, "widgetData": [1],
    "model-index": [{"name": "x"}], "transformersInfo": {"auto_model": "X"}, "trendingScore": 4,
    "siblings": [{"rfilename": "a.bin", "blobId": "b1", "size": 5,
                  "lfs": {"size": 5, "sha256": "abc", "pointerSize": 130}}],
    "gated": "manual", "inference": "warm", "unknown_key": {"nested": true}
  })");
  ASSERT_TRUE(info.ok()) << info.error();
  auto j = model_info_to_json(*info);
  EXPECT_EQ(j["model_id"], "o/n");
  EXPECT_EQ(j["created_at"], "2024-01-01");
  EXPECT_EQ(j["last_modified"], "2024-02-02");
  EXPECT_EQ(j["downloads_all_time"], 3000000000ll);
  EXPECT_EQ(j["card_data"], nlohmann::ordered_json::object());  // content not kept
  EXPECT_EQ(j["transformers_info"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["widget_data"], nlohmann::ordered_json::array({1}));
  EXPECT_EQ(j["model_index"][0]["name"], "x");
  EXPECT_EQ(j["trending_score"], 4);
  EXPECT_EQ(j["gated"], "manual");
  EXPECT_EQ(j["inference"], "warm");
  EXPECT_EQ(j["siblings"].dump(),
            R"([{"rfilename":"a.bin","size":5,"blob_id":"b1","lfs":{"size":5,"sha256":"abc","pointer_size":130}}])");
}

TEST(ModelInfoRecord, RefusedAnswers) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"author":"x"})", "missing field `id`"},
      {R"({"id":"a","modelId":"a","model_id":"a"})", "duplicate field `model_id`"},
      {R"({"id":"a","gated":true})", "invalid value: boolean `true`, expected \"auto\", \"manual\" or false"},
      {R"({"id":"a","gated":"sometimes"})", "unknown variant `sometimes`, expected one of `auto`, `manual`"},
      {R"({"id":"a","inference":"hot"})", "unknown variant `hot`, expected one of `warm`, `cold`, `frozen`"},
      {R"({"id":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","siblings":[{"size":1}]})", "missing field `rfilename`"},
      {R"({"id":"a","siblings":[{"rfilename":"f","lfs":{"size":1,"sha256":"s"}}]})", "missing field `pointer_size`"},
      {R"({"id":"a","safetensors":{"parameters":{}}})", "missing field `total`"},
      {R"({"id":"a","config":[1]})", "invalid type: sequence, expected a map"},
      {R"({"id":"a","config":{"x":)" + deep_array(100000) + "}}", "recursion limit exceeded"},
      {R"({"id":"a","widget_data":)" + deep_array(kivo::json::kMaxNesting) + "}", "recursion limit exceeded"},
      {R"({"id":"a","model-index":)" + deep_array(100000) + "}", "recursion limit exceeded"},
      {R"({"id":"a","gguf":)" + [] {
         std::string objects;
         for (int i = 0; i < 100000; ++i) objects += R"({"k":)";
         return objects;
       }() + "1}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto info = read(c.body);
    ASSERT_FALSE(info.ok()) << c.body;
    EXPECT_EQ(info.error(), c.error) << c.body;
  }
}

// A tree handed over without parse_json_strict: the values the record keeps
// are measured before they are copied or written.
TEST(ModelInfoRecord, KeptValuesOfATreeBuiltInCodeAreBounded) {
  // Built and moved, never copied: a copy would itself recurse that deep.
  auto deep = [] {
    nlohmann::json value = 1;
    for (int i = 0; i < 100000; ++i) {
      nlohmann::json outer = nlohmann::json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  for (const std::string field : {"config", "widget_data", "model_index", "gguf"}) {
    nlohmann::json record = {{"id", "a"}};
    if (field == "config" || field == "gguf") {
      record[field]["k"] = deep();
    } else {
      record[field] = deep();
    }
    auto info = read_model_info(record);
    ASSERT_FALSE(info.ok()) << field;
    EXPECT_EQ(info.error(), "recursion limit exceeded") << field;
  }
  auto shallow = read_model_info(nlohmann::json{{"id", "a"}, {"config", {{"k", {{"k", 1}}}}}});
  ASSERT_TRUE(shallow.ok()) << shallow.error();
  EXPECT_EQ(model_info_to_json(*shallow)["config"]["k"]["k"], 1);
}

TEST(ModelInfoRecord, GatedFalseIsKept) {
  auto info = read(R"({"id":"a","gated":false,"private":false})");
  ASSERT_TRUE(info.ok());
  auto j = model_info_to_json(*info);
  EXPECT_EQ(j["gated"], false);
  EXPECT_EQ(j["private"], false);
}

TEST(RepoListingRecord, FilesInTheHubsOrder) {
  auto listing = read_repo_listing(nlohmann::json::parse(
      R"({"sha":"c1","siblings":[{"rfilename":"z.txt"},{"rfilename":".gitattributes"},{"rfilename":"a/b.bin"}]})"));
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing->sha, "c1");
  EXPECT_EQ(listing->files, (std::vector<std::string>{"z.txt", ".gitattributes", "a/b.bin"}));
  EXPECT_EQ(read_repo_listing(nlohmann::json::parse(R"({"sha":"c"})")).error(), "missing field `siblings`");
  EXPECT_EQ(read_repo_listing(nlohmann::json::parse(R"({"siblings":[{}]})")).error(), "missing field `rfilename`");
}

}  // namespace
}  // namespace kivo::hub
