// The file format of "main.sqlite": tables created with the text earlier releases used, files of
// those releases opened unchanged, a table whose columns differ dropped and created anew while
// the other keeps its rows, what someone else put on a table of ours dropped, and the records
// kept outside the file reset before any table is created.
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_contact_db.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"

namespace {

using zarn_test::Db;
using zarn_test::RawSqlite;
using Columns = std::vector<std::pair<std::string, std::string>>;

// The declarations as files of earlier releases carry them.
const Columns& ContactColumns() {
  static const Columns columns = {{"contactid", "INTEGER PRIMARY KEY NOT NULL"},
                                  {"zarnimid", "TEXT UNIQUE NOT NULL"},
                                  {"nickname", "TEXT NOT NULL"},
                                  {"type", "INTEGER NOT NULL"},
                                  {"remark", "TEXT NOT NULL"},
                                  {"bigheadimg", "TEXT NOT NULL"},
                                  {"smallheadimg", "TEXT NOT NULL"},
                                  {"source", "INTEGER NOT NULL"},
                                  {"nicknamepyinit", "TEXT NOT NULL"},
                                  {"nicknamequanpin", "TEXT NOT NULL"},
                                  {"remarkpyinit", "TEXT NOT NULL"},
                                  {"remarkquanpin", "TEXT NOT NULL"},
                                  {"antispamticket", "TEXT NOT NULL"},
                                  {"sex", "INTEGER NOT NULL"},
                                  {"ext1", "TEXT NOT NULL"},
                                  {"ext2", "TEXT NOT NULL"}};
  return columns;
}

const Columns& VerifyColumns() {
  static const Columns columns = {{"verifyid", "INTEGER PRIMARY KEY NOT NULL"},
                                  {"zarnimid", "TEXT UNIQUE NOT NULL"},
                                  {"content", "TEXT NOT NULL"},
                                  {"ext1", "TEXT NOT NULL"},
                                  {"ext2", "TEXT NOT NULL"}};
  return columns;
}

// CREATE TABLE 'T' ( 'a' INTEGER PRIMARY KEY NOT NULL , 'b' TEXT NOT NULL ) , spacing as the
// earlier releases wrote it.
std::string Ddl(const std::string& table, const Columns& columns) {
  std::string sql = "CREATE TABLE '" + table + "' ( ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "'" + columns[i].first + "' " + columns[i].second + " ";
  }
  return sql + ") ";
}

// A file of an earlier release at `path` with the two tables and one row in each.
void WriteTables(const std::string& path, const Columns& contact_columns,
                 const Columns& verify_columns, const std::string& contact_row,
                 const std::string& verify_row) {
  RawSqlite raw(path);
  raw.Exec(Ddl("ContactDB", contact_columns));
  raw.Exec(Ddl("verfiycontactInfoDB", verify_columns));
  raw.Exec("INSERT INTO ContactDB VALUES " + contact_row);
  raw.Exec("INSERT INTO verfiycontactInfoDB VALUES " + verify_row);
}

// name, type, notnull, default, pk of every column, in table order.
std::vector<std::vector<std::string>> TableInfo(RawSqlite& raw, const std::string& table) {
  std::vector<std::vector<std::string>> info;
  for (auto& row : raw.Query("SELECT name, type, \"notnull\", dflt_value, pk "
                             "FROM pragma_table_info(?1)",
                             {table})) {
    info.push_back(std::move(row));
  }
  return info;
}

std::vector<std::vector<std::string>> ExpectedInfo(const Columns& columns) {
  std::vector<std::vector<std::string>> info;
  for (const auto& column : columns) {
    const bool integer = column.second.rfind("INTEGER", 0) == 0;
    const bool pk = column.second.find("PRIMARY KEY") != std::string::npos;
    info.push_back({column.first, integer ? "INTEGER" : "TEXT", "1", "<null>", pk ? "1" : "0"});
  }
  return info;
}

class ZarnImDbSchemaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (opened_) Db()->unInitDb(path_);
  }
  bool Open() { return opened_ = Db()->initDb(path_); }

  // An old-format file with one contact ("alice", row id 7) and one verification request.
  void WriteOldFile(const Columns& contact_columns, const Columns& verify_columns,
                    const std::string& contact_row, const std::string& verify_row) {
    WriteTables(path_, contact_columns, verify_columns, contact_row, verify_row);
  }

  zarn_test::TempDir dir_;
  const std::string path_ = dir_.file("main.sqlite");
  bool opened_ = false;
};

