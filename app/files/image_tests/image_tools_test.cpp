// The seven image tools through the interface's command table, on the
// fixtures of tools/image/image_tool_references.py: rotation and inversion
// exact, luminance and blur within one level, resampling within two levels
// of PIL (numpy for the Gaussian kernel), edges against a numpy Canny of the
// same steps; noise statistics; output names and folders; refusals.
#include "app/files/image_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/commands/tests/command_test_support.h"
#include "app/files/output_names.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::answered_path;
using testing::call;
using testing::Pixels;
using testing::read_png;

const char* const kSources[] = {"rgb.png",    "rgba.png",  "grey.png",     "rgb16.png",
                                "grey16.png", "photo.jpg", "lossless.webp"};

std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The largest difference between two images of one shape, leaving out
// `margin` pixels at every side.
int max_difference(const Pixels& a, const Pixels& b, uint32_t margin = 0) {
  if (a.width != b.width || a.height != b.height || a.bands != b.bands) return 1000;
  int worst = 0;
  for (uint32_t y = margin; y + margin < a.height; ++y) {
    for (uint32_t x = margin; x + margin < a.width; ++x) {
      for (uint32_t c = 0; c < a.bands; ++c) {
        const size_t i = (static_cast<size_t>(y) * a.width + x) * a.bands + c;
        worst = std::max(worst, std::abs(int(a.data[i]) - int(b.data[i])));
      }
    }
  }
  return worst;
}

class ImageTools : public ::testing::Test {
 protected:
  void SetUp() override { fixtures_ = testing::script_fixtures("tools/image/image_tool_references.py"); }

  testing::Answer tool(const std::string& name, nlohmann::json args) { return call(name, args, state_); }
  std::string source(const std::string& name) const { return (fixtures_ / name).string(); }
  Pixels reference(const std::string& name) const { return read_png((fixtures_ / name).string()); }
  fs::path temp() const { return fs::path(home_.path()) / "KIVO" / "temp"; }
  fs::path resized() const { return fs::path(home_.path()) / "KIVO" / "resized"; }

  commands::testing::TempHome home_;
  commands::AppState state_ = home_.state();
  fs::path fixtures_;
};

TEST_F(ImageTools, RotateInvertLumaBlurAndEdgesMatchTheReferences) {
  for (const std::string name : kSources) {
    SCOPED_TRACE(name);
    const std::string stem = stem_of(name);
    struct Check {
      const char* command;
      const char* suffix;
      uint32_t bands;
      int tolerance;
      uint32_t margin;
      nlohmann::json extra;
    };
    const Check checks[] = {
        {"rotate_image", "rotate", 3, 0, 0, {}},
        {"invert_image", "invert", 3, 0, 0, {}},
        {"luma_map", "luma", 1, 1, 0, {}},
        {"gaussian_blur", "blur", 3, 1, 3, {{"sigma", 1.5}}},
    };
    for (const Check& check : checks) {
      nlohmann::json args = {{"path", source(name)}};
      for (const auto& [key, value] : check.extra.items()) args[key] = value;
      const auto answer = tool(check.command, args);
      const std::string path = answered_path(answer);
      ASSERT_EQ(path, (temp() / (stem + "-" + check.suffix + ".png")).string()) << answer.text;
      const Pixels out = read_png(path);
      EXPECT_EQ(out.bands, check.bands) << check.command;
      EXPECT_FALSE(out.has_alpha);
      EXPECT_LE(max_difference(out, reference(stem + "." + check.suffix + ".png"), check.margin), check.tolerance)
          << check.command;
    }

    const Pixels edges = read_png(answered_path(tool("find_edges", {{"path", source(name)}})));
    const Pixels expected = reference(stem + ".edge.png");
    ASSERT_EQ(edges.bands, 1u);
    ASSERT_EQ(edges.data.size(), expected.data.size());
    size_t same = 0, edge_pixels = 0;
    for (size_t i = 0; i < edges.data.size(); ++i) {
      EXPECT_TRUE(edges.data[i] == 0 || edges.data[i] == 255);
      same += edges.data[i] == expected.data[i];
      edge_pixels += edges.data[i] == 255;
    }
    EXPECT_GE(same, edges.data.size() * 99 / 100);
    EXPECT_GT(edge_pixels, 0u);
  }
}

