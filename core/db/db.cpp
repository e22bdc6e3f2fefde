/*
 * Implements a key-value store on a single SQLite connection. Opening takes an exclusive lock on a
 * companion ".lock" file first and only then lets SQLite at the database, and closing goes in the
 * reverse order. Reads and writes hold one mutex, begin a transaction through a Scope, pass the
 * caller a Transaction that yields Table objects, and commit when the callback returns; a Scope
 * destroyed without a commit rolls back. Prepared statements are cached by their SQL text, reset
 * after each use and finalized before the connection closes. Most failures end the process, while
 * a few read failures go back to the caller as results.
 */
#include "core/db/db.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fatal.h"

namespace kivo_core::db {

// ---- app folder -------------------------------------------------------------

std::optional<std::string> home_folder() {
  // An empty HOME counts as unset, so the lookup moves on to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call answers 0 with a null `found` when the user has no entry, so both are checked. The
  // strings of the entry live in `buf`, hence the copy before returning.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string app_dir_for(const std::optional<std::string>& home) {
  if (!home || home->empty()) {
    kivo::fatal("Could not retrieve user directories.");
  }
  std::string dir = *home;
  // "/home/a" becomes "/home/a/KIVO/", and "/" becomes "/KIVO/" without a doubled separator.
  if (dir.back() != '/') dir.push_back('/');
  return dir + "KIVO/";
}

std::string app_dir() { return app_dir_for(home_folder()); }

// ---- helpers ----------------------------------------------------------------

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Table names are spliced into SQL text between double quotes, so this check is what keeps a quote
// out of them. "items_2" passes; "2items", "Items" and the empty name do not.
bool plain_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Binding a null pointer would store SQL NULL; empty texts and blobs need a
// real (empty) buffer.
const char* nonnull(std::string_view v) { return v.data() ? v.data() : ""; }

// Resets and unbinds a cached statement when the scope ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
  // The reset ends a SELECT that stopped on a row, which would otherwise stay active past COMMIT.
  // The bindings go too, since they point at memory of the caller that may be gone by the next
  // use.
  ~StatementUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// SQLITE_STATIC means SQLite keeps the pointer and takes no copy, so the bytes behind `v` must
// outlive the StatementUse that holds `s`.
void bind_text(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_text(s, index, nonnull(v), static_cast<int>(v.size()), SQLITE_STATIC);
}

void bind_blob(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_blob(s, index, nonnull(v), static_cast<int>(v.size()), SQLITE_STATIC);
}

// The view points into memory of SQLite and dies with the next step or reset of the statement;
// copy it to keep it. A zero-length blob comes back as a null pointer and is answered as an empty
// view.
std::string_view column_bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

// Creates `path` with mode 0600 when it is missing and takes group and other
// permissions away from an existing file; ENOENT on side files is fine.
bool restrict_mode(const std::string& path, bool create, int& err) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    err = errno;
    // A missing side file counts as success although `err` is set, so callers look at `err` only
    // after a false answer.
    return !create && err == ENOENT;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Only the owner's bits survive: 0644 becomes 0600. A file that is already private is left
  // untouched.
  if (ok && (st.st_mode & 0077) != 0) ok = ::fchmod(fd, st.st_mode & 0700) == 0;
  err = ok ? 0 : errno;
  ::close(fd);
  return ok;
}

// Uses lstat so that a dangling link also counts as a taken name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies `from` to the new file `to` (which must not exist), mode 0600,
// flushed to disk. On failure removes the partial copy and answers errno.
int copy_new_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL turns a taken name into EEXIST, which set_aside_and_recreate() relies on to try the
  // next number.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: of 65536 read, 40000 may go out first and the other
    // 25536 on the next turn.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        // Leaves only the inner loop; the check of `err` after it ends the outer one.
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // The caller deletes the original after this copy succeeds, so the data must be on disk before
  // success is reported.
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  // Close can report a late write error, but an earlier error takes precedence.
  if (::close(out) != 0 && !err) err = errno;
  if (err) ::unlink(to.c_str());
  return err;
}

// `path` with its folder part replaced by the folder's real path; as given
// when that cannot be resolved (the open then reports why).
std::string with_resolved_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  if (out.back() != '/') out += '/';
  return out + base;
}

