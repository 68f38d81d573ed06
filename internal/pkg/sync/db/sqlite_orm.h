// A small object-relational layer over SQLite for the relational stores.
//
// A table is described once, field by field (Table<T>); the layer creates
// it, adds columns an older file lacks, saves records by key and reads them
// back. The stored files are shared with other versions of the program, so
// the schema it writes is fixed:
//   - table names exactly as described;
//   - a column per field, named after the field in lower case with "_"
//     between words (ParentFileID -> parent_file_id, S3UploadId ->
//     s3_upload_id);
//   - declared types varchar(255) for texts, bigint for 64-bit integers,
//     integer for other integers, bool for booleans, unless a field says
//     otherwise;
//   - an integer key is "integer primary key autoincrement", keys of text
//     columns a table-level PRIMARY KEY clause.
// Tables and columns are only ever added, never dropped or changed.
//
// Every value reaches SQLite as a bound parameter. The SQL texts given to
// the layer (conditions, orderings) are constants of the callers.
//
// One connection per file: statements of several threads run one after the
// other, and a transaction holds the connection from BEGIN to COMMIT so no
// other statement slips into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "libs/core/error.h"

namespace orvane::sync::db {

// A value bound to a statement parameter. NULL, an integer or a text.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlParams = std::vector<SqlValue>;

// The column name of a field: lower case, "_" between words; an upper-case
// run keeps together (ID, S3).
std::string ColumnName(std::string_view field);

// Quotes an identifier for SQL ("a""b" style).
std::string QuoteIdent(std::string_view name);

// The untyped part of a table description: what the schema code needs.
struct ColumnSchema {
  std::string name;
  std::string decl;  // the declared type with its constraints
  bool autoKey = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  std::vector<std::string> keyColumns;  // table-level PRIMARY KEY, in order

  std::string CreateSql() const;
  bool HasAutoKey() const;
  const ColumnSchema* Find(std::string_view column) const;
};

namespace detail {

template <typename M>
constexpr bool kStoredKind = std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                             std::is_same_v<M, int64_t> || std::is_same_v<M, uint64_t> || std::is_same_v<M, int>;

template <typename M>
std::string DefaultDecl() {
  if constexpr (std::is_same_v<M, std::string>) return "varchar(255)";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, uint64_t>) return "bigint";
  else return "integer";
}

template <typename M>
SqlValue ToSql(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) return v;
  else if constexpr (std::is_same_v<M, bool>) return int64_t(v ? 1 : 0);
  else return static_cast<int64_t>(v);
}

// A NULL reads as the zero value. Texts and numbers are converted the way
// SQLite converts them, so a value stored with another affinity by an older
// writer still reads.
template <typename M>
void FromSql(const SQLite::Column& c, M& out) {
  if (c.isNull()) {
    out = M{};
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = c.getString();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (c.isText()) {
      std::string t = c.getString();
      out = !(t.empty() || t == "0" || t == "false" || t == "FALSE" || t == "f");
    } else {
      out = c.getInt64() != 0;
    }
  } else {
    out = static_cast<M>(c.getInt64());
  }
}

}  // namespace detail

// The description of a record's table.
template <typename T>
class Table {
 public:
  struct Field {
    ColumnSchema schema;
    std::function<SqlValue(const T&)> get;
    std::function<void(const SQLite::Column&, T&)> set;
  };

  explicit Table(std::string name) { schema_.name = std::move(name); }

  // A field of the record; `decl` replaces the default declared type.
  template <typename M>
  Table& Col(std::string_view field, M T::*member, std::string decl = {}) {
    static_assert(detail::kStoredKind<M>, "field kind has no column type");
    return Add(field, decl.empty() ? detail::DefaultDecl<M>() : decl,
               [member](const T& r) { return detail::ToSql(r.*member); },
               [member](const SQLite::Column& c, T& r) { detail::FromSql(c, r.*member); });
  }

  // A field of a record embedded in T; its columns sit at T's level.
  template <typename E, typename M>
  Table& Col(std::string_view field, E T::*outer, M E::*inner, std::string decl = {}) {
    static_assert(detail::kStoredKind<M>, "field kind has no column type");
    return Add(field, decl.empty() ? detail::DefaultDecl<M>() : decl,
               [outer, inner](const T& r) { return detail::ToSql(r.*outer.*inner); },
               [outer, inner](const SQLite::Column& c, T& r) { detail::FromSql(c, r.*outer.*inner); });
  }

  // A field kept through a conversion of its own (value sets, lists).
  template <typename M>
  Table& Custom(std::string_view field, std::string decl, std::function<M(const T&)> get,
                std::function<void(T&, M)> set) {
    return Add(
        field, std::move(decl), [get](const T& r) { return detail::ToSql(get(r)); },
        [set](const SQLite::Column& c, T& r) {
          M v{};
          detail::FromSql(c, v);
          set(r, std::move(v));
        });
  }

