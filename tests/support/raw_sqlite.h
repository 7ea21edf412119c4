#ifndef TESTS_SUPPORT_RAW_SQLITE_H_
#define TESTS_SUPPORT_RAW_SQLITE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace zarn_test {

// A plain SQLite connection of the test's own, beside the code under test: writes fixture files
// as other programs would and reads back what the code left. Statements that fail are test
// failures. Tests linking it add SQLite::SQLite3. One thread.
class RawSqlite {
 public:
  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawSqlite() { sqlite3_close(db_); }
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "");
    }
    sqlite3_free(message);
  }

  // Every row, every column as its bytes ("<null>" for NULL); text parameters bound as ?1...
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::vector<std::string>& params = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.push_back("<null>");
          continue;
        }
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, c));
        row.emplace_back(data == nullptr ? ""
                                         : std::string(data, sqlite3_column_bytes(statement, c)));
      }
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return rows;
  }

  // The first column of the first row, "" when there is none.
  std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
    const auto rows = Query(sql, params);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_RAW_SQLITE_H_
