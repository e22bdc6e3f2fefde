// The hand-built file transfers: multipart part order and file names, the
// key and user-agent rules, refused uploads failing, downloads written under
// safe base names (never outside the target folder), refused downloads with
// their typed body, local write failures, and downloads held to the size
// limit of their kind and to the image limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service-client/apis/file_transfer.h"
#include "service-client/apis/network_render_api.h"
#include "service-client/apis/user_api.h"
#include "service-client/tests/fake_service_process.h"
#include "service-client/tests/raw_responder.h"

namespace {

using namespace kivo_art;
using namespace kivo_art::apis;
using namespace kivo_art::apis::file_transfer;
using nlohmann::json;
namespace fs = std::filesystem;

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A PNG's signature and header chunk declaring this size, then image bytes.
std::string png_head(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x02\0\0\0", 5) + be32(0) + be32(4) + "IDAT" + "xxxx" + be32(0);
}

// A JPEG: an APP0 segment, a fill byte, then the frame header `frame` (a
// baseline or progressive start of frame) of this size.
std::string jpeg_head(uint32_t width, uint32_t height, char frame = '\xC0') {
  return std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14) +
         "\xFF\xFF" + frame + be16(17) + "\x08" + be16(height) + be16(width) + "\x03" + std::string(9, '\x11') +
         "\xFF\xDA" + be16(8) + std::string(6, '\0');
}

class service_transfers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new kivo_test::FakeServiceProcess();
    user_ = fake_->add_user({{"email", "owner@example.test"}, {"token", "key-of-owner"}});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->clear_faults();
    std::string pattern = (fs::temp_directory_path() / "kivo-transfer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directory(folder_ + "/out");
    config_ = fake_->configuration_with_key(user_.token);
    models::CreateNetworkRender create;
    create.render.img2imgstrength = 0.5;
    auto created = network_render_api::network_render_post(config_, create);
    ASSERT_TRUE(created.ok());
    nr_ = created->id;
    fake_->clear_journal();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> out_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_ + "/out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static kivo_test::FakeServiceProcess* fake_;
  static kivo_test::SeededUser user_;
  std::string folder_;
  Configuration config_;
  std::string nr_;
};

kivo_test::FakeServiceProcess* service_transfers::fake_ = nullptr;
kivo_test::SeededUser service_transfers::user_;

TEST_F(service_transfers, UploadsSendNameIdAndFileInThisOrder) {
  struct Row {
    std::string what;
    std::string path;
    std::string file_name;  // on disk
    std::string sent_name;
    std::string kind;  // where the fake keeps it
    std::function<ApiResult<UploadReply, UploadError>(const Configuration&, const std::string&, const std::string&)>
        upload;
  };
  const Row rows[] = {
      {"output", "/network_renders_file", "out 1.png", "out 1.png", "file",
       [](const Configuration& c, const std::string& id, const std::string& p) { return upload_render_file(c, id, p); }},
      {"image", "/network_renders_image", "prev.png", "prev.png", "image",
       [](const Configuration& c, const std::string& id, const std::string& p) { return upload_render_image(c, id, p); }},
      {"first source", "/network_renders_img2img", "my source?.png", "my_source.png", "img2img",
       [](const Configuration& c, const std::string& id, const std::string& p) {
         return upload_network_render_image(c, id, p, SourceSlot::First);
       }},
      {"second source", "/network_renders_img2img2", ".hidden src.jpg", "hidden_src.jpg", "img2img2",
       [](const Configuration& c, const std::string& id, const std::string& p) {
         return upload_network_render_image(c, id, p, SourceSlot::Second);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake_->clear_journal();
    const std::string path = write_file(row.file_name, "bytes of " + row.what);
    auto r = row.upload(config_, nr_, path);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->content)["stored"], row.sent_name);

    const json e = fake_->journal()[0];
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["path"], row.path);
    EXPECT_EQ(e["headers"]["x-api-key"], user_.token);
    EXPECT_FALSE(e["headers"].contains("user-agent"));
    ASSERT_EQ(e["parts"].size(), 3u);
    EXPECT_EQ(e["parts"][0]["name"], "name");
    EXPECT_EQ(e["parts"][0]["content"], row.sent_name);
    EXPECT_EQ(e["parts"][1]["name"], "network_render_id");
    EXPECT_EQ(e["parts"][1]["content"], nr_);
    EXPECT_EQ(e["parts"][2]["name"], "file");
    EXPECT_EQ(e["parts"][2]["filename"], row.sent_name);
    EXPECT_EQ(e["parts"][2]["content_type"], "application/octet-stream");
    EXPECT_EQ(e["parts"][2]["content"], "bytes of " + row.what);
    EXPECT_EQ(fake_->state()["files"][nr_][row.kind].back()["name"], row.sent_name);
  }
  auto nr = network_render_api::network_renders_id_get(config_, nr_);
  ASSERT_TRUE(nr.ok());
  EXPECT_EQ(nr->render_files, std::vector<std::string>{"out 1.png"});
}

