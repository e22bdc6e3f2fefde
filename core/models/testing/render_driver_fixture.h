// What the render driver tests share: a fresh folder with a queue store that
// holds render "1" as RENDERING, the stored render read back, a probe that
// notes "event STATUS step" at each driver event, the checks of a written
// picture and of reproducible renders, and the table-driven check that bad
// settings fail before the hub is asked.
#pragma once

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/tensor/image_io.h"
#include "platform/hub/hub_client.h"

namespace kivo_test {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One setting changed away from a good render and the error it must give.
template <typename Args>
struct BadSetting {
  std::function<void(Args&)> change;
  std::string message;
};

class RenderDriverTest : public ::testing::Test {
 protected:
  using RenderModelV3 = kivo_core::entities::RenderModelV3;

  // The folder is named after `stem`.
  void open_queue(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    queue_ = kivo_core::db_queue::load_queue_at((dir_ / "queue.db").string());
    RenderModelV3 r;
    r.id = "1";
    r.status = "RENDERING";
    ASSERT_TRUE(kivo_core::db_queue::update_render(queue_, r).ok());
  }

  void TearDown() override {
    queue_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  RenderModelV3 stored() {
    auto r = kivo_core::db_queue::get_render(queue_, "1");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : RenderModelV3{};
  }

  // For a driver's run options: notes "event STATUS step" of render "1".
  std::function<void(const std::string&)> status_probe(std::vector<std::string>& seen) {
    return [this, &seen](const std::string& event) {
      const auto r = stored();
      seen.push_back(event + " " + r.status + (r.step ? " " + std::to_string(*r.step) : std::string()));
    };
  }

  // A client of `endpoint` with an empty cache in the folder.
  kivo::Result<kivo::hub::HubClient> hub_client_at(const std::string& endpoint) const {
    kivo::hub::HubOptions options;
    options.endpoint = endpoint;
    options.cache_dir = dir_ / "empty-cache";
    return kivo::hub::HubClient::create(options);
  }

  // The picture at `path` is `height` x `width` and not flat.
  static void expect_picture(const std::string& path, int64_t height, int64_t width) {
    auto pixels = kivo_core::files::image_to_tensor(path, kivo::tensor::DType::F32);
    ASSERT_TRUE(pixels.ok()) << pixels.error();
    EXPECT_EQ(pixels->sizes(), (at::IntArrayRef{1, 3, height, width}));
    EXPECT_GT(pixels->std().item<float>(), 0.01f);
  }

  // The record embedded in the PNG at `path`; none (and a failure) when it
  // cannot be read or holds none.
  static std::optional<RenderModelV3> embedded_record(const std::string& path) {
    auto record = kivo_core::files::png_load_metadata(path);
    EXPECT_TRUE(record.ok()) << record.error();
    if (!record.ok()) return std::nullopt;
    EXPECT_TRUE(record->has_value());
    return *record;
  }

  // `render` gives the same bytes for `first` and `second`, and others for
  // `other`.
  template <typename Args, typename Render>
  static void expect_reproducible(const Args& first, const Args& second, const Args& other, Render render) {
    for (const auto& a : {first, second, other}) {
      const auto status = render(a);
      ASSERT_TRUE(status.ok()) << status.error();
    }
    EXPECT_EQ(file_bytes(first.filename), file_bytes(second.filename));
    EXPECT_NE(file_bytes(first.filename), file_bytes(other.filename));
  }

  // Each case's settings, rendered with `render`, fail with its message.
  template <typename Args, typename Render>
  void expect_refused(const std::vector<BadSetting<Args>>& cases, const Args& good, Render render) {
    for (const auto& c : cases) {
      Args a = good;
      c.change(a);
      const auto status = render(a);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.message);
    }
  }

  std::filesystem::path dir_;
  kivo_core::db::DbHandle queue_;
};

}  // namespace kivo_test