// Flushes the folder's entries, so that new and removed names survive a power loss. This is best
// effort: a folder that cannot be opened is skipped.
void sync_folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// ---- Database ---------------------------------------------------------------

std::shared_ptr<Database> Database::open(const std::string& path, std::chrono::milliseconds wait_for_other) {
  // The lock sits on its own file because set_aside_and_recreate() unlinks the database; a lock on
  // the database file would stay with the removed inode and not cover the new one.
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) kivo::fatal("cannot open database " + path + ": " + errno_text(errno));
  // The wait is for the lock itself, on this descriptor: a lock taken only to
  // probe would outlive its close in a child another thread forks meanwhile,
  // and then keep this very process out.
  const auto deadline = std::chrono::steady_clock::now() + wait_for_other;
  int err;
  // `err` is 0 once the lock is held. An interrupted call is retried at once, and only EWOULDBLOCK
  // waits. With a wait of 0 the deadline has already passed at the first check, so a single
  // refusal is final.
  while ((err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno) != 0) {
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK)
      kivo::fatal("cannot open database " + path + ": it is in use by another process");
    kivo::fatal("cannot lock database " + path + ": " + errno_text(err));
  }
  ::fchmod(fd, 0600);
  // The constructor is private, which rules out make_shared. From here on the object owns `fd` and
  // its destructor closes it.
  std::shared_ptr<Database> db(new Database(path, fd));
  db->connect();
  return db;
}

Database::Database(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}

// The connection closes before the lock is released, so another opener cannot get in while SQLite
// is still checkpointing.
Database::~Database() {
  disconnect();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Expects the lock to be held and conn_ to be null, as after construction or disconnect(). The
// file is created here first so that it has mode 0600 before SQLite opens it; SQLite takes an
// empty file as a new database.
void Database::connect() {
  int err = 0;
  if (!restrict_mode(path_, true, err))
    kivo::fatal("cannot open database " + path_ + ": " + errno_text(err));
  // SQLite gives its side files the mode of the database file; tighten any
  // that an earlier version left behind.
  for (const char* side : {"-wal", "-shm"})
    if (!restrict_mode(path_ + side, false, err))
      kivo::fatal("cannot open database " + path_ + side + ": " + errno_text(err));

  // SQLite refuses a link anywhere in the name it is given; a link among the
  // folders above is the user's own arrangement, so they are resolved here
  // and only a link at the database file itself is refused.
  const int rc = sqlite3_open_v2(with_resolved_folder(path_).c_str(), &conn_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally hands out a handle even when opening fails. The message is copied from it
    // before it is closed, and the code's generic text serves when there is no handle.
    const std::string why = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
    sqlite3_close(conn_);
    conn_ = nullptr;
    kivo::fatal("cannot open database " + path_ + ": " + why);
  }
  sqlite3_extended_result_codes(conn_, 1);
  // One connection serialised by mu_; the timeout only covers outside readers.
  sqlite3_busy_timeout(conn_, 60000);

  // Reading the journal mode reads the file header: a file that is no
  // database is refused here.
  auto refuse = [&](const std::string& why) {
    kivo::fatal("cannot open database " + path_ + ": " + why);
  };
  sqlite3_stmt* mode = nullptr;
  if (sqlite3_prepare_v2(conn_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) != SQLITE_OK)
    refuse(sqlite3_errmsg(conn_));
  const int step = sqlite3_step(mode);
  const auto* got = step == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
  const bool wal = got && std::strcmp(reinterpret_cast<const char*>(got), "wal") == 0;
  sqlite3_finalize(mode);
  if (step != SQLITE_ROW) refuse(sqlite3_errmsg(conn_));
  if (!wal) refuse("write-ahead logging is not available");
  // The synchronous setting belongs to the connection, not the file, so it is applied on every
  // connect. IF NOT EXISTS lets the type table survive reopening.
  for (const char* setup : {"PRAGMA synchronous=FULL",
                            "CREATE TABLE IF NOT EXISTS table_value_types("
                            "name TEXT PRIMARY KEY NOT NULL, value_type TEXT NOT NULL) WITHOUT ROWID"}) {
    if (sqlite3_exec(conn_, setup, nullptr, nullptr, nullptr) != SQLITE_OK)
      refuse(sqlite3_errmsg(conn_));
  }
}

// Statements go first because sqlite3_close() refuses with SQLITE_BUSY while any is left.
// Afterwards conn_ is null and the cache empty, so connect() may be called again.
void Database::disconnect() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (conn_) {
    if (sqlite3_close(conn_) != SQLITE_OK) fail("cannot close");
    conn_ = nullptr;
  }
}

