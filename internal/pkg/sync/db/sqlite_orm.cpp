/*
 * Creates and extends SQLite tables from their descriptions and runs the statements that the
 * header's templates build. Statements go through a sqlConn, which prepares them, binds their
 * parameters and turns a thrown exception into an Error or a failed Result. Migration first asks
 * Columns what the file has now and works from that. A sqlDb owns the one connection: Open makes
 * it, Tx lends it out while holding mu_, and Close drops it, after which Tx returns ErrSqlClosed.
 * The folder of a private copy is removed once that connection is gone.
 */
#include "internal/pkg/sync/db/sqlite_orm.h"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include <SQLiteCpp/Exception.h>

namespace orvane::sync::db {

const Error ErrSqlClosed = Error::Sentinel("sql: database is closed");

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Only the message text survives, so a caller tells one SQLite failure from another by its
// wording.
Error sqlError(const std::exception& e) { return Error(e.what()); }

void bindAll(SQLite::Statement& st, const SqlParams& params) {
  // SQLite numbers parameters from 1, so params[0] fills the first "?".
  int i = 1;
  for (const SqlValue& v : params) {
    if (std::holds_alternative<std::nullptr_t>(v)) st.bind(i);
    else if (const auto* n = std::get_if<int64_t>(&v)) st.bind(i, *n);
    else st.bind(i, std::get<std::string>(v));
    ++i;
  }
}

}  // namespace

std::string ColumnName(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (isUpper(c) && i > 0) {
      // A word starts after a lower-case letter or digit, or at the last capital of a run when a
      // lower-case letter follows. In S3UploadId the U follows "3", giving s3_upload_id; in
      // ParentFileID the final D follows a capital with nothing after it, so "id" stays whole;
      // HTTPServer would give http_server.
      char prev = field[i - 1];
      bool nextLower = i + 1 < field.size() && field[i + 1] >= 'a' && field[i + 1] <= 'z';
      if (isLowerOrDigit(prev) || (isUpper(prev) && nextLower)) out += '_';
    }
    // tolower is undefined for negative values, which a plain char can hold; hence the cast.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string TableSchema::CreateSql() const {
  std::string sql = "CREATE TABLE " + QuoteIdent(name) + " (";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) sql += ",";
    first = false;
    sql += QuoteIdent(c.name) + " " + c.decl;
  }
  // SQLite accepts table constraints only after the last column. An auto key carries its own
  // "primary key" in its declaration, so such a table must leave keyColumns empty: two primary
  // keys are refused.
  if (!keyColumns.empty()) {
    sql += ",PRIMARY KEY (";
    for (size_t i = 0; i < keyColumns.size(); ++i) sql += (i ? "," : "") + QuoteIdent(keyColumns[i]);
    sql += ")";
  }
  return sql + ")";
}

bool TableSchema::HasAutoKey() const {
  for (const auto& c : columns)
    if (c.autoKey) return true;
  return false;
}

// The pointer leads into `columns` and is valid only while that vector is unchanged.
const ColumnSchema* TableSchema::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// --- sqlConn

Result<int64_t> sqlConn::Exec(const std::string& sql, const SqlParams& params) {
  try {
    SQLite::Statement st(db_, sql);
    bindAll(st, params);
    // The count means something for INSERT, UPDATE and DELETE only; Save relies on it to choose
    // between update and insert. Callers that run schema or transaction statements look at success
    // alone.
    return st.exec();
  } catch (const std::exception& e) {
    return Fail(sqlError(e));
  }
}

Result<int64_t> sqlConn::QueryInt(const std::string& sql, const SqlParams& params) {
  try {
    SQLite::Statement st(db_, sql);
    bindAll(st, params);
    if (!st.executeStep()) return 0;
    SQLite::Column c = st.getColumn(0);
    return c.isNull() ? int64_t(0) : c.getInt64();
  } catch (const std::exception& e) {
    return Fail(sqlError(e));
  }
}

Error sqlConn::Query(const std::string& sql, const SqlParams& params,
                     const std::function<void(SQLite::Statement&)>& row) {
  try {
    SQLite::Statement st(db_, sql);
    bindAll(st, params);
    while (st.executeStep()) row(st);
    return {};
  } catch (const std::exception& e) {
    return sqlError(e);
  }
}

Result<bool> sqlConn::HasTable(const std::string& table) {
  auto n = QueryInt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {table});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// An existing table has at least one column, so AutoMigrate and Find take an empty set to mean
// that the table is missing.
Result<std::set<std::string>> sqlConn::Columns(const std::string& table) {
  std::set<std::string> out;
  // pragma_table_info takes the table name as a bound value.
  Error e = Query("SELECT name FROM pragma_table_info(?)", {table},
                  [&](SQLite::Statement& st) { out.insert(st.getColumn(0).getString()); });
  if (e) return Fail(e);
  return out;
}