TEST_F(ImageTools, BlurWithSigmaEightUsesRadiusSixteen) {
  const Pixels out = read_png(answered_path(tool("gaussian_blur", {{"path", source("rgb.png")}, {"sigma", 8}})));
  EXPECT_LE(max_difference(out, reference("rgb.blur8.png")), 1);
}

TEST_F(ImageTools, ResizeMatchesEveryFilter) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{53, 41}, {19, 11}, {37, 9}};
  for (const std::string name : {"rgb.png", "rgba.png"}) {
    for (const auto& [w, h] : sizes) {
      for (const std::string filter : {"Nearest", "Triangle", "CatmullRom", "Gaussian", "Lanczos3"}) {
        SCOPED_TRACE(name + " " + filter + " " + std::to_string(w) + "x" + std::to_string(h));
        const auto answer =
            tool("image_resize", {{"path", source(name)}, {"nwidth", w}, {"nheight", h}, {"filter", filter}});
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        ASSERT_EQ(answered_path(answer), (resized() / (stem_of(name) + "-_" + size + ".png")).string()) << answer.text;
        const Pixels out = read_png(answered_path(answer));
        EXPECT_EQ(out.bands, 3u);
        const int tolerance = filter == "Nearest" ? 0 : 2;
        EXPECT_LE(max_difference(out, reference(stem_of(name) + ".resize-" + filter + "-" + size + ".png")), tolerance);
      }
    }
  }
}

TEST_F(ImageTools, ResizeFilterNamesAndSameSize) {
  auto resize = [&](const std::string& filter, uint32_t w, uint32_t h) {
    return read_png(answered_path(
        tool("image_resize", {{"path", source("rgb.png")}, {"nwidth", w}, {"nheight", h}, {"filter", filter}})));
  };
  // Letter case counts: only "Nearest" is nearest neighbour.
  const Pixels lanczos = resize("Lanczos3", 19, 11);
  EXPECT_EQ(resize("nearest", 19, 11).data, lanczos.data);
  EXPECT_EQ(resize("lanczos3", 19, 11).data, lanczos.data);
  EXPECT_EQ(resize("anything", 19, 11).data, lanczos.data);
  EXPECT_NE(resize("Nearest", 19, 11).data, lanczos.data);
  // The same size is an unchanged copy, whatever the filter.
  EXPECT_EQ(resize("Gaussian", 37, 23).data, reference("rgb.base.png").data);
}

TEST_F(ImageTools, OutputNamesComeFromTheStem) {
  const fs::path dir = home_.path();
  testing::copy_file(source("rgb.png"), dir / "cat.png");
  testing::copy_file(source("rgb.png"), dir / "cat.final.png");
  testing::copy_file(source("rgb.png"), dir / ".png");

  const auto big =
      tool("image_resize",
           {{"path", (dir / "cat.png").string()}, {"nwidth", 1024}, {"nheight", 768}, {"filter", "Triangle"}});
  EXPECT_EQ(answered_path(big), (resized() / "cat-_1024x768.png").string()) << big.text;
  const Pixels large = read_png(answered_path(big));
  EXPECT_EQ(large.width, 1024u);
  EXPECT_EQ(large.height, 768u);

  const std::string blurred =
      answered_path(tool("gaussian_blur", {{"path", (dir / "cat.png").string()}, {"sigma", 2}}));
  EXPECT_EQ(blurred, (temp() / "cat-blur.png").string());
  EXPECT_EQ(answered_path(tool("invert_image", {{"path", blurred}})), (temp() / "cat-blur-invert.png").string());
  EXPECT_EQ(answered_path(tool("luma_map", {{"path", (dir / "cat.final.png").string()}})),
            (temp() / "cat.final-luma.png").string());
  // ".png" has no extension to choose a decoder by (its stem is ".png").
  EXPECT_EQ(tool("rotate_image", {{"path", (dir / ".png").string()}}).text,
            (dir / ".png").string() + " could not be read: The image format could not be determined");
  // Nothing but the results is left in the output folders.
  EXPECT_EQ(testing::folder_names(temp()),
            (std::vector<std::string>{"cat-blur-invert.png", "cat-blur.png", "cat.final-luma.png"}));
  EXPECT_EQ(testing::folder_names(resized()), std::vector<std::string>{"cat-_1024x768.png"});
}

