// The system database: the single settings record (table "kivo_settings",
// key "kivo"). Every operation is one transaction on the shared handle; the
// account password is never stored and never printed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/db/db.h"
#include "core/entities/kivo_api.h"
#include "platform/result.h"

namespace kivo_core::db_system {

using entities::KivoSettings;

// Value wrapper of the "kivo_settings" table: the bare binary form.
struct Bincode {
  static constexpr std::string_view type_name =
      "Bincode<kivo_core::entities::kivo_api::KivoSettings>";
  static std::string as_bytes(const KivoSettings& settings) { return settings.to_bincode(); }
  static kivo::Result<KivoSettings> from_bytes(std::string_view bytes) {
    return KivoSettings::from_bincode(bytes);
  }
};

inline constexpr db::TableDef kSettingsTable{"kivo_settings", Bincode::type_name};
inline constexpr std::string_view kSettingsKey = "kivo";
inline constexpr std::string_view kSystemFileName = "system-v0.9.25.db";

// Opens app_dir() + "config/system-v0.9.25.db"; see load_system_at.
db::DbHandle load_system(std::chrono::milliseconds wait_for_other = std::chrono::milliseconds(0));
// Opens (fatal on failure), prints "loading system got db Database", reads the
// settings and prints "kivo settings Ok(<debug form>)" or
// "kivo settings Err(\"<error>\")"; an unreadable row is replaced by the
// defaults.
db::DbHandle load_system_at(const std::string& path,
                            std::chrono::milliseconds wait_for_other = std::chrono::milliseconds(0));

// The stored settings. A database without the table gets it, with the default
// row, first. A missing or undecodable row answers an error text.
kivo::Result<KivoSettings> get_kivo_settings(const db::DbHandle& db);
// Stores the record whole, with an empty password.
void update_kivo_settings(const db::DbHandle& db, const KivoSettings& settings);
// Stores the default record, whatever was there.
void logout_kivo_art_settings(const db::DbHandle& db);

// Read-change-write of the settings in a single write transaction: `edit`
// changes the record in place and answers whether to store it (with an empty
// password). A missing row starts from the defaults; an undecodable row
// answers an error text and nothing is written. Answers the record as it
// stands after the call. `edit` must not call other store operations.
kivo::Result<KivoSettings> update_settings_with(const db::DbHandle& db,
                                                const std::function<bool(KivoSettings&)>& edit);

}  // namespace kivo_core::db_system