  // The integer key the store assigns: "integer primary key autoincrement".
  template <typename M>
  Table& AutoKey(std::string_view field, M T::*member) {
    Col(field, member, "integer primary key autoincrement");
    fields_.back().schema.autoKey = true;
    schema_.columns.back().autoKey = true;
    autoGet_ = [member](const T& r) { return static_cast<int64_t>(r.*member); };
    autoSet_ = [member](T& r, int64_t id) { r.*member = static_cast<M>(id); };
    return *this;
  }

  // A key of (text) columns, declared by a table-level clause.
  Table& Key(std::vector<std::string> fieldNames) {
    for (auto& f : fieldNames) schema_.keyColumns.push_back(ColumnName(f));
    return *this;
  }

  const TableSchema& schema() const { return schema_; }
  const std::vector<Field>& fields() const { return fields_; }
  int64_t autoId(const T& r) const { return autoGet_ ? autoGet_(r) : 0; }
  void setAutoId(T& r, int64_t id) const {
    if (autoSet_) autoSet_(r, id);
  }

 private:
  Table& Add(std::string_view field, std::string decl, std::function<SqlValue(const T&)> get,
             std::function<void(const SQLite::Column&, T&)> set) {
    Field f{ColumnSchema{ColumnName(field), std::move(decl), false}, std::move(get), std::move(set)};
    schema_.columns.push_back(f.schema);
    fields_.push_back(std::move(f));
    return *this;
  }

  TableSchema schema_;
  std::vector<Field> fields_;
  std::function<int64_t(const T&)> autoGet_;
  std::function<void(T&, int64_t)> autoSet_;
};

// The connection while one caller holds it. Got from sqlDb::Do or sqlDb::Tx;
// not kept beyond the call.
class sqlConn {
 public:
  explicit sqlConn(SQLite::Database& db) : db_(db) {}

  // Runs a statement; the number of rows it changed.
  Result<int64_t> Exec(const std::string& sql, const SqlParams& params = {});
  // The first column of the first row as an integer (0 when no row or NULL).
  Result<int64_t> QueryInt(const std::string& sql, const SqlParams& params = {});
  // Every row of a query, one callback per row.
  Error Query(const std::string& sql, const SqlParams& params, const std::function<void(SQLite::Statement&)>& row);

  Result<bool> HasTable(const std::string& table);
  // The columns the table has now (empty when it does not exist).
  Result<std::set<std::string>> Columns(const std::string& table);
  Result<bool> HasColumn(const std::string& table, const std::string& column);
  Error DropTableIfExists(const std::string& table);
  // Creates the table when missing, else adds each missing column.
  Error AutoMigrate(const TableSchema& table);

  // Inserts the record; the store assigns an auto key that is 0. Returns the
  // row id of the new row.
  template <typename T>
  Result<int64_t> Insert(const Table<T>& t, const T& rec) {
    std::string cols, marks;
    SqlParams params;
    for (const auto& f : t.fields()) {
      if (f.schema.autoKey && t.autoId(rec) == 0) continue;
      if (!cols.empty()) cols += ",", marks += ",";
      cols += QuoteIdent(f.schema.name);
      marks += "?";
      params.push_back(f.get(rec));
    }
    auto r = Exec("INSERT INTO " + QuoteIdent(t.schema().name) + " (" + cols + ") VALUES (" + marks + ")", params);
    if (!r) return Fail(r.error());
    return lastInsertRowid();
  }

  // Saves by key: updates every column of the row with the record's key and
  // inserts when no row changed. A record whose auto key is 0, or a table
  // without a key, is inserted. The auto key of `rec` is filled in.
  template <typename T>
  Error Save(const Table<T>& t, T& rec) {
    const TableSchema& s = t.schema();
    bool autoKey = s.HasAutoKey();
    if ((autoKey && t.autoId(rec) == 0) || (!autoKey && s.keyColumns.empty())) {
      auto id = Insert(t, rec);
      if (!id) return id.error();
      if (autoKey) t.setAutoId(rec, *id);
      return {};
    }
    std::string set, where;
    SqlParams setParams, whereParams;
    for (const auto& f : t.fields()) {
      bool isKey = f.schema.autoKey || Contains(s.keyColumns, f.schema.name);
      std::string& part = isKey ? where : set;
      SqlParams& ps = isKey ? whereParams : setParams;
      if (!part.empty()) part += isKey ? " AND " : ",";
      part += QuoteIdent(f.schema.name) + "=?";
      ps.push_back(f.get(rec));
    }
    for (auto& p : whereParams) setParams.push_back(std::move(p));
    if (set.empty()) {  // a table made of its key alone: an update only tells whether the row exists
      std::string k = QuoteIdent(s.keyColumns.empty() ? t.fields().front().schema.name : s.keyColumns.front());
      set = k + "=" + k;
    }
    std::string sql = "UPDATE " + QuoteIdent(s.name) + " SET " + set + " WHERE " + where;
    auto changed = Exec(sql, setParams);
    if (!changed) return changed.error();
    if (*changed > 0) return {};
    auto id = Insert(t, rec);
    return id ? Error() : id.error();
  }