// On each file system pictures are kept on, ramfs (no user attributes, as
// NFSv3) among them: two pictures with one stem in two folders each keep
// their own output, through repeats, for every tool; the same source comes
// back to its own name, whichever ran last. A file at the first name that
// records no source (an earlier KIVO's output, or the user's) is kept; the
// page's listing shows only the pictures.
class ImageToolsOnFileSystems : public ImageTools, public ::testing::WithParamInterface<testing::FileSystem> {
 protected:
  void SetUp() override {
    ImageTools::SetUp();
    for (const auto* mounted : {&temp_mount_, &resized_mount_}) {
      if (!mounted->refusal().empty()) GTEST_SKIP() << mounted->refusal();
    }
  }

  testing::MountedFolder temp_mount_{GetParam(), temp()};
  testing::MountedFolder resized_mount_{GetParam(), resized()};
};

TEST_P(ImageToolsOnFileSystems, SourcesWithOneStemKeepTheirOwnOutputs) {
  const fs::path photos = fs::path(home_.path()) / "photos", renders = fs::path(home_.path()) / "renders";
  fs::create_directories(photos);
  fs::create_directories(renders);
  testing::copy_file(source("photo.jpg"), photos / "photo.jpg");
  testing::copy_file(source("rgb.png"), renders / "photo.png");
  // An output of an earlier KIVO, which recorded no source.
  testing::copy_file(source("rgb.png"), temp() / "photo-invert.png");
  const Pixels earlier = read_png((temp() / "photo-invert.png").string());
  struct Tool {
    const char* command;
    nlohmann::json extra;
    fs::path folder;
    const char* suffix;
    int first_number;  // of the first source's name
    // The outputs' sizes from photo.jpg (41x27) and rgb.png (37x23).
    std::pair<uint32_t, uint32_t> from_photo, from_render;
  };
  const Tool tools[] = {
      {"invert_image", {}, temp(), "invert", 2, {41, 27}, {37, 23}},
      {"rotate_image", {}, temp(), "rotate", 1, {27, 41}, {23, 37}},
      {"image_resize", {{"nwidth", 19}, {"nheight", 11}, {"filter", "Nearest"}}, resized(), "_19x11", 1, {19, 11},
       {19, 11}},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.command);
    auto run = [&](const fs::path& picture) {
      nlohmann::json args = {{"path", picture.string()}};
      for (const auto& [key, value] : t.extra.items()) args[key] = value;
      return answered_path(tool(t.command, args));
    };
    auto named = [&](int number) {
      const std::string base = std::string("photo-") + t.suffix;
      return (t.folder / (number == 1 ? base + ".png" : base + "-" + std::to_string(number) + ".png")).string();
    };
    const std::string first = named(t.first_number), second = named(t.first_number + 1);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // The second source first in the middle round: each still comes back to its own.
      if (round == 1) {
        EXPECT_EQ(run(renders / "photo.png"), second);
        EXPECT_EQ(run(photos / "photo.jpg"), first);
      } else {
        EXPECT_EQ(run(photos / "photo.jpg"), first);
        EXPECT_EQ(run(renders / "photo.png"), second);
      }
      const Pixels from_photo = read_png(first), from_render = read_png(second);
      EXPECT_EQ(std::make_pair(from_photo.width, from_photo.height), t.from_photo);
      EXPECT_EQ(std::make_pair(from_render.width, from_render.height), t.from_render);
      // Told apart where the sizes are the same: a resized photo is not a resized render.
      EXPECT_NE(from_photo.data, from_render.data);
    }
  }
  // What the page lists of the folders: the pictures alone.
  const auto listed = nlohmann::json::parse(tool("list_app_sub_dir", {{"dir", "temp"}}).text);
  std::vector<std::string> names;
  for (const auto& path : listed) names.push_back(fs::path(path.get<std::string>()).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photo-invert-2.png", "photo-invert-3.png", "photo-invert.png",
                                             "photo-rotate-2.png", "photo-rotate.png"}));
  EXPECT_EQ(read_png((temp() / "photo-invert.png").string()).data, earlier.data);
  // Where user attributes are kept, they alone hold the sources.
  EXPECT_EQ(fs::exists(temp() / kOutputSourcesFolder), !testing::keeps_user_attributes(temp()));
}

