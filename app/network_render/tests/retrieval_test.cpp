// The retrieval of finished network renders from the fake service, and the
// rules by which a retrieved file takes its place in a local folder.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

#include "app/network_render/retrieval_loop.h"
#include "app/network_render/retrieved_files.h"
#include "app/network_render/tests/network_test_support.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "core/files/files.h"
#include "core/tensor/image_codec.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/runtime.h"
#include "service-client/apis/file_transfer.h"
#include "service-client/apis/network_render_api.h"

namespace kivo_lib::network_render {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace apis = kivo_art::apis;
using kivo_core::entities::RenderModelV3;

// A small PNG, with a render record embedded when an id is given.
std::string picture(const std::string& folder, const std::string& name, std::optional<std::string> id,
                    uint8_t shade = 40, std::optional<std::string> img2img = std::nullopt) {
  kivo_core::files::RgbImage image{2, 2, std::vector<uint8_t>(12, shade)};
  const std::string path = folder + "/" + name;
  EXPECT_TRUE(kivo_core::files::encode_image_file(image, path));
  if (id) {
    RenderModelV3 record;
    record.id = id;
    record.status = "RENDERED";
    record.pos = "a red fox";
    record.img2img = img2img;
    kivo_core::files::save_metadata(path, record);
  }
  return path;
}

std::optional<std::string> embedded_id(const std::string& path) {
  auto record = kivo_core::files::load_metadata(path);
  if (!record.ok() || !record->has_value()) return std::nullopt;
  return (*record)->id;
}

class RetrievalTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVO_SERVICE_URL", fake.base_address().c_str(), 1);
    user = fake.add_user({{"email", "sender@example.test"}});
    kivo_test::store_api_key(system, user.token);
    clock.set_auto_advance(true);
    fs::create_directories(scratch);
  }

  // A finished network render whose worker uploaded `files` (and the
  // sources named).
  std::string finished(const std::vector<std::string>& files, const std::optional<std::string>& source = std::nullopt) {
    json render = {{"status", "QUEUED"}, {"img2imgstrength", 0.5}, {"pos", "a red fox"}};
    const std::string id = fake.put_network_render({{"user_id", user.id}, {"status", "RENDERING"}, {"render", render}})["id"];
    const auto config = fake.configuration_with_key(user.token);
    for (const std::string& file : files) {
      EXPECT_TRUE(apis::file_transfer::upload_render_file(config, id, file).ok());
    }
    if (source) {
      EXPECT_TRUE(apis::file_transfer::upload_network_render_image(config, id, *source,
                                                                   apis::file_transfer::SourceSlot::First)
                      .ok());
    }
    kivo_art::models::UpdateNetworkRender done;
    done.status = kivo_art::models::NetworkRenderStatus::Finished;
    EXPECT_TRUE(apis::network_render_api::network_renders_id_put(config, id, done).ok());
    return id;
  }

  std::string status_of(const std::string& id) { return fake.state()["network_renders"][id]["status"]; }

  kivo_test::FakeServiceProcess fake;
  kivo_test::TempAppDir dir;
  std::string scratch = dir.home() + "/worker-side";
  kivo_core::db::DbHandle system = kivo_core::db::Database::open(dir.app() + "config/system.db");
  kivo_core::db::DbHandle queue = kivo_core::db::Database::open(dir.app() + "config/queue.db");
  kivo::runtime::FakeClock clock;
  kivo::runtime::Runtime runtime{kivo::runtime::RuntimeOptions{.worker_threads = 1, .clock = &clock}};
  kivo_test::SeededUser user;
};

TEST_F(RetrievalTest, AFinishedRenderComesHomeWithItsRecordAndSource) {
  const std::string source = picture(scratch, "cat.png", std::nullopt, 200);
  const std::string output = picture(scratch, "out.png", "local-1", 40, "/somewhere/else/cat.png");
  const std::string id = finished({output}, source);
  RenderModelV3 placeholder;
  placeholder.id = id;
  placeholder.status = "NETWORK";
  ASSERT_TRUE(kivo_core::db_queue::update_render(queue, placeholder));

  NetworkRenderRetrieval retrieval(system, queue, runtime, dir.app());
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Done);

  const std::string home_file = dir.app() + "renders/out.png";
  ASSERT_TRUE(fs::exists(home_file));
  auto record = kivo_core::files::load_metadata(home_file);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->img2img, dir.app() + "img2img/cat.png");
  EXPECT_EQ(kivo_test::read_bytes(dir.app() + "img2img/cat.png"), kivo_test::read_bytes(source));
  EXPECT_FALSE(kivo_core::db_queue::get_render(queue, id).ok());
  EXPECT_EQ(status_of(id), "DOWNLOADED");
  EXPECT_TRUE(fs::is_empty(dir.app() + "temp"));
}

TEST_F(RetrievalTest, ARenderThatCannotBeDownloadedWaitsWhileTheNextComesHome) {
  const std::string broken =
      fake.put_network_render({{"user_id", user.id}, {"status", "FINISHED"},
                               {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.0}}}})["id"];
  const std::string good = finished({picture(scratch, "good.png", "local-2")});
  NetworkRenderRetrieval retrieval(system, queue, runtime, dir.app());
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Done);
  EXPECT_EQ(status_of(good), "DOWNLOADED");
  EXPECT_EQ(status_of(broken), "FINISHED");
  EXPECT_TRUE(fs::exists(dir.app() + "renders/good.png"));
}

