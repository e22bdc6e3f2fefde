// The local store: the app folder, and Database, one SQLite file used as a
// set of key-value tables (key TEXT, value BLOB) with read and write
// transactions. Each table's value type name is recorded when the table is
// created and checked when it is opened. A Database is used through a shared
// DbHandle from any number of threads; transactions are serialised by the
// handle, and the file is locked against every other opener while it is open.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo_core::db {

// The user's home folder: $HOME, else the password database's entry.
std::optional<std::string> home_folder();
// `home` joined with "KIVO/" (trailing separator kept). No home: prints
// "Could not retrieve user directories." and ends the process.
std::string app_dir_for(const std::optional<std::string>& home);
// app_dir_for(home_folder()).
std::string app_dir();

// A table's name and the name of the type of its values.
struct TableDef {
  std::string_view name;        // a plain SQL identifier: [a-z_][a-z0-9_]*
  std::string_view value_type;  // e.g. "Bincode<kivo_core::entities::queue::RenderModelV3>"
};

class Database;
class Transaction;

// One table inside a transaction; valid until the transaction ends. Engine
// failures while reading or writing rows are fatal.
class Table {
 public:
  std::optional<std::string> get(std::string_view key);
  // Inserts or replaces (write transactions only).
  void insert(std::string_view key, std::string_view value);
  // True when a row was removed (write transactions only).
  bool remove(std::string_view key);
  // Rows in ascending byte order of their keys; `visit` answers false to stop.
  // A failure of the engine while stepping answers an error text.
  kivo::Status for_each(const std::function<bool(std::string_view key, std::string_view value)>& visit);

 private:
  friend class Transaction;
  Table(Database& db, std::string name, bool writable)
      : db_(&db), name_(std::move(name)), writable_(writable) {}
  void require_writable(const char* what) const;
  Database* db_;
  std::string name_;
  bool writable_;
};

class Transaction {
 public:
  bool writable() const { return writable_; }
  // Read transactions: a table never created answers "no such table: <name>";
  // a table of another value type answers an error text. Write transactions
  // create a missing table; a type mismatch there is fatal.
  kivo::Result<Table> open_table(const TableDef& def);

 private:
  friend class Database;
  Transaction(Database& db, bool writable) : db_(db), writable_(writable) {}
  Database& db_;
  bool writable_;
};

class Database {
 public:
  // Creates (mode 0600) or opens the file at `path`, in WAL mode with
  // synchronous=FULL. Any failure, a file that is no database, or a file held
  // by another opener for longer than `wait_for_other` ends the process with
  // a message naming the cause.
  static std::shared_ptr<Database> open(const std::string& path,
                                        std::chrono::milliseconds wait_for_other = std::chrono::milliseconds(0));
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  // The handle's debug form.
  std::string debug_string() const { return "Database"; }

  // Runs `fn(Transaction&)` in a read transaction (a consistent snapshot).
  // `fn` must not start another transaction on this handle.
  template <class F>
  auto read(F&& fn) {
    std::lock_guard lock(mu_);
    Scope scope(*this, false);
    Transaction txn(*this, false);
    return finish(scope, std::forward<F>(fn), txn);
  }

  // Runs `fn(Transaction&)` in a write transaction and commits it durably
  // (a failed commit is fatal). Rolls back if `fn` throws.
  template <class F>
  auto write(F&& fn) {
    std::lock_guard lock(mu_);
    Scope scope(*this, true);
    Transaction txn(*this, true);
    return finish(scope, std::forward<F>(fn), txn);
  }

  // Closes the file, moves it aside under the first free name of
  // "<path>.invalid", "<path>.invalid.1", "<path>.invalid.2", ... (its
  // write-ahead log, if one is left, beside it with "-wal"), removes the
  // original and its side files, and opens a new empty database at `path`.
  // Answers the aside path. Every failure is fatal: an unmovable file is never
  // silently reopened, and an earlier aside copy is never overwritten.
  std::string set_aside_and_recreate();

 private:
  friend class Table;
  friend class Transaction;

  class Scope {
   public:
    Scope(Database& db, bool writable);
    ~Scope();
    void commit();

   private:
    Database& db_;
    bool done_ = false;
  };

  template <class F>
  static auto finish(Scope& scope, F&& fn, Transaction& txn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Transaction&>>) {
      fn(txn);
      scope.commit();
    } else {
      auto result = fn(txn);
      scope.commit();
      return result;
    }
  }

  Database(std::string path, int lock_fd);
  void connect();
  void disconnect();
  sqlite3_stmt* statement(const std::string& sql);
  [[noreturn]] void fail(std::string_view what) const;

  std::string path_;
  int lock_fd_ = -1;
  sqlite3* conn_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::mutex mu_;
};

using DbHandle = std::shared_ptr<Database>;

}  // namespace kivo_core::db