// Through the tool: a gone source's output is kept, the next of its stem
// taking another name; a user's file moved onto an output's name is kept,
// its source's next output taking another name.
TEST_P(ImageToolsOnFileSystems, AnOutputReplacesOnlyItsOwnSourcesEarlierOutput) {
  const fs::path photos = fs::path(home_.path()) / "photos", renders = fs::path(home_.path()) / "renders";
  for (const auto& folder : {photos, renders}) fs::create_directories(folder);
  testing::copy_file(source("rgb.png"), photos / "photo.png");
  testing::copy_file(source("rgb.png"), renders / "photo.png");
  auto invert = [&](const fs::path& picture) { return answered_path(tool("invert_image", {{"path", picture.string()}})); };
  EXPECT_EQ(invert(photos / "photo.png"), (temp() / "photo-invert.png").string());
  fs::remove(photos / "photo.png");
  EXPECT_EQ(invert(renders / "photo.png"), (temp() / "photo-invert-2.png").string());
  EXPECT_EQ(read_png((temp() / "photo-invert.png").string()).data, reference("rgb.invert.png").data);

  testing::copy_file(source("grey.png"), temp() / "mine.png");
  fs::rename(temp() / "mine.png", temp() / "photo-invert-2.png");
  EXPECT_EQ(invert(renders / "photo.png"), (temp() / "photo-invert-3.png").string());
  EXPECT_EQ(read_png((temp() / "photo-invert-2.png").string()).data, read_png(source("grey.png")).data);
  EXPECT_EQ(invert(renders / "photo.png"), (temp() / "photo-invert-3.png").string());
}

