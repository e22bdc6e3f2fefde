// Stored binary form of the render record: a u32 envelope index (0 = V1,
// 1 = V2, 2 = V3) followed by the record in that layout. Only V3 is written;
// the older layouts are read and upgraded with the fields they lack absent.
#include "core/entities/bincode.h"
#include "core/entities/queue.h"

namespace kivo_core::entities {

namespace {

// Layout 0 (V1) lacks every field that V2 and V3 added.
constexpr uint32_t kLayoutV2 = 1;
constexpr uint32_t kLayoutV3 = 2;
constexpr uint32_t kLayoutCount = 3;

void put_timestamp(bincode::Writer& w, const Timestamp& t) { w.text(t.to_rfc3339()); }

Timestamp get_timestamp(bincode::Reader& r) {
  std::string_view text = r.text_view();
  if (!r.ok()) return {};
  auto parsed = Timestamp::parse_rfc3339(text);
  if (!parsed) {
    r.fail({bincode::DecodeErrorKind::BadTimestamp, 0, 0, parsed.error()});
    return {};
  }
  return *parsed;
}

void put_lora(bincode::Writer& w, const LoraRepo& l) {
  w.text(l.repo);
  w.list(l.files, [&](const std::string& f) { w.text(f); });
  w.f32(l.strength);
}

LoraRepo get_lora(bincode::Reader& r) {
  LoraRepo l;
  l.repo = r.text();
  l.files = r.list([&] { return r.text(); });
  l.strength = r.f32();
  return l;
}

}  // namespace

std::string RenderModelV3::to_bincode() const {
  std::string out;
  out.reserve(256);
  bincode::Writer w(out);
  auto text = [&](const std::string& s) { w.text(s); };
  auto u64 = [&](uint64_t v) { w.u64(v); };
  auto i64 = [&](int64_t v) { w.i64(v); };
  auto f64 = [&](double v) { w.f64(v); };
  auto ts = [&](const Timestamp& t) { put_timestamp(w, t); };
  auto mode = [&](Img2ImgModeV1 m) { w.variant(static_cast<uint32_t>(m)); };
  auto noise = [&](NoiseTypeV1 n) { w.variant(static_cast<uint32_t>(n)); };

  w.u32(kLayoutV3);
  w.optional(id, text);
  w.text(status);
  w.optional(notes, text);
  w.optional(created, ts);
  w.optional(started, ts);
  w.optional(finished, ts);
  w.optional(pos, text);
  w.optional(neg, text);
  w.optional(seed, u64);
  w.optional(width, u64);
  w.optional(height, u64);
  w.optional(steps, u64);
  w.optional(guidance, f64);
  w.optional(img2img, text);
  w.f64(img2imgstrength);
  w.optional(img2img_mode, mode);
  w.optional(img2img2, text);
  w.optional(img2img2strength, f64);
  w.optional(img2img2_mode, mode);
  w.optional(filename, text);
  w.optional(step, u64);
  w.optional(reponame, text);
  w.optional(repofiles, [&](const std::vector<std::string>& v) { w.list(v, text); });
  w.optional(pipeline_repo, text);
  w.optional(pipeline_name, text);
  w.optional(loras, [&](const std::vector<LoraRepo>& v) {
    w.list(v, [&](const LoraRepo& l) { put_lora(w, l); });
  });
  w.optional(bitdepth, [&](uint8_t v) { w.u8(v); });
  w.optional(eta, f64);
  w.optional(pipeline, text);
  w.optional(mean, f64);
  w.optional(stdev, f64);
  w.optional(step_blend_factor, f64);
  w.optional(step_blend_count, i64);
  w.optional(time_shift, f64);
  w.optional(implicit_steps, u64);
  w.optional(scheduler, text);
  w.optional(step_noise, noise);
  w.optional(start_noise, noise);
  w.optional(noise_divergence, i64);
  w.optional(json_data, text);
  w.optional(frames, u64);
  return out;
}

std::optional<RenderModelV3> RenderModelV3::read_bincode(bincode::Reader& r) {
  const uint32_t layout = r.variant(kLayoutCount);
  if (!r.ok()) return std::nullopt;

  auto text = [&] { return r.text(); };
  auto u64 = [&] { return r.u64(); };
  auto i64 = [&] { return r.i64(); };
  auto f64 = [&] { return r.f64(); };
  auto ts = [&] { return get_timestamp(r); };
  auto mode = [&] { return static_cast<Img2ImgModeV1>(r.variant(3)); };
  auto noise = [&] { return static_cast<NoiseTypeV1>(r.variant(3)); };

  // One pass over the fields in stored order; a field that an older layout
  // does not have is skipped and stays absent, which is the whole upgrade.
  RenderModelV3 m;
  m.id = r.optional(text);
  m.status = r.text();
  m.notes = r.optional(text);
  m.created = r.optional(ts);
  m.started = r.optional(ts);
  m.finished = r.optional(ts);
  m.pos = r.optional(text);
  m.neg = r.optional(text);
  m.seed = r.optional(u64);
  m.width = r.optional(u64);
  m.height = r.optional(u64);
  m.steps = r.optional(u64);
  m.guidance = r.optional(f64);
  m.img2img = r.optional(text);
  m.img2imgstrength = r.f64();
  m.img2img_mode = r.optional(mode);
  m.img2img2 = r.optional(text);
  m.img2img2strength = r.optional(f64);
  m.img2img2_mode = r.optional(mode);
  m.filename = r.optional(text);
  m.step = r.optional(u64);
  m.reponame = r.optional(text);
  if (layout >= kLayoutV3) {
    m.repofiles = r.optional([&] { return r.list(text); });
    m.pipeline_repo = r.optional(text);
    m.pipeline_name = r.optional(text);
    m.loras = r.optional([&] { return r.list([&] { return get_lora(r); }); });
  }
  m.bitdepth = r.optional([&] { return r.u8(); });
  m.eta = r.optional(f64);
  m.pipeline = r.optional(text);
  m.mean = r.optional(f64);
  m.stdev = r.optional(f64);
  m.step_blend_factor = r.optional(f64);
  if (layout >= kLayoutV2) m.step_blend_count = r.optional(i64);
  m.time_shift = r.optional(f64);
  m.implicit_steps = r.optional(u64);
  m.scheduler = r.optional(text);
  m.step_noise = r.optional(noise);
  m.start_noise = r.optional(noise);
  m.noise_divergence = r.optional(i64);
  if (layout >= kLayoutV3) {
    m.json_data = r.optional(text);
    m.frames = r.optional(u64);
  }
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<std::string_view> RenderModelV3::status_in_bincode(std::string_view bytes) {
  bincode::Reader r(bytes);
  (void)r.variant(kLayoutCount);
  if (r.ok() && r.tag()) (void)r.text_view();
  const std::string_view status = r.ok() ? r.text_view() : std::string_view();
  if (!r.ok()) return std::nullopt;
  return status;
}

kivo::Result<RenderModelV3> RenderModelV3::from_bincode(std::string_view bytes) {
  bincode::Reader r(bytes);
  auto m = read_bincode(r);
  if (!m) return kivo::make_error(r.error().message());
  return std::move(*m);
}

}  // namespace kivo_core::entities