TEST_F(service_transfers, ARefusedUploadFails) {
  const std::string path = write_file("a.png", "x");
  auto unknown = upload_render_file(config_, "no-such-render", path);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "error in response: status code 404 Not Found");
  ASSERT_TRUE(unknown.error().response()->entity);
  EXPECT_EQ(unknown.error().response()->entity->variant(), "UnknownValue");

  auto anonymous = upload_render_file(fake_->configuration(), nr_, path);
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().response()->status, 401);

  fake_->add_fault({{"method", "POST"}, {"path", "/network_renders_file"}, {"status", 302}, {"body", ""}});
  auto redirected = upload_render_file(config_, nr_, path);
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().response()->status, 302);
}

TEST_F(service_transfers, UploadsOfMissingOrNamelessFilesSendNothing) {
  auto missing = upload_render_file(config_, nr_, folder_ + "/absent.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().to_string(), "error in IO: No such file or directory");
  auto folder = upload_render_image(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
  auto dots = upload_network_render_image(config_, nr_, folder_ + "/..", SourceSlot::First);
  ASSERT_FALSE(dots.ok());
  const std::string only_dots = write_file("...", "x");
  auto unsafe = upload_network_render_image(config_, nr_, only_dots, SourceSlot::First);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_TRUE(fake_->journal().empty());
}

TEST_F(service_transfers, DownloadsAreWrittenUnderSafeNamesInsideTheFolder) {
  struct Row {
    std::string given;     // the name the service gives
    std::string expected;  // the name written
  };
  const Row rows[] = {
      {"result.png", "result.png"},
      {"../../escape.png", "escape.png"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.png", "win.png"},
      {"a b\tc.png", "a_b_c.png"},
      {"%2E%2E%2Fencoded.png", "encoded.png"},
      {".bashrc", "bashrc"},
      {"qu\"ote.png", "quote.png"},
      {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    fake_->add_file({{"network_render_id", nr_}, {"kind", "file"}, {"name", row.given}, {"content", "data:" + row.given}});
    auto r = api_get_network_render_finished(config_, nr_, folder_ + "/out");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->file_name, row.expected);
    EXPECT_EQ(r->path, folder_ + "/out/" + row.expected);
    EXPECT_EQ(read_file(r->path), "data:" + row.given);
    EXPECT_EQ(r->size, ("data:" + row.given).size());
  }
  EXPECT_FALSE(fs::exists(folder_ + "/escape.png"));
  EXPECT_FALSE(fs::exists(fs::path(folder_).parent_path() / "escape.png"));
  for (const std::string& name : out_names()) EXPECT_FALSE(name.starts_with(".kivo-download")) << name;
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/out/result.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(service_transfers, DownloadRequestsCarryTheUserAgentAndNoKey) {
  fake_->add_file({{"network_render_id", nr_}, {"kind", "img2img2"}, {"name", "src.png"}, {"content", "s"}});
  auto r = api_get_network_render_image_source(config_, nr_, SourceSlot::Second, folder_ + "/out");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  fake_->add_profile_image({{"user_id", "u 1/2"}, {"name", "me.png"}, {"content", "face"}});
  auto p = user_api::profile_image_id_get(config_, "u 1/2", folder_ + "/out");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(read_file(p->path), "face");
  const json journal = fake_->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["path"], "/network_renders_img2img2/" + nr_);
  EXPECT_EQ(journal[1]["path"], "/profile_image/u+1%2F2");
  for (const json& e : journal) {
    EXPECT_EQ(e["method"], "GET");
    EXPECT_FALSE(e["headers"].contains("x-api-key"));
    EXPECT_EQ(e["headers"]["user-agent"], kDefaultUserAgent);
  }
}

TEST_F(service_transfers, ARefusedDownloadCarriesItsTypedBodyAndWritesNothing) {
  auto none = api_get_network_render_finished(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(none.ok());
  ASSERT_NE(none.error().response(), nullptr);
  EXPECT_EQ(none.error().response()->status, 404);
  EXPECT_EQ(none.error().response()->entity->variant(), "Status404");

  fake_->add_fault({{"method", "GET"},
                    {"path", "/network_renders_file/" + nr_},
                    {"status", 304},
                    {"body", ""},
                    {"headers", {{"Content-Disposition", "attachment; filename=x.png"}}}});
  auto not_modified = api_get_network_render_finished(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(not_modified.ok());
  EXPECT_EQ(not_modified.error().response()->status, 304);

  fake_->add_fault({{"method", "GET"},
                    {"path", "/network_renders_file/" + nr_},
                    {"status", 500},
                    {"body", "<html>down</html>"},
                    {"content_type", "text/html"}});
  auto html = api_get_network_render_finished(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().response()->content, "<html>down</html>");
  EXPECT_FALSE(html.error().response()->entity);
  EXPECT_TRUE(out_names().empty());
}

TEST_F(service_transfers, ADownloadWithoutAUsableNameOrCutShortLeavesNoFile) {
  fake_->add_fault({{"method", "GET"},
                    {"path", "/network_renders_file/" + nr_},
                    {"status", 200},
                    {"body", "bytes"},
                    {"content_type", "application/octet-stream"}});
  auto nameless = api_get_network_render_finished(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().kind(), ErrorKind::Decode);

  fake_->add_fault({{"method", "GET"},
                    {"path", "/network_renders_file/" + nr_},
                    {"status", 200},
                    {"body", "bytes"},
                    {"headers", {{"Content-Disposition", "attachment; filename=\"..\""}}}});
  EXPECT_FALSE(api_get_network_render_finished(config_, nr_, folder_ + "/out").ok());

  fake_->add_fault({{"method", "GET"},
                    {"path", "/network_renders_file/" + nr_},
                    {"status", 200},
                    {"body", std::string(4096, 'x')},
                    {"reset_after", 100},
                    {"headers", {{"Content-Disposition", "attachment; filename=cut.png"}}}});
  auto cut = api_get_network_render_finished(config_, nr_, folder_ + "/out");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(out_names().empty());
}

TEST_F(service_transfers, PicturesBeyondTheImageLimitsAreRefusedFromTheirHeader) {
  const std::string outside = " is outside the supported range (sides 1 to 16384, at most 268435456 pixels)";
  struct Row {
    std::string what;
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"PNG within the limits", "a.png", png_head(512, 384), ""},
      {"PNG at the pixel limit", "a.png", png_head(16384, 16384), ""},
      {"PNG a pixel too wide", "a.png", png_head(16385, 16), "the PNG picture's size 16385x16" + outside},
      {"PNG of 100000 by 100000", "a.png", png_head(100000, 100000), "the PNG picture's size 100000x100000" + outside},
      {"PNG with an empty side", "a.png", png_head(0, 16), "the PNG picture's size 0x16" + outside},
      {"PNG without its header chunk", "a.png",
       std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IDAT" + png_head(1, 1), "the PNG header is unreadable"},
      {"PNG cut inside its header", "a.png", png_head(512, 512).substr(0, 20), "the PNG header is unreadable"},
      {"JPEG within the limits", "a.jpg", jpeg_head(640, 480), ""},
      {"progressive JPEG too tall", "a.jpg", jpeg_head(100, 20000, '\xC2'),
       "the JPEG picture's size 100x20000" + outside},
      {"JPEG without a frame header", "a.jpg", std::string("\xFF\xD8\xFF\xD9", 4), "the JPEG header is unreadable"},
      {"JPEG whose segment runs past its end", "a.jpg", std::string("\xFF\xD8\xFF\xE1", 4) + be16(60000) + "abc",
       "the JPEG header is unreadable"},
      {"a file that is no picture", "notes.txt", "plain text", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake_->add_fault({{"method", "GET"},
                      {"path", "/network_renders_file/" + nr_},
                      {"status", 200},
                      {"body_hex", to_hex(row.body)},
                      {"content_type", "application/octet-stream"},
                      {"headers", {{"Content-Disposition", "attachment; filename=" + row.name}}}});
    auto r = api_get_network_render_finished(config_, nr_, folder_ + "/out");
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(read_file(r->path), row.body);
      fs::remove(r->path);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
      EXPECT_EQ(r.error().to_string(), "error in json: " + row.error);
    }
    EXPECT_TRUE(out_names().empty());
  }
  // Sources and profile images are held to the same limits.
  const std::string huge = to_hex(png_head(100000, 100000));
  auto header = json{{"Content-Disposition", "attachment; filename=big.png"}};
  fake_->add_fault({{"method", "GET"}, {"path", "/network_renders_img2img/" + nr_}, {"status", 200},
                    {"body_hex", huge}, {"headers", header}});
  auto source = api_get_network_render_image_source(config_, nr_, SourceSlot::First, folder_ + "/out");
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().kind(), ErrorKind::Decode);
  fake_->add_fault({{"method", "GET"}, {"path", "/profile_image/u1"}, {"status", 200}, {"body_hex", huge},
                    {"headers", header}});
  auto profile = user_api::profile_image_id_get(config_, "u1", folder_ + "/out");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().kind(), ErrorKind::Decode);
  EXPECT_TRUE(out_names().empty());
}

TEST_F(service_transfers, ADeclaredLengthBeyondTheLimitIsRefusedBeforeAnyByteIsWritten) {
  // A 1.5 GiB "picture": the head alone is read.
  kivo_test::RawResponder responder(
      "HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\nContent-Type: image/png\r\n"
      "Content-Disposition: attachment; filename=huge.png\r\n\r\n" +
      png_head(512, 512));
  Configuration config = config_;
  config.base_address = responder.base_address();
  auto r = api_get_network_render_finished(config, nr_, folder_ + "/out");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(r.error().to_string(),
            "error in http: the file is larger than the client accepts (1610612736 bytes, at most 268435456)");
  EXPECT_TRUE(out_names().empty());

  // Without a limit, a petabyte still does not fit the folder's disk.
  kivo_test::RawResponder petabyte(
      "HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n"
      "Content-Disposition: attachment; filename=huge.bin\r\n\r\nxyz");
  config.base_address = petabyte.base_address();
  DownloadLimits unlimited;
  unlimited.max_bytes = UINT64_MAX;
  auto p = download_file(config, "/network_renders_file/" + nr_, folder_ + "/out", unlimited);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "error in IO: not enough free disk space for 1125899906842624 bytes");
  EXPECT_TRUE(out_names().empty());
}

TEST_F(service_transfers, ABodyGrowingPastItsKindsLimitIsCutOff) {
  DownloadLimits limits;
  limits.max_bytes = 1000;
  limits.max_video_bytes = 4000;
  struct Row {
    std::string what;
    std::string name;
    size_t size;
    bool declared;  // with a Content-Length, else read until the connection closes
    std::string error_end;  // empty: accepted
  };
  const Row rows[] = {
      {"a picture within its limit", "a.png", 1000, true, ""},
      {"a picture past its limit", "a.png", 3000, true, "(3000 bytes, at most 1000)"},
      {"a picture growing past its limit", "a.png", 5000, false, "(more than 1000 bytes)"},
      {"a video within the video limit", "clip.MP4", 3000, true, ""},
      {"a video growing past the video limit", "clip.mp4", 9000, false, "(more than 4000 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
                       "attachment; filename=" + row.name + "\r\n";
    head += row.declared ? "Content-Length: " + std::to_string(row.size) + "\r\n" : "Connection: close\r\n";
    kivo_test::RawResponder responder(head + "\r\n" + std::string(row.size, 'v'));
    Configuration config = config_;
    config.base_address = responder.base_address();
    auto r = download_file(config, "/network_renders_file/" + nr_, folder_ + "/out", limits);
    if (row.error_end.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->size, row.size);
      fs::remove(r->path);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
      const std::string text = r.error().to_string();
      EXPECT_EQ(text.rfind("error in http: the file is larger than the client accepts (", 0), 0u) << text;
      EXPECT_TRUE(text.ends_with(row.error_end)) << text;
    }
    EXPECT_TRUE(out_names().empty());
  }
}

TEST_F(service_transfers, ADownloadIntoAMissingFolderIsAnIoError) {
  fake_->add_file({{"network_render_id", nr_}, {"kind", "file"}, {"name", "r.png"}, {"content", "r"}});
  auto r = api_get_network_render_finished(config_, nr_, folder_ + "/no/such/folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().to_string(), "error in IO: No such file or directory");
}

}  // namespace
