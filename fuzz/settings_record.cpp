// The settings record: its JSON text and stored binary form (the settings
// table's row). The first byte picks the form; each record read writes back
// to one that reads back the same (the password is never written).
#include "core/entities/kivo_api.h"
#include "fuzz/fuzz_support.h"

using kivo_core::entities::KivoSettings;

namespace {

void check_round_trips(KivoSettings settings) {
  settings.rerorez_settings.password.clear();
  auto from_text = KivoSettings::from_json_text(settings.to_json_text());
  kivo_fuzz::check(from_text.ok(), "the written text reads back");
  kivo_fuzz::check(*from_text == settings, "the written text reads back the same settings");
  auto from_bytes = KivoSettings::from_bincode(settings.to_bincode());
  kivo_fuzz::check(from_bytes.ok(), "the written bytes read back");
  kivo_fuzz::check(*from_bytes == settings, "the written bytes read back the same settings");
  (void)settings.debug_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = kivo_fuzz::as_text(data + 1, size - 1);
  auto settings = (data[0] & 1) ? KivoSettings::from_bincode(body) : KivoSettings::from_json_text(body);
  if (settings.ok()) check_round_trips(*settings);
  return 0;
}
