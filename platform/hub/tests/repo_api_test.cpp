// The repository listing and the model-info request through the fake hub,
// with the hub's coded errors.
#include <gtest/gtest.h>

#include "platform/hub/hub_client.h"
#include "platform/hub/tests/hub_test_support.h"

namespace kivo::hub {
namespace {

using testing::FakeFile;
using testing::FakeHub;
using testing::FakeRepo;
using testing::TempDir;

class RepoApi : public ::testing::Test {
 protected:
  HubClient client(std::optional<std::string> token = std::nullopt) {
    return HubClient::create(testing::fake_hub_options(hub, dir.path(), std::move(token))).value();
  }
  FakeHub hub;
  TempDir dir;
};

TEST_F(RepoApi, ListingGivesEveryFileInTheHubsOrder) {
  hub.add_repo("o/n", FakeRepo()
                          .add("README.md", FakeFile::text("#"))
                          .add(".gitattributes", FakeFile::text("*"))
                          .add("unet/w.safetensors", FakeFile::text("w")));
  auto listing = client().model("o/n").info();
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing->files, (std::vector<std::string>{"README.md", ".gitattributes", "unet/w.safetensors"}));
  EXPECT_EQ(listing->sha, FakeRepo().commit);
  EXPECT_EQ(hub.journal().at(0).target, "/api/models/o/n/revision/main");
}

TEST_F(RepoApi, ListingErrorsArePlainRequestErrors) {
  auto listing = client().model("o/unknown").info();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "request error: HTTP status client error (401 Unauthorized) for url (" + hub.endpoint() +
                                 "/api/models/o/unknown/revision/main)");
}

TEST_F(RepoApi, ModelInfoReadsTheRecord) {
  hub.add_repo("o/n", FakeRepo().add("a.bin", FakeFile::text("a")));
  auto info = client().model("o/n").model_info();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->id, "o/n");
  EXPECT_EQ(info->model_id, "o/n");
  EXPECT_EQ(info->created_at, "2024-01-01T00:00:00.000Z");
  ASSERT_TRUE(info->siblings.has_value());
  EXPECT_EQ(info->siblings->at(0).rfilename, "a.bin");
}

TEST_F(RepoApi, ModelInfoCodedErrors) {
  auto url = [&](const std::string& id, const std::string& rev = "main") {
    return hub.endpoint() + "/api/models/" + id + "/revision/" + rev;
  };
  FakeRepo gated;
  gated.gated = true;
  hub.add_repo("o/gated", gated);
  FakeRepo disabled;
  disabled.error_status = 403;
  disabled.error_message = "Access to this resource is disabled.";
  hub.add_repo("o/disabled", disabled);
  FakeRepo entry;
  entry.error_status = 404;
  entry.error_code = "EntryNotFound";
  hub.add_repo("o/entry", entry);
  FakeRepo not_found_404;
  not_found_404.error_status = 404;
  not_found_404.error_code = "RepoNotFound";
  hub.add_repo("o/gone", not_found_404);
  FakeRepo busy;
  busy.error_status = 429;
  hub.add_repo("o/busy", busy);

  struct Case {
    std::string id;
    std::string revision;
    std::string error;
  };
  const Case cases[] = {
      {"o/missing", "main", "Repository Not Found for url: " + url("o/missing")},
      {"o/gated", "main", "Cannot access gated repo for url: " + url("o/gated")},
      {"o/disabled", "main", "Cannot access repo - access to resource is disabled for url: " + url("o/disabled")},
      {"o/entry", "main", "Entry Not Found for url: " + url("o/entry")},
      {"o/gated", "v9", "Cannot access gated repo for url: " + url("o/gated", "v9")},
      // RepoNotFound counts as such only with 401; otherwise the plain error with the body.
      {"o/gone", "main",
       "request error: HTTP status client error (404 Not Found) for url (" + url("o/gone") +
           "): {\"error\":\"\"}"},
      {"o/busy", "main",
       "request error: HTTP status client error (429 Too Many Requests) for url (" + url("o/busy") +
           "): {\"error\":\"\"}"},
  };
  for (const auto& c : cases) {
    auto info = client().model(c.id, c.revision).model_info();
    ASSERT_FALSE(info.ok()) << c.id;
    EXPECT_EQ(info.error(), c.error) << c.id;
  }
}

TEST_F(RepoApi, ModelInfoRevisionNotFound) {
  hub.add_repo("o/n", FakeRepo());
  auto info = client().model("o/n", "nope").model_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Revision Not Found for url: " + hub.endpoint() + "/api/models/o/n/revision/nope");
}

TEST_F(RepoApi, ModelInfoThatDoesNotDecodeIsARequestError) {
  FakeRepo repo;
  repo.model_info_body = R"({"author":"o"})";
  hub.add_repo("o/n", repo);
  auto info = client().model("o/n").model_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "request error: error decoding response body: missing field `id`");
}

TEST_F(RepoApi, ModelInfoNestedTooDeepIsARequestError) {
  FakeRepo repo;
  repo.model_info_body = R"({"id":"o/n","config":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  hub.add_repo("o/n", repo);
  auto info = client().model("o/n").model_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "request error: error decoding response body: recursion limit exceeded");
}

TEST_F(RepoApi, PrivateRepositoriesNeedTheToken) {
  FakeRepo repo;
  repo.token = "hf_abc";
  hub.add_repo("o/p", repo.add("f", FakeFile::text("x")));
  EXPECT_TRUE(client("hf_abc").model("o/p").model_info().ok());
  EXPECT_TRUE(client("hf_abc").model("o/p").info().ok());
  EXPECT_FALSE(client().model("o/p").model_info().ok());
  for (const auto& e : hub.journal()) {
    if (!e.has_header("authorization")) continue;
    EXPECT_EQ(e.header("authorization"), "Bearer hf_abc");
  }
}

}  // namespace
}  // namespace kivo::hub
