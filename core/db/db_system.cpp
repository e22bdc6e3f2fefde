#include "core/db/db_system.h"

#include <cstdio>

#include "core/entities/debug_text.h"

namespace kivo_core::db_system {

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void put(db::Table& table, KivoSettings settings) {
  settings.rerorez_settings.password.clear();
  table.insert(kSettingsKey, Bincode::as_bytes(settings));
}

// nullopt: the table does not exist yet.
std::optional<kivo::Result<KivoSettings>> read_settings(const db::DbHandle& db) {
  return db->read([&](db::Transaction& txn) -> std::optional<kivo::Result<KivoSettings>> {
    auto table = txn.open_table(kSettingsTable);
    if (!table.ok()) return std::nullopt;
    auto bytes = table->get(kSettingsKey);
    if (!bytes) return kivo::Result<KivoSettings>(kivo::make_error("no settings are stored"));
    auto settings = Bincode::from_bytes(*bytes);
    if (!settings.ok())
      return kivo::Result<KivoSettings>(
          kivo::make_error("the stored settings cannot be decoded: " + settings.error()));
    return settings;
  });
}

}  // namespace

db::DbHandle load_system(std::chrono::milliseconds wait_for_other) {
  return load_system_at(db::app_dir() + "config/" + std::string(kSystemFileName), wait_for_other);
}

db::DbHandle load_system_at(const std::string& path, std::chrono::milliseconds wait_for_other) {
  db::DbHandle handle = db::Database::open(path, wait_for_other);
  print_line("loading system got db " + handle->debug_string());
  auto settings = get_kivo_settings(handle);
  if (settings.ok()) {
    print_line("kivo settings Ok(" + settings->debug_string() + ")");
  } else {
    print_line("kivo settings Err(" + entities::debug_text::quoted(settings.error()) + ")");
    update_kivo_settings(handle, KivoSettings::defaults());
  }
  return handle;
}

kivo::Result<KivoSettings> get_kivo_settings(const db::DbHandle& db) {
  if (auto found = read_settings(db)) return std::move(*found);
  // A new database: create the table with the default row. Checked again in
  // the write transaction, so settings that another task stored in between
  // are never replaced by the defaults.
  db->write([&](db::Transaction& txn) {
    auto table = txn.open_table(kSettingsTable);
    if (!table->get(kSettingsKey)) put(*table, KivoSettings::defaults());
  });
  if (auto found = read_settings(db)) return std::move(*found);
  return kivo::make_error("no such table: " + std::string(kSettingsTable.name));
}

void update_kivo_settings(const db::DbHandle& db, const KivoSettings& settings) {
  db->write([&](db::Transaction& txn) {
    auto table = txn.open_table(kSettingsTable);
    put(*table, settings);
  });
}

void logout_kivo_art_settings(const db::DbHandle& db) {
  update_kivo_settings(db, KivoSettings::defaults());
}

kivo::Result<KivoSettings> update_settings_with(const db::DbHandle& db,
                                                const std::function<bool(KivoSettings&)>& edit) {
  return db->write([&](db::Transaction& txn) -> kivo::Result<KivoSettings> {
    auto table = txn.open_table(kSettingsTable);
    KivoSettings settings = KivoSettings::defaults();
    if (auto bytes = table->get(kSettingsKey)) {
      auto decoded = Bincode::from_bytes(*bytes);
      if (!decoded.ok())
        return kivo::make_error("the stored settings cannot be decoded: " + decoded.error());
      settings = std::move(decoded).value();
    }
    const KivoSettings before = settings;
    if (!edit(settings)) return before;
    settings.rerorez_settings.password.clear();
    put(*table, settings);
    return settings;
  });
}

}  // namespace kivo_core::db_system