Result<bool> sqlConn::HasColumn(const std::string& table, const std::string& column) {
  auto cols = Columns(table);
  if (!cols) return Fail(cols.error());
  return cols->count(column) > 0;
}

Error sqlConn::DropTableIfExists(const std::string& table) {
  auto r = Exec("DROP TABLE IF EXISTS " + QuoteIdent(table));
  return r ? Error() : r.error();
}

// Each ALTER stands alone unless the caller wraps the call in Tx. After a failure halfway, a
// second run skips the columns already added and goes on. The key of an existing table stays as it
// is, since keyColumns is used only by CreateSql.
Error sqlConn::AutoMigrate(const TableSchema& table) {
  auto have = Columns(table.name);
  if (!have) return have.error();
  if (have->empty()) {
    auto r = Exec(table.CreateSql());
    return r ? Error() : r.error();
  }
  for (const auto& c : table.columns) {
    if (have->count(c.name)) continue;
    // SQLite cannot add a key or a unique column to a table; such a column
    // of an older file is added plain.
    std::string decl = c.autoKey ? "integer" : c.decl;
    // " UNIQUE" is 7 characters with its leading space: "varchar(255) UNIQUE" becomes
    // "varchar(255)".
    if (auto pos = decl.find(" UNIQUE"); pos != std::string::npos) decl.erase(pos, 7);
    auto r = Exec("ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " + QuoteIdent(c.name) + " " + decl);
    if (!r) return r.error();
  }
  return {};
}

// --- sqlDb

namespace {

void removeDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Copies the file and whichever of its journal and write-ahead log exist
// into a new private folder (0700); returns the folder.
Result<std::string> copyWithJournal(const std::string& path, std::string& copy) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / "orvane-sqlite-XXXXXX").string();
  // mkdtemp replaces the X's inside `dir` itself, so from here on it holds the real folder name.
  if (::mkdtemp(dir.data()) == nullptr) return Fail(Error(std::string("mkdtemp: ") + std::strerror(errno)));
  copy = dir + "/copy.db";
  // The database first: a journal copied without it would be of no use.
  for (const char* suffix : {"", "-journal", "-wal"}) {
    const std::string from = path + suffix;
    // Only the side files may be absent; a missing database falls through to copy_file and fails
    // there. The suffixes are kept on the copy because SQLite finds a journal by the database's
    // name.
    if (*suffix != '\0' && !std::filesystem::exists(from, ec)) continue;
    if (!std::filesystem::copy_file(from, copy + suffix, ec)) {
      removeDir(dir);
      return Fail(Error("copy " + from + ": " + ec.message()));
    }
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<sqlDb>> sqlDb::Open(const std::string& path, Options opts) {
  std::string file = path, copyDir;
  if (opts.privateCopy) {
    auto dir = copyWithJournal(path, file);
    if (!dir) return Fail(dir.error());
    copyDir = *dir;
  }
  try {
    // Without OPEN_CREATE a missing file is an error instead of a new empty database.
    int flags = opts.readOnly ? SQLite::OPEN_READONLY
                : opts.privateCopy ? SQLite::OPEN_READWRITE
                                   : (SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    auto db = std::make_unique<SQLite::Database>(file, flags, opts.busyTimeoutMs);
    // Opening is lazy in SQLite: read the schema now so a file that is not
    // a database fails here and not at the first statement (and a hot
    // journal of a private copy is rolled back now).
    db->exec("SELECT count(*) FROM sqlite_master");
    // The private constructor rules out make_unique. path() reports the caller's path, even when a
    // copy is open.
    return std::unique_ptr<sqlDb>(new sqlDb(std::move(db), path, std::move(copyDir)));
  } catch (const std::exception& e) {
    // `db` was local to the try block, so the connection is already closed when the folder goes.
    removeDir(copyDir);
    return Fail(sqlError(e));
  }
}

sqlDb::~sqlDb() { Close(); }

Error sqlDb::Tx(const std::function<Error(sqlConn&)>& fn) {
  // The mutex is not recursive: fn must work through the sqlConn it is given and not call Do, Tx
  // or Close on this object.
  std::lock_guard lock(mu_);
  if (!db_) return ErrSqlClosed;
  sqlConn c(*db_);
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here, after the busy
  // timeout, and not halfway through fn.
  if (auto r = c.Exec("BEGIN IMMEDIATE"); !r) return r.error();
  Error err = fn(c);
  if (!err) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused; so
    // it falls through to ROLLBACK, whose own result is dropped to keep the first error.
    auto r = c.Exec("COMMIT");
    if (r) return {};
    err = r.error();
  }
  (void)c.Exec("ROLLBACK");
  return err;
}

Error sqlDb::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  Error err;
  try {
    db_.reset();
  } catch (const std::exception& e) {
    err = sqlError(e);
  }
  // Comes after the reset so that SQLite has let go of the files.
  removeDir(copyDir_);
  copyDir_.clear();
  return err;
}

}  // namespace orvane::sync::db