  // The rows that `where` selects (empty: all), followed by `tail` (ORDER
  // BY, LIMIT ...). Columns the file does not have read as their zero value.
  template <typename T>
  Result<std::vector<T>> Find(const Table<T>& t, const std::string& where = {}, const SqlParams& params = {},
                              const std::string& tail = {}) {
    auto have = Columns(t.schema().name);
    if (!have) return Fail(have.error());
    std::vector<T> out;
    if (have->empty()) return out;  // no such table: nothing stored
    std::vector<const typename Table<T>::Field*> used;
    std::string cols;
    for (const auto& f : t.fields()) {
      if (!have->count(f.schema.name)) continue;
      if (!cols.empty()) cols += ",";
      cols += QuoteIdent(f.schema.name);
      used.push_back(&f);
    }
    if (used.empty()) cols = "1";
    std::string sql = "SELECT " + cols + " FROM " + QuoteIdent(t.schema().name);
    if (!where.empty()) sql += " WHERE " + where;
    if (!tail.empty()) sql += " " + tail;
    Error e = Query(sql, params, [&](SQLite::Statement& st) {
      T rec{};
      for (size_t i = 0; i < used.size(); ++i) used[i]->set(st.getColumn(static_cast<int>(i)), rec);
      out.push_back(std::move(rec));
    });
    if (e) return Fail(e);
    return out;
  }

  // The first row that `where` selects in `order`; false when there is none.
  template <typename T>
  Result<std::pair<bool, T>> First(const Table<T>& t, const std::string& where, const SqlParams& params,
                                   const std::string& order) {
    auto rows = Find(t, where, params, order + " LIMIT 1");
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::pair<bool, T>{false, T{}};
    return std::pair<bool, T>{true, std::move(rows->front())};
  }

  int64_t lastInsertRowid() const { return db_.getLastInsertRowid(); }
  SQLite::Database& raw() { return db_; }

 private:
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
      if (x == s) return true;
    return false;
  }

  SQLite::Database& db_;
};

// Statements on a closed file.
extern const Error ErrSqlClosed;  // "sql: database is closed"

// One open SQLite file with its single connection.
class sqlDb {
 public:
  struct Options {
    bool readOnly = false;  // never writes; the file must exist
    // Opens a copy of the existing file (with its rollback journal or
    // write-ahead log), made in a private temporary folder that goes when
    // the database is closed. The copy is opened for writing, so a journal
    // that a crashed writer left behind is rolled back in the copy, which a
    // read-only open cannot do; the file itself is never written.
    bool privateCopy = false;
    int busyTimeoutMs = 5000;
  };

  // Opens the file (creating it unless read-only or a private copy).
  static Result<std::unique_ptr<sqlDb>> Open(const std::string& path, Options opts);
  ~sqlDb();

  const std::string& path() const { return path_; }

  // Runs fn with the connection held; fn's result is returned.
  template <typename F>
  auto Do(F&& fn) -> decltype(fn(std::declval<sqlConn&>())) {
    using R = decltype(fn(std::declval<sqlConn&>()));
    std::lock_guard lock(mu_);
    if (!db_) {
      if constexpr (std::is_same_v<R, Error>) return ErrSqlClosed;
      else return Fail(ErrSqlClosed);
    }
    sqlConn c(*db_);
    return fn(c);
  }

  // One transaction over the connection: BEGIN IMMEDIATE, fn, then COMMIT
  // when fn succeeds, else ROLLBACK. A failed COMMIT is rolled back too.
  Error Tx(const std::function<Error(sqlConn&)>& fn);

  // Closes the file; later calls fail with ErrSqlClosed.
  Error Close();

 private:
  sqlDb(std::unique_ptr<SQLite::Database> db, std::string path, std::string copyDir)
      : db_(std::move(db)), path_(std::move(path)), copyDir_(std::move(copyDir)) {}

  std::mutex mu_;  // the connection: held by one statement or one transaction at a time
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_
  std::string path_;
  std::string copyDir_;  // the private copy's folder, removed at close; guarded by mu_
};

}  // namespace orvane::sync::db