constexpr char kContactRow[] =
    "(7, 'alice', 'QWxpY2U=', 1, '', 'big', 'small', 2, '', '', '', '', 'ticket', 1, '', '')";
constexpr char kVerifyRow[] = "(3, 'bob', 'Ym9i', '', '')";

TEST_F(ZarnImDbSchemaTest, FreshFileGetsBothTablesInTheOldFormatOwnerOnly) {
  ASSERT_TRUE(Open());
  RawSqlite raw(path_);
  EXPECT_EQ(TableInfo(raw, "ContactDB"), ExpectedInfo(ContactColumns()));
  EXPECT_EQ(TableInfo(raw, "verfiycontactInfoDB"), ExpectedInfo(VerifyColumns()));
  EXPECT_EQ(zarn_test::FileMode(path_), 0600);

  // The stored CREATE text is the one earlier releases stored.
  zarn_test::TempDir other;
  RawSqlite reference(other.file("old.sqlite"));
  reference.Exec(Ddl("ContactDB", ContactColumns()));
  reference.Exec(Ddl("verfiycontactInfoDB", VerifyColumns()));
  const std::string query = "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name";
  EXPECT_EQ(raw.Query(query), reference.Query(query));
  // The UNIQUE constraints are there too.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "2");
}

TEST_F(ZarnImDbSchemaTest, OldFileOpensUnchangedWithItsRowsAndMode) {
  WriteOldFile(ContactColumns(), VerifyColumns(), kContactRow, kVerifyRow);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  std::string schema_before;
  {
    RawSqlite raw(path_);
    schema_before = raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  zarn_test::CaptureAppender log(0);
  ASSERT_TRUE(Open());
  zarnim::Contact alice;
  ASSERT_TRUE(Db()->getContactByZarnimId(path_, "alice", alice));
  EXPECT_EQ(alice.contactid(), 7u);
  EXPECT_EQ(alice.nickname(), "Alice");
  EXPECT_EQ(alice.antispamticket(), "ticket");
  std::vector<std::string> verifies;
  ASSERT_TRUE(Db()->getAllVerifyContacts(path_, verifies, 10));
  EXPECT_EQ(verifies, std::vector<std::string>{"bob"});
  RawSqlite raw(path_);
  EXPECT_EQ(raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(zarn_test::FileMode(path_), 0644);  // a file it did not create keeps its mode
  for (const auto& line : log.lines()) EXPECT_LT(line.level, 4) << line.message;
}

TEST_F(ZarnImDbSchemaTest, SecondOpenOfTheSameFileChangesNothing) {
  ASSERT_TRUE(Open());
  zarnim::Contact carol;
  carol.set_zarnimid("carol");
  ASSERT_TRUE(Db()->addContactToDB(path_, carol));
  ASSERT_TRUE(Db()->unInitDb(path_));
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Db()->isContactExsit(path_, "carol"));
}

Columns With(Columns columns, const std::string& name, const std::string& declaration) {
  for (auto& column : columns) {
    if (column.first == name) column.second = declaration;
  }
  return columns;
}

Columns Without(Columns columns, const std::string& name) {
  for (auto it = columns.begin(); it != columns.end(); ++it) {
    if (it->first == name) {
      columns.erase(it);
      break;
    }
  }
  return columns;
}

Columns Plus(Columns columns, const std::string& name, const std::string& declaration) {
  columns.emplace_back(name, declaration);
  return columns;
}

TEST_F(ZarnImDbSchemaTest, ATableWithDifferingColumnsIsRebuiltAndTheOtherKept) {
  struct Case {
    const char* what;
    Columns contact;
    Columns verify;
    std::string contact_row;
    std::string verify_row;
    bool contact_kept;
    bool verify_kept;
  };
  const std::string kShortRow =
      "(7, 'alice', 'QWxpY2U=', 1, '', 'big', 'small', 2, '', '', '', '', 'ticket', 1, '')";
  const std::string kLongRow =
      "(7, 'alice', 'QWxpY2U=', 1, '', 'big', 'small', 2, '', '', '', '', 'ticket', 1, '', '', "
      "'')";
  const Case cases[] = {
      {"type as TEXT", With(ContactColumns(), "type", "TEXT NOT NULL"), VerifyColumns(),
       kContactRow, kVerifyRow, false, true},
      {"ext2 missing", Without(ContactColumns(), "ext2"), VerifyColumns(), kShortRow, kVerifyRow,
       false, true},
      {"extra column", Plus(ContactColumns(), "ext3", "TEXT NOT NULL"), VerifyColumns(), kLongRow,
       kVerifyRow, false, true},
      {"nullable nickname", With(ContactColumns(), "nickname", "TEXT"), VerifyColumns(),
       kContactRow, kVerifyRow, false, true},
      {"remark with a default", With(ContactColumns(), "remark", "TEXT NOT NULL DEFAULT ''"),
       VerifyColumns(), kContactRow, kVerifyRow, false, true},
      {"contactid not the key", With(ContactColumns(), "contactid", "INTEGER NOT NULL"),
       VerifyColumns(), kContactRow, kVerifyRow, false, true},
      {"untyped sex", With(ContactColumns(), "sex", "NOT NULL"), VerifyColumns(), kContactRow,
       kVerifyRow, false, true},
      {"content as BLOB", ContactColumns(), With(VerifyColumns(), "content", "BLOB NOT NULL"),
       kContactRow, kVerifyRow, true, false},
      {"zarnimid as VARCHAR(10)", With(ContactColumns(), "zarnimid", "VARCHAR(10) UNIQUE NOT NULL"),
       VerifyColumns(), kContactRow, kVerifyRow, true, true},
      {"type as BIGINT", With(ContactColumns(), "type", "bigint NOT NULL"), VerifyColumns(),
       kContactRow, kVerifyRow, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarn_test::TempDir dir;
    const std::string path = dir.file("main.sqlite");
    WriteTables(path, c.contact, c.verify, c.contact_row, c.verify_row);
    zarn_test::CaptureAppender log(0);
    ASSERT_TRUE(Db()->initDb(path));
    EXPECT_EQ(Db()->isContactExsit(path, "alice"), c.contact_kept);
    unsigned long verifies = 99;
    ASSERT_TRUE(Db()->getVerifyContactCount(path, verifies));
    EXPECT_EQ(verifies, c.verify_kept ? 1u : 0u);
    EXPECT_TRUE(Db()->unInitDb(path));

    RawSqlite raw(path);
    if (!c.contact_kept) {
      EXPECT_EQ(TableInfo(raw, "ContactDB"), ExpectedInfo(ContactColumns()));
    }
    if (!c.verify_kept) {
      EXPECT_EQ(TableInfo(raw, "verfiycontactInfoDB"), ExpectedInfo(VerifyColumns()));
    }
    std::vector<std::string> drops;
    for (const auto& line : log.lines()) {
      if (line.level == 4) drops.push_back(line.message);
    }
    std::vector<std::string> expected;
    if (!c.verify_kept) {
      expected.push_back(
          "table verfiycontactInfoDB differed from its declaration: dropped and created anew");
    }
    if (!c.contact_kept) {
      expected.push_back("table ContactDB differed from its declaration: dropped and created anew");
    }
    EXPECT_EQ(drops, expected);
  }
}

// Only a key column declared exactly INTEGER PRIMARY KEY (in any case) of a table with row ids is
// SQLite's row id; any other key that passes the comparison by type class takes no row that
// leaves the key to SQLite. Such a file is kept aside whole and a fresh one made, which takes
// rows; a file whose keys are the row ids keeps its rows.
TEST_F(ZarnImDbSchemaTest, AKeyColumnThatIsNotTheRowIdKeepsTheFileAside) {
  struct Case {
    const char* what;
    Columns contact;
    Columns verify;
    const char* contact_tail;  // after the contact table's closing parenthesis
    const char* unfit_table;   // null when the file is kept as it is
  };
  const Case cases[] = {
      {"contactid INT PRIMARY KEY", With(ContactColumns(), "contactid", "INT PRIMARY KEY NOT NULL"),
       VerifyColumns(), "", "ContactDB"},
      {"contactid BIGINT PRIMARY KEY",
       With(ContactColumns(), "contactid", "BIGINT PRIMARY KEY NOT NULL"), VerifyColumns(), "",
       "ContactDB"},
      {"contactid UNSIGNED BIG INT PRIMARY KEY",
       With(ContactColumns(), "contactid", "UNSIGNED BIG INT PRIMARY KEY NOT NULL"),
       VerifyColumns(), "", "ContactDB"},
      {"contactid INTEGER PRIMARY KEY DESC",
       With(ContactColumns(), "contactid", "INTEGER PRIMARY KEY DESC NOT NULL"), VerifyColumns(),
       "", "ContactDB"},
      {"ContactDB WITHOUT ROWID", ContactColumns(), VerifyColumns(), "WITHOUT ROWID", "ContactDB"},
      {"verifyid INT PRIMARY KEY", ContactColumns(),
       With(VerifyColumns(), "verifyid", "INT PRIMARY KEY NOT NULL"), "", "verfiycontactInfoDB"},
      {"exactly as the schema gives it", ContactColumns(), VerifyColumns(), "", nullptr},
      {"in lower case", With(ContactColumns(), "contactid", "integer primary key not null"),
       VerifyColumns(), "", nullptr},
      {"in mixed case", With(ContactColumns(), "contactid", "InTeGeR PRIMARY KEY NOT NULL"),
       With(VerifyColumns(), "verifyid", "Integer Primary Key Not Null"), "", nullptr},
      {"with AUTOINCREMENT",
       With(ContactColumns(), "contactid", "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL"),
       VerifyColumns(), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarn_test::TempDir dir;
    const std::string path = dir.file("main.sqlite");
    {
      RawSqlite raw(path);
      raw.Exec(Ddl("ContactDB", c.contact) + c.contact_tail);
      raw.Exec(Ddl("verfiycontactInfoDB", c.verify));
      raw.Exec(std::string("INSERT INTO ContactDB VALUES ") + kContactRow);
      raw.Exec(std::string("INSERT INTO verfiycontactInfoDB VALUES ") + kVerifyRow);
    }
    const std::string before = zarn_test::ReadFile(path);
    zarn_test::CaptureAppender log(4);
    ASSERT_TRUE(Db()->initDb(path));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("main.sqlite.unreadable-", 0) == 0) aside.push_back(name);
    }
    // Rows that leave the key to SQLite are taken.
    EXPECT_TRUE(Db()->addContactToDB(path, zarn_test::MakeContact("carol")));
    EXPECT_TRUE(Db()->addVerifyContactItemToDB(path, "dave", "request"));
    if (c.unfit_table == nullptr) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(Db()->isContactExsit(path, "alice"));
      EXPECT_TRUE(log.messages().empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(zarn_test::ReadFile(dir.file(aside[0])), before);
      EXPECT_FALSE(Db()->isContactExsit(path, "alice"));
      EXPECT_TRUE(log.contains(path + " is unreadable (table " + c.unfit_table +
                               " keeps its key apart from the row id): kept as " +
                               dir.file(aside[0])));
    }
    EXPECT_TRUE(Db()->unInitDb(path));
  }
}

// The comparison of the columns does not see UNIQUE, so a file whose tables lack the unique
// index on "zarnimid" is kept as it is; storing a friend request must not need that index, and a
// store that fails halfway keeps the request it replaces.
TEST_F(ZarnImDbSchemaTest, TablesWithoutTheirUniqueIndexKeepTheirRowsAndStillStoreRequests) {
  WriteOldFile(With(ContactColumns(), "zarnimid", "TEXT NOT NULL"),
               With(VerifyColumns(), "zarnimid", "TEXT NOT NULL"), kContactRow, kVerifyRow);
  ASSERT_TRUE(Open());
  std::string schema_before;
  {
    RawSqlite raw(path_);
    // Refuses one request's store after the old row went, as a full disk may. Made once the
    // file is open: the open drops what it does not declare.
    raw.Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON verfiycontactInfoDB WHEN NEW.zarnimid = 'bob' AND "
        "NEW.content = 'cmVmdXNlZA==' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    schema_before = raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  EXPECT_TRUE(Db()->isContactExsit(path_, "alice"));

  EXPECT_TRUE(Db()->putVerifyContactItemToDB(path_, "carol", "first"));
  EXPECT_TRUE(Db()->putVerifyContactItemToDB(path_, "carol", "second"));
  EXPECT_TRUE(Db()->putVerifyContactItemToDB(path_, "bob", "new"));
  {
    ZarnImdbManager::Batch batch(Db(), path_);  // inside a batch's transaction as well
    EXPECT_TRUE(Db()->putVerifyContactItemToDB(path_, "dave", "first"));
    EXPECT_FALSE(Db()->putVerifyContactItemToDB(path_, "bob", "refused"));
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_FALSE(Db()->putVerifyContactItemToDB(path_, "bob", "refused"));

  RawSqlite raw(path_);
  EXPECT_EQ(raw.Query("SELECT zarnimid, content FROM verfiycontactInfoDB ORDER BY zarnimid"),
            (std::vector<std::vector<std::string>>{{"bob", qorv::base64_encode("new")},
                                                   {"carol", qorv::base64_encode("second")},
                                                   {"dave", qorv::base64_encode("first")}}));
  EXPECT_EQ(raw.Value("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

TEST_F(ZarnImDbSchemaTest, AMissingTableIsCreatedBesideAKeptOne) {
  {
    RawSqlite raw(path_);
    raw.Exec(Ddl("verfiycontactInfoDB", VerifyColumns()));
    raw.Exec(std::string("INSERT INTO verfiycontactInfoDB VALUES ") + kVerifyRow);
  }
  ASSERT_TRUE(Open());
  unsigned long verifies = 0;
  ASSERT_TRUE(Db()->getVerifyContactCount(path_, verifies));
  EXPECT_EQ(verifies, 1u);
  RawSqlite raw(path_);
  EXPECT_EQ(TableInfo(raw, "ContactDB"), ExpectedInfo(ContactColumns()));
}

// Indexes and triggers that someone else put on a table of ours refuse contacts: they are
// dropped and the rows stay; so are objects whose names need quoting or name the table in another
// case. A UNIQUE constraint in the table's own text over another column can only go with the
// table, which is rebuilt. Objects of a foreign table stay.
TEST_F(ZarnImDbSchemaTest, WhatSomeoneElsePutOnATableOfOursIsDroppedAndForeignTablesStay) {
  struct Case {
    const char* what;
    Columns contact;
    std::vector<std::string> extra;  // statements run on the old file
    std::vector<std::string> lines;  // the level 4 lines of the open
    bool contact_kept;
    bool foreign = false;  // the file has the foreign table "notes"
  };
  const std::string dropped = "table ContactDB carried the ";
  const Case cases[] = {
      {"a unique index over the type",
       ContactColumns(),
       {"CREATE UNIQUE INDEX one_per_type ON ContactDB(type)"},
       {dropped + "index one_per_type, which its declaration lacks: dropped"},
       true},
      {"a trigger that refuses inserts",
       ContactColumns(),
       {"CREATE TRIGGER no_insert BEFORE INSERT ON ContactDB BEGIN SELECT RAISE(ABORT, 'no'); "
        "END"},
       {dropped + "trigger no_insert, which its declaration lacks: dropped"},
       true},
      {"a trigger on the requests",
       ContactColumns(),
       {"CREATE TRIGGER no_request BEFORE INSERT ON verfiycontactInfoDB BEGIN "
        "SELECT RAISE(ABORT, 'no'); END"},
       {"table verfiycontactInfoDB carried the trigger no_request, which its declaration lacks: "
        "dropped"},
       true},
      {"an index whose name needs quoting, on the table named in lower case",
       ContactColumns(),
       {"CREATE UNIQUE INDEX \"odd\"\"name; --\" ON contactdb(sex)"},
       {dropped + "index odd\"name; --, which its declaration lacks: dropped"},
       true},
      {"a UNIQUE nickname in the table's text",
       With(ContactColumns(), "nickname", "TEXT UNIQUE NOT NULL"),
       {},
       {"table ContactDB differed from its declaration: dropped and created anew"},
       false},
      {"a foreign table with its own index and trigger",
       ContactColumns(),
       {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",
        "CREATE UNIQUE INDEX notes_body ON notes(body)",
        "CREATE TRIGGER notes_guard BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'no'); END",
        "INSERT INTO notes (body) VALUES ('kept')"},
       {},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarn_test::TempDir dir;
    const std::string path = dir.file("main.sqlite");
    WriteTables(path, c.contact, VerifyColumns(), kContactRow, kVerifyRow);
    for (const std::string& sql : c.extra) RawSqlite(path).Exec(sql);
    zarn_test::CaptureAppender log(4);
    ASSERT_TRUE(Db()->initDb(path));
    EXPECT_EQ(Db()->isContactExsit(path, "alice"), c.contact_kept);
    // alice has type 1, sex 1 and a nickname: each object above would refuse this one.
    zarnim::Contact same = zarn_test::MakeContact("carol", "");
    same.set_type(1);
    same.set_sex(1);
    EXPECT_TRUE(Db()->addContactToDB(path, same));
    EXPECT_TRUE(Db()->putVerifyContactItemToDB(path, "dave", "request"));
    EXPECT_TRUE(Db()->unInitDb(path));
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) lines.push_back(line.message);
    EXPECT_EQ(lines, c.lines);

    RawSqlite raw(path);
    EXPECT_EQ(raw.Value("SELECT count(*) FROM sqlite_master WHERE tbl_name IN "
                        "('ContactDB', 'verfiycontactInfoDB') AND sql IS NOT NULL"),
              "2");  // the tables' own texts
    EXPECT_EQ(TableInfo(raw, "ContactDB"), ExpectedInfo(ContactColumns()));
    if (c.foreign) {
      EXPECT_EQ(raw.Value("SELECT count(*) FROM sqlite_master WHERE tbl_name = 'notes'"), "3");
      EXPECT_EQ(raw.Value("SELECT body FROM notes"), "kept");
    }
  }
}

// Every way the store starts afresh ends with a table created, and the records kept outside the
// file about its content are reset just before: a reset that fails creates nothing and drops
// nothing, the open fails as one that cannot be made now, and the next operation opens it once
// the reset can be saved. A file that needs no table created resets nothing.
TEST_F(ZarnImDbSchemaTest, TheRecordsOutsideAreResetBeforeAnyTableIsCreated) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    int resets;  // of an open whose reset succeeds: once for both tables
    bool alice_kept;
  };
  const auto old_file = [](Columns contact, Columns verify) {
    return [contact, verify](const std::string& path) {
      RawSqlite raw(path);
      raw.Exec(Ddl("ContactDB", contact));
      raw.Exec(Ddl("verfiycontactInfoDB", verify));
      if (contact.size() == ContactColumns().size()) {
        raw.Exec(std::string("INSERT INTO ContactDB VALUES ") + kContactRow);
      }
    };
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}, 1, false},
      {"random bytes",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << std::string(4096, '\x5a');
       },
       1, false},
      {"ContactDB of an old shape", old_file(Without(ContactColumns(), "ext2"), VerifyColumns()), 1,
       false},
      {"verfiycontactInfoDB of an old shape",
       old_file(ContactColumns(), Without(VerifyColumns(), "ext2")), 1, true},
      {"ContactDB missing",
       [](const std::string& path) {
         RawSqlite(path).Exec(Ddl("verfiycontactInfoDB", VerifyColumns()));
       },
       1, false},
      {"a sound file", old_file(ContactColumns(), VerifyColumns()), 0, true},
      {"a sound file with a foreign index",
       [&](const std::string& path) {
         old_file(ContactColumns(), VerifyColumns())(path);
         RawSqlite(path).Exec("CREATE INDEX by_nick ON ContactDB(nickname)");
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zarn_test::TempDir dir;
    const std::string path = dir.file("main.sqlite");
    c.make(path);
    const auto shape = [&path] {
      RawSqlite raw(path);
      return raw.Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    };
    const bool damaged = std::string(c.what) == "random bytes";
    const auto before = std::filesystem::exists(path) && !damaged ? shape() : decltype(shape()){};
    bool saved = false;
    int resets = 0;
    const auto reset = std::make_shared<const ZarnImdbManager::FreshStart>([&] {
      ++resets;
      return saved;
    });
    {
      zarn_test::CaptureAppender log(4);
      EXPECT_EQ(Db()->initDb(path, reset), c.resets == 0);
      EXPECT_EQ(resets, c.resets);
      if (c.resets != 0) {
        EXPECT_TRUE(log.contains("initDb(" + path + ") failed: table "));
        EXPECT_TRUE(log.contains("could not be reset now"));
        // Nothing dropped or created; a damaged file is kept aside all the same.
        if (!damaged) {
          EXPECT_EQ(shape(), before);
        }
      }
    }
    saved = true;
    resets = 0;
    // The first operation opens the file again.
    EXPECT_EQ(Db()->isContactExsit(path, "alice"), c.alice_kept);
    EXPECT_EQ(resets, c.resets);
    EXPECT_TRUE(Db()->addContactToDB(path, zarn_test::MakeContact("erin")));
    EXPECT_TRUE(Db()->unInitDb(path));
  }
}

TEST_F(ZarnImDbSchemaTest, AFileThatCannotBeMadeFailsInitWithALine) {
  // What is at the path but cannot serve as a database is kept aside instead (zarn_im_db_test).
  const std::string path = dir_.file("missing/main.sqlite");
  zarn_test::CaptureAppender log(0);
  EXPECT_FALSE(Db()->initDb(path));
  EXPECT_TRUE(log.contains("initDb(" + path + ") failed: "));
  EXPECT_FALSE(Db()->isContactExsit(path, "alice"));
  EXPECT_FALSE(Db()->unInitDb(path));
}

}  // namespace