TEST_F(RetrievalTest, AFileWithoutARenderRecordIsNotKept) {
  kivo_test::write_bytes(scratch + "/notes.txt", "not a picture");
  const std::string id = finished({scratch + "/notes.txt"});
  NetworkRenderRetrieval retrieval(system, queue, runtime, dir.app());
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Done);
  EXPECT_FALSE(fs::exists(dir.app() + "renders/notes.txt"));
  EXPECT_EQ(status_of(id), "FINISHED");
  kivo_art::models::NetworkRender nr;
  nr.id = id;
  nr.render_files = std::vector<std::string>{"notes.txt"};
  EXPECT_EQ(api_get_network_render_finished(nr, system, dir.app()).error(), "json render conversion failure");
}

TEST_F(RetrievalTest, APictureBeyondTheImageLimitsIsNotKept) {
  // A render's PNG, record and all, whose header claims 100000 x 100000
  // pixels (its header chunk's checksum mended to match).
  std::string png = kivo_test::read_bytes(picture(scratch, "vast.png", "local-3"));
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  for (size_t at : {16u, 20u}) {
    const uint32_t side = 100000;
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(side >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  kivo_test::write_bytes(scratch + "/vast.png", png);
  ASSERT_EQ(embedded_id(scratch + "/vast.png"), "local-3");  // a record the retrieval would otherwise keep

  const std::string id = finished({scratch + "/vast.png"});
  NetworkRenderRetrieval retrieval(system, queue, runtime, dir.app());
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Done);
  EXPECT_FALSE(fs::exists(dir.app() + "renders/vast.png"));
  EXPECT_EQ(status_of(id), "FINISHED");
  EXPECT_TRUE(fs::is_empty(dir.app() + "temp"));
  kivo_art::models::NetworkRender nr;
  nr.id = id;
  nr.render_files = std::vector<std::string>{"vast.png"};
  EXPECT_EQ(api_get_network_render_finished(nr, system, dir.app()).error(),
            "the PNG picture's size 100000x100000 is outside the supported range (sides 1 to 16384, "
            "at most 268435456 pixels)");
}

TEST_F(RetrievalTest, NothingIsAskedWithTheSwitchOffOrLoggedOut) {
  NetworkRenderRetrieval retrieval(system, queue, runtime, dir.app());
  (void)kivo_core::db_system::update_settings_with(system, [](kivo_core::entities::KivoSettings& s) {
    s.auto_download_images = false;
    return true;
  });
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Off);
  (void)kivo_core::db_system::update_settings_with(system, [](kivo_core::entities::KivoSettings& s) {
    s.auto_download_images = true;
    s.rerorez_settings.api_key.clear();
    return true;
  });
  EXPECT_EQ(retrieval.run_cycle(), CycleEnd::Off);
  EXPECT_TRUE(fake.journal().empty());
}

struct PlacementCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> present;  // file name, embedded id
  bool same_bytes_as_present;  // the first present file has the incoming bytes
  std::string expected;        // the name the incoming file ends under
};

TEST(RetrievedFilePlacement, AServiceNamedFileReplacesOnlyAFileOfTheSameRender) {
  const PlacementCase cases[] = {
      {"free name", {}, false, "out.png"},
      {"foreign file kept", {{"out.png", "someone-else"}}, false, "out-1.png"},
      {"file without record kept", {{"out.png", std::nullopt}}, false, "out-1.png"},
      {"same render replaced", {{"out.png", "r1"}}, false, "out.png"},
      {"identical bytes kept", {{"out.png", "r1"}}, true, "out.png"},
      {"next free number", {{"out.png", "a"}, {"out-1.png", "b"}}, false, "out-2.png"},
      {"same render under a number", {{"out.png", "a"}, {"out-1.png", "r1"}}, false, "out-1.png"},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    kivo_test::TempAppDir dir;
    const std::string folder = dir.app() + "renders";
    const std::string staged_folder = dir.app() + "temp";
    const std::string incoming = picture(staged_folder, "incoming.png", "r1", 90);
    std::vector<std::string> before;
    for (size_t i = 0; i < c.present.size(); ++i) {
      const auto& [name, id] = c.present[i];
      if (i == 0 && c.same_bytes_as_present) {
        fs::copy_file(incoming, folder + "/" + name);
      } else {
        picture(folder, name, id, static_cast<uint8_t>(10 + i));
      }
      before.push_back(kivo_test::read_bytes(folder + "/" + name));
    }
    const std::string incoming_bytes = kivo_test::read_bytes(incoming);
    auto placed = place_retrieved_file(incoming, folder, "out.png", "r1");
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, folder + "/" + c.expected);
    EXPECT_EQ(kivo_test::read_bytes(*placed), incoming_bytes);
    EXPECT_FALSE(fs::exists(incoming));
    for (size_t i = 0; i < c.present.size(); ++i) {
      if (c.present[i].first == c.expected) continue;
      EXPECT_EQ(kivo_test::read_bytes(folder + "/" + c.present[i].first), before[i]) << c.present[i].first;
    }
  }
}

}  // namespace
}  // namespace kivo_lib::network_render
