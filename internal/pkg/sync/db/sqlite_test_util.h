// Test helpers for the SQLite stores: the stock sqlite3 program as the
// outside reader and writer of the files under test.
#pragma once

#include <string>

namespace orvane::sync::db::testutil {

// Runs the sqlite3 program on `db` with `input` as its standard input and
// returns what it printed. A failure to start it, or a non-zero exit, fails
// the running test and returns what was printed so far.
std::string Sqlite3(const std::string& db, const std::string& input);

// The sqlite3 ".schema" of the file, one statement per line.
std::string Schema(const std::string& db);

}  // namespace orvane::sync::db::testutil