// Past a thousand sources of one stem, recorded by an earlier run (in the
// outputs' attributes, or where those are refused in the hidden record),
// a new one still gets a name of its own through the tool, and its output
// holds its picture.
TEST_P(ImageToolsOnFileSystems, ManySourcesOfOneStemNeverRunOutOfNames) {
  for (int i = 1; i <= 1000; ++i) {
    const fs::path earlier = fs::path(home_.path()) / "earlier" / std::to_string(i) / "photo.png";
    fs::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "a picture";
    const std::string name = i == 1 ? "photo-invert.png" : "photo-invert-" + std::to_string(i) + ".png";
    testing::plant_recorded_output(temp(), name, earlier.string(), "an output");
  }
  const fs::path latest = fs::path(home_.path()) / "latest" / "photo.png";
  fs::create_directories(latest.parent_path());
  testing::copy_file(source("rgb.png"), latest);
  const std::string path = answered_path(tool("invert_image", {{"path", latest.string()}}));
  EXPECT_EQ(path, (temp() / "photo-invert-1001.png").string());
  EXPECT_EQ(read_png(path).data, reference("rgb.invert.png").data);
  EXPECT_EQ(answered_path(tool("invert_image", {{"path", latest.string()}})), path);
  // An earlier source comes back to its own.
  const fs::path earlier = fs::path(home_.path()) / "earlier" / "500" / "photo.png";
  testing::copy_file(source("rgb.png"), earlier);
  EXPECT_EQ(answered_path(tool("invert_image", {{"path", earlier.string()}})), (temp() / "photo-invert-500.png").string());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ImageToolsOnFileSystems,
                         ::testing::Values(testing::FileSystem::TestFolder, testing::FileSystem::Tmpfs,
                                           testing::FileSystem::Ramfs),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

TEST_F(ImageTools, RotatePrintsTheQuotedSource) {
  const fs::path dir = home_.path();
  const fs::path odd = dir / "say \"hi\".png";
  testing::copy_file(source("rgb.png"), odd);
  ::testing::internal::CaptureStdout();
  const auto answer = tool("rotate_image", {{"path", odd.string()}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(printed, "rotate image \"" + dir.string() + "/say \\\"hi\\\".png\"\n");
  const Pixels out = read_png(answered_path(answer));
  EXPECT_EQ(out.width, 23u);
  EXPECT_EQ(out.height, 37u);
}

TEST_F(ImageTools, NoiseDiffersPerCallWithStandardDeviationTen) {
  const auto first = tool("add_noise_to_image", {{"path", source("flat.png")}});
  const Pixels a = read_png(answered_path(first));
  const auto second = tool("add_noise_to_image", {{"path", source("flat.png")}});
  EXPECT_EQ(answered_path(first), (temp() / "flat-noise.png").string());
  EXPECT_EQ(answered_path(second), answered_path(first));
  const Pixels b = read_png(answered_path(second));
  ASSERT_EQ(a.bands, 3u);
  EXPECT_NE(a.data, b.data);
  for (const Pixels* noisy : {&a, &b}) {
    // A mid-grey source is never clamped; the fraction is dropped, so the
    // mean sits half a level below 0.
    double sum = 0, squares = 0;
    for (uint8_t v : noisy->data) sum += v - 128.0;
    const double mean = sum / noisy->data.size();
    for (uint8_t v : noisy->data) squares += (v - 128.0 - mean) * (v - 128.0 - mean);
    const double deviation = std::sqrt(squares / noisy->data.size());
    EXPECT_NEAR(mean, -0.5, 0.4);
    EXPECT_NEAR(deviation, 10.0, 0.6);
  }
  // The three channels carry independent noise.
  size_t equal = 0;
  for (size_t i = 0; i < a.data.size(); i += 3) equal += a.data[i] == a.data[i + 1];
  EXPECT_LT(equal, a.data.size() / 3 / 4);
}

TEST_F(ImageTools, RefusalsAnswerAnErrorAndWriteNothing) {
  const fs::path dir = home_.path();
  std::ofstream(dir / "text-inside.png") << "plain text";
  std::ofstream(dir / "notes.txt") << "not an image";
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error_part;
  };
  const std::string png = source("rgb.png");
  const Case cases[] = {
      {"image_resize", {{"path", png}, {"nwidth", 0}, {"nheight", 10}, {"filter", "Nearest"}}, "0x10 is outside"},
      {"image_resize", {{"path", png}, {"nwidth", 16385}, {"nheight", 1}, {"filter", "Nearest"}}, "16385x1 is outside"},
      {"gaussian_blur", {{"path", png}, {"sigma", 0}}, "sigma must be greater than 0"},
      {"gaussian_blur", {{"path", png}, {"sigma", -2}}, "sigma must be greater than 0"},
      {"gaussian_blur", {{"path", png}, {"sigma", 100.5}}, "at most 100"},
      {"invert_image", {{"path", (dir / "text-inside.png").string()}}, "the file content is not PNG as its extension"},
      {"luma_map", {{"path", (dir / "missing.png").string()}}, ""},
      {"rotate_image", {{"path", (dir / "notes.txt").string()}}, "not recognized as an image format"},
      {"find_edges", {{"path", "relative.png"}}, "path outside the app folder: relative.png"},
      {"add_noise_to_image", {{"path", std::string("/tmp/x\0.png", 11)}}, "path outside the app folder"},
      {"invert_image", {{"path", "/"}}, "no file name"},
  };
  for (const Case& c : cases) {
    const auto answer = tool(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump() << " -> " << answer.text;
    EXPECT_FALSE(answer.text.empty());
    EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << answer.text;
  }
  EXPECT_TRUE(testing::folder_names(temp()).empty());
  EXPECT_TRUE(testing::folder_names(resized()).empty());
}

TEST_F(ImageTools, AFailedWriteIsAnError) {
  // "temp" is a file, so the output folder cannot be made.
  fs::create_directories(fs::path(home_.path()) / "KIVO");
  std::ofstream(temp()) << "in the way";
  const auto answer = tool("invert_image", {{"path", source("rgb.png")}});
  EXPECT_FALSE(answer.ok) << answer.text;
}

TEST_F(ImageTools, AnOutputLinkIsKeptNotFollowed) {
  const fs::path scratch = fs::path(home_.path()) / "scratch";
  fs::create_directories(scratch);
  std::ofstream(scratch / "canary.txt") << "keep me";
  fs::create_directories(temp());
  fs::create_symlink(scratch / "canary.txt", temp() / "rgb-invert.png");
  const std::string path = answered_path(tool("invert_image", {{"path", source("rgb.png")}}));
  ASSERT_EQ(path, (temp() / "rgb-invert-2.png").string());
  EXPECT_EQ(read_png(path).width, 37u);
  EXPECT_TRUE(fs::is_symlink(temp() / "rgb-invert.png"));
  std::ifstream in(scratch / "canary.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

// The app folder's own output folders are reached without following links:
// a link in place of one is refused and what it points to stays as it was.
TEST_F(ImageTools, LinkedOutputFoldersAreRefusedAndTheirTargetsKept) {
  const struct {
    const char* command;
    nlohmann::json args;
    const char* folder;
  } cases[] = {
      {"invert_image", {{"path", source("rgb.png")}}, "temp"},
      {"rotate_image", {{"path", source("rgb.png")}}, "temp"},
      {"image_resize", {{"path", source("rgb.png")}, {"nwidth", 19}, {"nheight", 11}, {"filter", "Nearest"}},
       "resized"},
  };
  const fs::path app = fs::path(home_.path()) / "KIVO";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path canary = fs::path(home_.path()) / (std::string("canary-") + c.folder);
    fs::create_directories(canary);
    std::ofstream(canary / "keep.txt") << "keep me";
    fs::remove_all(app / c.folder);
    fs::create_symlink(canary, app / c.folder);
    const auto answer = tool(c.command, c.args);
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, (app / c.folder).string() +
                               " is not a folder of the app folder: a link or another file is in its place");
    EXPECT_EQ(testing::folder_names(canary), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(fs::is_symlink(app / c.folder));
  }
}

// A file no loader could take is refused by what it holds before the
// loader runs (an empty WebP or GIF once ended the whole process); a picture
// under another format's name is read by what it holds, as browsers read it.
TEST_F(ImageTools, HostileSourcesAreRefusedBeforeLoading) {
  const fs::path dir = home_.path();
  std::ifstream in(source("rgb.png"), std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    const char* name;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"empty.webp", "", "the image file is empty"},
      {"empty.gif", "", "the image file is empty"},
      {"empty.jpeg", "", "the image file is empty"},
      {"empty.bmp", "", "the image file is empty"},
      {"cut.png", png.substr(0, 20), "the PNG file is truncated: 20 bytes"},
      {"text.webp", "plain text", "the file content is not WebP as its extension .webp says"},
      {"text.tiff", "plain text", "the file content is not TIFF as its extension .tiff says"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    for (const char* command : {"invert_image", "rotate_image", "luma_map"}) {
      const auto answer = tool(command, {{"path", (dir / c.name).string()}});
      EXPECT_FALSE(answer.ok) << command << " " << c.name;
      EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << command << " " << c.name << ": " << answer.text;
    }
  }
  for (const char* name : {"png-inside.webp", "png-inside.gif", "png-inside.tiff"}) {
    std::ofstream(dir / name, std::ios::binary) << png;
    const auto answer = tool("invert_image", {{"path", (dir / name).string()}});
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
  }
  fs::remove_all(temp());
  // A pipe would hold the loader until someone writes to it.
  ASSERT_EQ(::mkfifo((dir / "pipe.webp").c_str(), 0600), 0);
  EXPECT_EQ(tool("invert_image", {{"path", (dir / "pipe.webp").string()}}).text,
            "not a regular file: " + (dir / "pipe.webp").string());
  EXPECT_TRUE(testing::folder_names(temp()).empty());
}

TEST_F(ImageTools, OversizedSourceIsRefused) {
  for (const char* command : {"luma_map", "rotate_image", "find_edges"}) {
    const auto answer = tool(command, {{"path", source("huge.png")}});
    EXPECT_NE(answer.text.find("20000x8 is outside the supported range"), std::string::npos) << answer.text;
  }
  EXPECT_TRUE(testing::folder_names(temp()).empty());
}

// The signature and header chunk of a PNG declaring `width` x `height`, and
// an end chunk: enough for the size check, nothing to decode.
std::string png_declaring(uint32_t width, uint32_t height) {
  auto big_endian = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto crc32 = [](std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  auto chunk = [&](std::string_view type, const std::string& data) {
    const std::string typed = std::string(type) + data;
    return big_endian(static_cast<uint32_t>(data.size())) + typed + big_endian(crc32(typed));
  };
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IEND", "");
}

TEST_F(ImageTools, PixelCountIsBoundedBeforeDecoding) {
  // 200 megapixels pass (a 16320x12240 phone photo); 16384x16384 does not.
  struct Case {
    uint32_t width, height;
    bool within;
  } cases[] = {
      {16320, 12240, true},  {16384, 12207, true},  {7680, 4320, true},
      {16384, 12208, false}, {16384, 16384, false}, {14143, 14143, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    const fs::path file = fs::path(home_.path()) / (name + ".png");
    std::ofstream(file, std::ios::binary) << png_declaring(c.width, c.height);
    for (const char* command : {"find_edges", "luma_map", "rotate_image"}) {
      SCOPED_TRACE(name + " " + command);
      const auto answer = tool(command, {{"path", file.string()}});
      // Past the bound only the header is read; within it the decoder runs
      // and finds no pixel data.
      EXPECT_FALSE(answer.ok);
      const bool refused = answer.text.find(name + " is outside the supported range (sides 1 to 16384, at most "
                                                   "200000000 pixels)") != std::string::npos;
      EXPECT_EQ(refused, !c.within) << answer.text;
    }
  }
  EXPECT_TRUE(testing::folder_names(temp()).empty());
  // A resize may not make what could not be read either.
  const auto resized_answer =
      tool("image_resize", {{"path", source("rgb.png")}, {"nwidth", 16384}, {"nheight", 16384}, {"filter", "Nearest"}});
  EXPECT_FALSE(resized_answer.ok);
  EXPECT_NE(resized_answer.text.find("16384x16384 is outside the supported range"), std::string::npos)
      << resized_answer.text;
}

TEST(ImageStem, LastComponentLessItsExtension) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a/cat.png", "cat"},
      {"/a/cat.final.png", "cat.final"},
      {"/a/.png", ".png"},
      {"/a/cat", "cat"},
      {"/a/cat.", "cat"},
      {"/a.b/cat", "cat"},
      {"/a/cat-blur.png", "cat-blur"},
      {"/", std::nullopt},
      {"/a/..", std::nullopt},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(image_stem(path), stem) << path;
}

}  // namespace
}  // namespace kivo_lib::files