// Equal SQL text yields the same statement object, cursor included. A caller must therefore not
// start a second use of a text while an outer one is still stepping, for instance a for_each
// inside a for_each on the same table.
sqlite3_stmt* Database::statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  // The length counts the terminating zero, which spares SQLite a copy of the text. The persistent
  // flag tells it that the statement will be kept for long.
  if (sqlite3_prepare_v3(conn_, sql.c_str(), static_cast<int>(sql.size() + 1),
                         SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    fail("cannot prepare a statement");
  statements_.emplace(sql, stmt);
  return stmt;
}

// The engine's message describes the latest call on the connection, so call this right after the
// failure.
void Database::fail(std::string_view what) const {
  kivo::fatal("database " + path_ + ": " + std::string(what) + ": " +
              (conn_ ? sqlite3_errmsg(conn_) : "not open"));
}

Database::Scope::Scope(Database& db, bool writable) : db_(db) {
  if (!db_.conn_) kivo::fatal("database " + db_.path_ + " is not open");
  // IMMEDIATE takes the write lock up front, so a conflict shows here and not midway through the
  // callback. DEFERRED takes its snapshot at the first read.
  StatementUse begin(db_.statement(writable ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  if (sqlite3_step(begin.get()) != SQLITE_DONE) db_.fail("cannot begin a transaction");
}

// Reached without a commit when the callback throws.
Database::Scope::~Scope() {
  if (done_) return;
  StatementUse rollback(db_.statement("ROLLBACK"));
  sqlite3_step(rollback.get());
}

void Database::Scope::commit() {
  StatementUse commit(db_.statement("COMMIT"));
  if (sqlite3_step(commit.get()) != SQLITE_DONE) db_.fail("cannot commit a transaction");
  // Set only after COMMIT succeeded; it stops the destructor from issuing a ROLLBACK.
  done_ = true;
}

// Holds mu_ throughout, so no transaction can see the closed connection, and keeps lock_fd_ open,
// so no other opener gets in between removal and re-creation. The copy is complete before anything
// is deleted.
std::string Database::set_aside_and_recreate() {
  std::lock_guard lock(mu_);
  // Closing the only connection checkpoints the write-ahead log into the file.
  disconnect();

  std::string aside;
  for (unsigned n = 0;; ++n) {
    aside = path_ + ".invalid" + (n ? "." + std::to_string(n) : std::string());
    // A log already lying beside a free name would be taken for the log of the new copy, so that
    // name is skipped.
    if (exists(aside + "-wal")) continue;
    const int err = copy_new_file(path_, aside);
    if (err == 0) break;
    if (err != EEXIST)
      kivo::fatal("cannot copy database " + path_ + " aside to " + aside + ": " + errno_text(err));
  }
  struct stat wal {};
  // A log with content remains when the close could not fold it into the file. It is copied under
  // the matching name so that SQLite pairs it with the copy.
  if (::stat((path_ + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
    if (const int err = copy_new_file(path_ + "-wal", aside + "-wal"))
      kivo::fatal("cannot copy database log " + path_ + "-wal aside: " + errno_text(err));
  }
  // A log left beside a new empty file would be replayed into it, so every
  // side file must go before the new database is created.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string file = path_ + suffix;
    // ENOENT is expected, since a clean close removes the side files. The empty suffix is the
    // database itself and comes last, so a process ending midway leaves no log without its
    // database.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      kivo::fatal("cannot remove database file " + file + " after setting it aside: " +
                  errno_text(errno));
  }
  // Makes the copy's name and the removals durable before a new database appears at the path.
  sync_folder_of(path_);
  connect();
  return aside;
}

// ---- Transaction and Table ----------------------------------------------------

kivo::Result<Table> Transaction::open_table(const TableDef& def) {
  if (!plain_identifier(def.name))
    kivo::fatal("database " + db_.path_ + ": bad table name " + std::string(def.name));
  const std::string name(def.name);
  std::optional<std::string> stored_type;
  {
    // The inner block resets the lookup before any table is created.
    StatementUse find(db_.statement("SELECT value_type FROM table_value_types WHERE name=?1"));
    bind_text(find.get(), 1, name);
    const int rc = sqlite3_step(find.get());
    if (rc == SQLITE_ROW)
      stored_type = std::string(column_bytes(find.get(), 0));
    else if (rc != SQLITE_DONE)
      db_.fail("cannot open table " + name);
  }
  if (stored_type) {
    // The comparison is on the exact text, so a renamed value type counts as a different one even
    // if its layout is the same.
    if (*stored_type != def.value_type) {
      std::string why = "table " + name + " holds values of type " + *stored_type + ", not " +
                        std::string(def.value_type);
      if (writable_) kivo::fatal("database " + db_.path_ + ": " + why);
      return kivo::make_error(std::move(why));
    }
    return Table(db_, name, writable_);
  }
  if (!writable_) return kivo::make_error("no such table: " + name);
  // The name was checked above; identifiers cannot be bound as parameters.
  const std::string create = "CREATE TABLE IF NOT EXISTS \"" + name +
                             "\"(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID";
  // The table and its type record are written in the caller's transaction, so a rollback removes
  // both and neither is committed alone.
  StatementUse make(db_.statement(create));
  if (sqlite3_step(make.get()) != SQLITE_DONE) db_.fail("cannot create table " + name);
  StatementUse record(
      db_.statement("INSERT INTO table_value_types(name, value_type) VALUES(?1, ?2)"));
  bind_text(record.get(), 1, name);
  bind_text(record.get(), 2, def.value_type);
  if (sqlite3_step(record.get()) != SQLITE_DONE) db_.fail("cannot create table " + name);
  return Table(db_, name, writable_);
}

// The check has to be made here: SQLite would let a deferred transaction turn into a writing one
// at its first write.
void Table::require_writable(const char* what) const {
  if (!writable_)
    kivo::fatal("database " + db_->path_ + ": " + what + " on table " + name_ +
                " in a read transaction");
}

std::optional<std::string> Table::get(std::string_view key) {
  StatementUse get(db_->statement("SELECT value FROM \"" + name_ + "\" WHERE key=?1"));
  bind_text(get.get(), 1, key);
  const int rc = sqlite3_step(get.get());
  // The key is the primary key, so one step finds the only possible row. The value is copied
  // before the reset, and a stored empty value answers an empty string, not nullopt.
  if (rc == SQLITE_ROW) return std::string(column_bytes(get.get(), 0));
  if (rc != SQLITE_DONE) db_->fail("cannot read table " + name_);
  return std::nullopt;
}

void Table::insert(std::string_view key, std::string_view value) {
  require_writable("insert");
  StatementUse put(db_->statement("INSERT INTO \"" + name_ +
                                  "\"(key, value) VALUES(?1, ?2) "
                                  "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  bind_text(put.get(), 1, key);
  bind_blob(put.get(), 2, value);
  if (sqlite3_step(put.get()) != SQLITE_DONE) db_->fail("cannot write table " + name_);
}

bool Table::remove(std::string_view key) {
  require_writable("remove");
  StatementUse del(db_->statement("DELETE FROM \"" + name_ + "\" WHERE key=?1"));
  bind_text(del.get(), 1, key);
  if (sqlite3_step(del.get()) != SQLITE_DONE) db_->fail("cannot write table " + name_);
  // Counts the rows of the DELETE just run, 0 or 1 for a primary key, so it must be read before
  // another write.
  return sqlite3_changes(db_->conn_) > 0;
}

// The views passed to `visit` hold only during that call. Stopping early also answers success, so
// a caller that needs to know must record it in `visit`.
kivo::Status Table::for_each(
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  StatementUse all(db_->statement("SELECT key, value FROM \"" + name_ + "\" ORDER BY key"));
  for (;;) {
    const int rc = sqlite3_step(all.get());
    if (rc == SQLITE_DONE) return kivo::Status::success();
    if (rc != SQLITE_ROW)
      return kivo::make_error("cannot read table " + name_ + ": " + sqlite3_errmsg(db_->conn_));
    if (!visit(column_bytes(all.get(), 0), column_bytes(all.get(), 1)))
      return kivo::Status::success();
  }
}

}  // namespace kivo_core::db
