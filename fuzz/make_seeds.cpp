// Writes the seed inputs of the fuzz targets whose formats the project's own
// writers make: render records (JSON text, stored binary form with its older
// layouts), settings, PNG files with and without a record, and every service
// record type. Run by hand after a format changes:
//   fuzz_make_seeds fuzz/corpus
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/entities/bincode.h"
#include "core/entities/kivo_api.h"
#include "core/entities/queue.h"
#include "core/entities/tests/bincode_samples.h"
#include "core/files/png_metadata.h"
#include "service-client/models/error_response.h"
#include "service-client/models/farm.h"
#include "service-client/models/network_render.h"
#include "service-client/models/payment.h"
#include "service-client/models/render.h"
#include "service-client/models/user.h"
#include "service-client/models/worker.h"

namespace fs = std::filesystem;
using namespace kivo_core::entities;

namespace {

fs::path corpus;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = corpus / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The older stored layouts (0: V1, 1: V2), as earlier versions wrote them.
std::string older_layout(uint32_t layout) {
  std::string out;
  bincode::Writer w(out);
  auto some_text = [&](const char* s) { w.u8(1); w.text(s); };
  auto some_u64 = [&](uint64_t v) { w.u8(1); w.u64(v); };
  auto some_f64 = [&](double v) { w.u8(1); w.f64(v); };
  w.u32(layout);
  some_text("old-1");
  w.text("FINISHED");
  some_text("note");
  some_text("2023-01-02T03:04:05.5Z");
  w.u8(0);
  some_text("2023-01-02T03:05:00+01:00");
  some_text("pos");
  w.u8(0);
  for (uint64_t v : {42, 512, 640, 20}) some_u64(v);
  some_f64(7.5);
  some_text("in.png");
  w.f64(0.3);
  w.u8(1); w.u32(1);
  w.u8(0);
  some_f64(0.6);
  w.u8(1); w.u32(2);
  some_text("out.png");
  some_u64(19);
  some_text("org/old");
  w.u8(1); w.u8(32);
  some_f64(-0.5);
  some_text("SDXL");
  some_f64(0.1);
  some_f64(0.9);
  some_f64(1.25);
  if (layout == 1) { w.u8(1); w.i64(-4); }
  some_f64(2.0);
  some_u64(3);
  some_text("DDIM");
  w.u8(1); w.u32(0);
  w.u8(1); w.u32(2);
  w.u8(1); w.i64(-6);
  return out;
}

RenderModelV3 small_record() {
  RenderModelV3 m;
  m.status = "QUEUED";
  m.pos = "a cat";
  m.width = 64;
  m.height = 64;
  return m;
}

void render_seeds() {
  RenderModelV3 full = testing::full_record();
  put("render_bincode", "full", full.to_bincode());
  put("render_bincode", "small", small_record().to_bincode());
  put("render_bincode", "empty", RenderModelV3().to_bincode());
  put("render_bincode", "layout_v1", older_layout(0));
  put("render_bincode", "layout_v2", older_layout(1));
  full.guidance = 7.5;
  put("render_json", "full", full.to_json_text());
  put("render_json", "small", small_record().to_json_text());
  put("render_json", "list", RenderModelV3::list_to_json_text({small_record(), RenderModelV3()}));
  put("render_json", "legacy_prompt", R"({"status":"FINISHED","prompt":"old prompt","width":512})");
}

void settings_seeds() {
  KivoSettings settings = KivoSettings::defaults();
  put("settings_record", "defaults_json", std::string(1, '\0') + settings.to_json_text());
  put("settings_record", "defaults_bincode", "\x01" + settings.to_bincode());
  settings.rerorez_settings = {"user@example.com", "", "key-123"};
  settings.render_location = RenderLocation::Network;
  settings.comfy_url.reset();
  put("settings_record", "account_json", std::string(1, '\0') + settings.to_json_text());
  put("settings_record", "account_bincode", "\x01" + settings.to_bincode());
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

std::string deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// A 2x2 image of the given colour type and depth 8 (a palette one with PLTE
// and tRNS), with `extra` chunks before the image data.
std::string png(int colour, const std::string& extra = "") {
  const int channels = colour == 2 ? 3 : colour == 6 ? 4 : colour == 4 ? 2 : 1;
  std::string ihdr = be32(2) + be32(2) + std::string{8, static_cast<char>(colour), 0, 0, 0};
  std::string rows;
  for (int y = 0; y < 2; ++y) rows += std::string(1, '\0') + std::string(2 * channels, static_cast<char>(y * 90));
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += chunk("IHDR", ihdr);
  if (colour == 3) out += chunk("PLTE", std::string("\xff\x00\x00\x00\xff\x00", 6)) + chunk("tRNS", "\x80");
  out += extra;
  out += chunk("IDAT", deflate(rows));
  out += chunk("IEND", "");
  return out;
}

void png_seeds() {
  namespace chunks = kivo_core::files::png_chunks;
  put("png_metadata", "grey", png(0));
  put("png_metadata", "rgba", png(6));
  put("png_metadata", "palette", png(3));
  const std::string text = chunks::to_byte_list(small_record().to_json_text());
  put("png_metadata", "with_record", *chunks::splice_metadata_chunk(png(2), text));
  put("png_metadata", "other_texts",
      png(2, chunk("tEXt", std::string("Comment\0hello", 13)) +
                 chunk("zTXt", std::string("Title\0\0", 7) + deflate("a title"))));
}

template <class R>
void service_seed(const std::string& name) {
  put("service_records", name, kivo_art::models::to_json(R{}));
}

void service_seeds() {
  using namespace kivo_art::models;
  service_seed<ErrorResponse>("error_response");
  service_seed<Farm>("farm");
  service_seed<FarmAccess>("farm_access");
  service_seed<NetworkRender>("network_render");
  service_seed<UserCredit>("user_credit");
  service_seed<PaymentIntentResponse>("payment_intent");
  service_seed<Render>("render");
  service_seed<User>("user");
  service_seed<ApiLoginResponse>("login_response");
  service_seed<Worker>("worker");
  service_seed<CreateWorker>("create_worker");
  put("service_records", "worker_list", list_to_json(std::vector<Worker>(2)));
  put("service_records", "enum", "\"ACTIVE\"");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  render_seeds();
  settings_seeds();
  png_seeds();
  service_seeds();
  return 0;
}
