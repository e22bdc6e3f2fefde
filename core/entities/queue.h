// The render record (RenderModelV3) and its nested types: one render job with
// its prompts, model and sampler settings, progress and outcome. Its JSON text
// and value-tree forms live in queue_json.cpp, its stored binary form (with the
// older V1/V2 layouts) in queue_bincode.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/entities/timestamp.h"
#include "platform/result.h"

namespace kivo_core::entities {

namespace bincode {
class Reader;
}

enum class NoiseTypeV1 : uint32_t { Gaussian = 0, Student = 1, StudentT = 2 };
enum class Img2ImgModeV1 : uint32_t { Classic = 0, Unsampling = 1, Guide = 2 };

const char* to_string(NoiseTypeV1 v);
const char* to_string(Img2ImgModeV1 v);

struct LoraRepo {
  std::string repo;
  std::vector<std::string> files;
  float strength = 0.0f;
  friend bool operator==(const LoraRepo&, const LoraRepo&) = default;
};

// Field order is binding: JSON key order, array-form order, binary order.
struct RenderModelV3 {
  std::optional<std::string> id;                    // 0
  std::string status;                               // 1
  std::optional<std::string> notes;                 // 2
  std::optional<Timestamp> created;                 // 3
  std::optional<Timestamp> started;                 // 4
  std::optional<Timestamp> finished;                // 5
  std::optional<std::string> pos;                   // 6
  std::optional<std::string> neg;                   // 7
  std::optional<uint64_t> seed;                     // 8
  std::optional<uint64_t> width;                    // 9
  std::optional<uint64_t> height;                   // 10
  std::optional<uint64_t> steps;                    // 11
  std::optional<double> guidance;                   // 12
  std::optional<std::string> img2img;               // 13
  double img2imgstrength = 0.0;                     // 14
  std::optional<Img2ImgModeV1> img2img_mode;        // 15
  std::optional<std::string> img2img2;              // 16
  std::optional<double> img2img2strength;           // 17
  std::optional<Img2ImgModeV1> img2img2_mode;       // 18
  std::optional<std::string> filename;              // 19
  std::optional<uint64_t> step;                     // 20
  std::optional<std::string> reponame;              // 21
  std::optional<std::vector<std::string>> repofiles;  // 22
  std::optional<std::string> pipeline_repo;         // 23
  std::optional<std::string> pipeline_name;         // 24
  std::optional<std::vector<LoraRepo>> loras;       // 25
  std::optional<uint8_t> bitdepth;                  // 26
  std::optional<double> eta;                        // 27
  std::optional<std::string> pipeline;              // 28
  std::optional<double> mean;                       // 29
  std::optional<double> stdev;                      // 30
  std::optional<double> step_blend_factor;          // 31
  std::optional<int64_t> step_blend_count;          // 32
  std::optional<double> time_shift;                 // 33
  std::optional<uint64_t> implicit_steps;           // 34
  std::optional<std::string> scheduler;             // 35
  std::optional<NoiseTypeV1> step_noise;            // 36
  std::optional<NoiseTypeV1> start_noise;           // 37
  std::optional<int64_t> noise_divergence;          // 38
  std::optional<std::string> json_data;             // 39
  std::optional<uint64_t> frames;                   // 40

  // Field-wise equality; doubles compare by bit pattern so NaN equals itself.
  bool same_as(const RenderModelV3& other) const;

  // --- JSON text form (compact, all 41 keys, absent as null) ---
  std::string to_json_text() const;
  static std::string list_to_json_text(const std::vector<RenderModelV3>& list);
  // Strict reader; error text ends with " at line L column C".
  static kivo::Result<RenderModelV3> from_json_text(std::string_view text);

  // --- JSON value trees (nlohmann::json; objects iterate in key byte order) ---
  static kivo::Result<RenderModelV3> from_value(const nlohmann::json& value);
  nlohmann::json to_value() const;
  // Tolerant reader of embedded metadata: absent "pipeline" -> "", legacy
  // "prompt" fills an absent "pos". Error text carries no position.
  static kivo::Result<RenderModelV3> from_json(std::string_view text);

  // --- Stored binary form: envelope index 2 + V3 layout; reads V1/V2 too ---
  std::string to_bincode() const;
  static kivo::Result<RenderModelV3> from_bincode(std::string_view bytes);
  // The same read on a caller's reader, which keeps the failure's kind and
  // carried values; nullopt on failure.
  static std::optional<RenderModelV3> read_bincode(bincode::Reader& in);
  // The status of a stored record, read without the rest (every layout
  // begins with the id and the status); nullopt when that beginning does not
  // read. A whole read may still fail further on.
  static std::optional<std::string_view> status_in_bincode(std::string_view bytes);

  // One diagnostic line naming every field in declared order.
  std::string debug_string() const;
};

}  // namespace kivo_core::entities
