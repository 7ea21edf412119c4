#define VEXO_TAG "ZarnImdbManager"

#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cctype>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_log.h"

// The names stand once; the statements are composed from them at compile time.
#define ZARN_CONTACT_TABLE "ContactDB"
#define ZARN_VERIFY_TABLE "verfiycontactInfoDB"
#define ZARN_CONTACT_COLUMNS                                                                  \
  "\"contactid\", \"zarnimid\", \"nickname\", \"type\", \"remark\", \"bigheadimg\", "         \
  "\"smallheadimg\", \"source\", \"nicknamepyinit\", \"nicknamequanpin\", \"remarkpyinit\", " \
  "\"remarkquanpin\", \"antispamticket\", \"sex\", \"ext1\", \"ext2\""
#define ZARN_VERIFY_COLUMNS "\"verifyid\", \"zarnimid\", \"content\", \"ext1\", \"ext2\""

const char ZarnImDbSchema::kInsertContact[] =
    "INSERT INTO \"" ZARN_CONTACT_TABLE
    "\" (\"zarnimid\", \"nickname\", \"type\", \"remark\", \"bigheadimg\", \"smallheadimg\", "
    "\"source\", \"nicknamepyinit\", \"nicknamequanpin\", \"remarkpyinit\", \"remarkquanpin\", "
    "\"antispamticket\", \"sex\", \"ext1\", \"ext2\") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
const char ZarnImDbSchema::kUpdateContact[] =
    "UPDATE \"" ZARN_CONTACT_TABLE
    "\" SET \"zarnimid\" = ?1, \"nickname\" = ?2, \"type\" = ?3, \"remark\" = ?4, "
    "\"bigheadimg\" = ?5, \"smallheadimg\" = ?6, \"source\" = ?7, \"nicknamepyinit\" = ?8, "
    "\"nicknamequanpin\" = ?9, \"remarkpyinit\" = ?10, \"remarkquanpin\" = ?11, "
    "\"antispamticket\" = ?12, \"sex\" = ?13, \"ext1\" = ?14, \"ext2\" = ?15 "
    "WHERE \"zarnimid\" = ?1";
const char ZarnImDbSchema::kSelectContactByZarnimId[] =
    "SELECT " ZARN_CONTACT_COLUMNS " FROM \"" ZARN_CONTACT_TABLE "\" WHERE \"zarnimid\" = ?1";
const char ZarnImDbSchema::kSelectContacts[] =
    "SELECT " ZARN_CONTACT_COLUMNS " FROM \"" ZARN_CONTACT_TABLE "\" LIMIT ?1";
const char ZarnImDbSchema::kSelectContactUsernames[] =
    "SELECT \"zarnimid\" FROM \"" ZARN_CONTACT_TABLE "\" LIMIT ?1";
const char ZarnImDbSchema::kSelectContactNameHeads[] =
    "SELECT \"zarnimid\", \"smallheadimg\", \"bigheadimg\" FROM \"" ZARN_CONTACT_TABLE
    "\" LIMIT ?1";
const char ZarnImDbSchema::kDeleteContactByZarnimId[] =
    "DELETE FROM \"" ZARN_CONTACT_TABLE "\" WHERE \"zarnimid\" = ?1";
const char ZarnImDbSchema::kDeleteAllContacts[] = "DELETE FROM '" ZARN_CONTACT_TABLE "' ";

const char ZarnImDbSchema::kInsertVerify[] =
    "INSERT INTO \"" ZARN_VERIFY_TABLE
    "\" (\"zarnimid\", \"content\", \"ext1\", \"ext2\") VALUES (?1, ?2, ?3, ?4)";
const char ZarnImDbSchema::kSelectVerifyByZarnimId[] =
    "SELECT " ZARN_VERIFY_COLUMNS " FROM \"" ZARN_VERIFY_TABLE "\" WHERE \"zarnimid\" = ?1";
const char ZarnImDbSchema::kSelectVerifies[] =
    "SELECT " ZARN_VERIFY_COLUMNS " FROM \"" ZARN_VERIFY_TABLE "\" LIMIT ?1";
const char ZarnImDbSchema::kDeleteVerifyByZarnimId[] =
    "DELETE FROM \"" ZARN_VERIFY_TABLE "\" WHERE \"zarnimid\" = ?1";
const char ZarnImDbSchema::kDeleteAllVerifies[] = "DELETE FROM '" ZARN_VERIFY_TABLE "' ";
const char ZarnImDbSchema::kCountVerifies[] = "SELECT count(*) FROM \"" ZARN_VERIFY_TABLE "\"";

namespace {

struct ColumnDecl {
  const char* name;
  const char* type;
  bool primary_key;
  bool unique;
};

struct TableDecl {
  const char* name;
  std::vector<ColumnDecl> columns;
};

// Every column is NOT NULL without a default: the record members cannot be null. The tables are
// never destroyed: an application may open a database from a callback while the process exits.
// Each is a type of its own for `qorv::singleton`, which makes it on first use under a lock, and
// again at the next use after a creation that failed for lack of memory.
struct ContactTableDecl : TableDecl {
  ContactTableDecl()
      : TableDecl{ZARN_CONTACT_TABLE,
                  {{"contactid", "INTEGER", true, false},
                   {"zarnimid", "TEXT", false, true},
                   {"nickname", "TEXT", false, false},
                   {"type", "INTEGER", false, false},
                   {"remark", "TEXT", false, false},
                   {"bigheadimg", "TEXT", false, false},
                   {"smallheadimg", "TEXT", false, false},
                   {"source", "INTEGER", false, false},
                   {"nicknamepyinit", "TEXT", false, false},
                   {"nicknamequanpin", "TEXT", false, false},
                   {"remarkpyinit", "TEXT", false, false},
                   {"remarkquanpin", "TEXT", false, false},
                   {"antispamticket", "TEXT", false, false},
                   {"sex", "INTEGER", false, false},
                   {"ext1", "TEXT", false, false},
                   {"ext2", "TEXT", false, false}}} {}
};
struct VerifyTableDecl : TableDecl {
  VerifyTableDecl()
      : TableDecl{ZARN_VERIFY_TABLE,
                  {{"verifyid", "INTEGER", true, false},
                   {"zarnimid", "TEXT", false, true},
                   {"content", "TEXT", false, false},
                   {"ext1", "TEXT", false, false},
                   {"ext2", "TEXT", false, false}}} {}
};

const TableDecl& ContactTable() { return *qorv::singleton<ContactTableDecl>::instance(); }

const TableDecl& VerifyTable() { return *qorv::singleton<VerifyTableDecl>::instance(); }

// The text earlier releases created the tables with, spacing included:
// CREATE TABLE 'T' ( 'a' INTEGER PRIMARY KEY NOT NULL , 'b' TEXT NOT NULL ) .
std::string CreateText(const TableDecl& table) {
  std::string text = std::string("CREATE TABLE '") + table.name + "' ( ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnDecl& column = table.columns[i];
    if (i > 0) text += ", ";
    text += std::string("'") + column.name + "' " + column.type + " ";
    if (column.primary_key) text += "PRIMARY KEY ";
    if (column.unique) text += "UNIQUE ";
    text += "NOT NULL ";
  }
  return text + ") ";
}

enum class TypeClass { kUnknown, kInteger, kText, kBlob, kReal, kNumeric };

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `name(n)` with a decimal n; with `pair`, `name(n,m)`.
bool IsSized(const std::string& type, const std::string& name, bool pair = false) {
  if (!StartsWith(type, name + "(") || type.back() != ')') return false;
  const std::string inner = type.substr(name.size() + 1, type.size() - name.size() - 2);
  if (!pair) return AllDigits(inner);
  const std::size_t comma = inner.find(',');
  return comma != std::string::npos && AllDigits(inner.substr(0, comma)) &&
         AllDigits(inner.substr(comma + 1));
}

// Declared types are compared by class, as earlier releases did: "VARCHAR(10)" is TEXT, "BIGINT"
// is INTEGER. A type of no known class matches nothing.
TypeClass ClassOf(std::string type) {
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (StartsWith(type, "INT") || type == "TINYINT" || type == "SMALLINT" || type == "MEDIUMINT" ||
      type == "BIGINT" || type == "UNSIGNED BIG INT") {
    return TypeClass::kInteger;
  }
  if (StartsWith(type, "TEXT") || type == "CLOB") return TypeClass::kText;
  for (const char* name :
       {"CHARACTER", "VARCHAR", "VARYING CHARACTER", "NCHAR", "NATIVE CHARACTER", "NVARCHAR"}) {
    if (IsSized(type, name)) return TypeClass::kText;
  }
  if (type == "BLOB") return TypeClass::kBlob;
  if (type == "REAL" || type == "DOUBLE" || type == "DOUBLE PRECISION" || type == "FLOAT") {
    return TypeClass::kReal;
  }
  if (type == "NUMERIC" || IsSized(type, "DECIMAL", true) || type == "BOOLEAN" || type == "DATE" ||
      type == "DATETIME") {
    return TypeClass::kNumeric;
  }
  return TypeClass::kUnknown;
}

const ColumnDecl* FindColumn(const TableDecl& table, const std::string& name) {
  for (const ColumnDecl& column : table.columns) {
    if (name == column.name) return &column;
  }
  return nullptr;
}

// True when no UNIQUE constraint of the table's own text covers other columns than a declared
// UNIQUE column: one over another column (a nickname, a type) would refuse contacts of a
// download, and it can go only with the table. A file of an earlier release may lack the
// declared ones. An index made by CREATE INDEX is not the table's own: see DropForeignObjects.
bool UniqueAsDeclared(SQLite::Database& db, const TableDecl& table) {
  SQLite::Statement columns(db,
                            "SELECT i.\"name\", count(*), min(c.\"name\") "
                            "FROM pragma_index_list(?1) AS i, pragma_index_info(i.\"name\") AS c "
                            "WHERE i.\"origin\" = 'u' GROUP BY i.\"name\"");
  columns.bind(1, table.name);
  while (columns.executeStep()) {
    const ColumnDecl* declared = FindColumn(table, columns.getColumn(2).getString());
    if (columns.getColumn(1).getInt() != 1 || declared == nullptr || !declared->unique) {
      return false;
    }
  }
  return true;
}

// True when the file's table has exactly the declared columns, compared by name; `exists`
// tells whether the file has the table at all.
bool MatchesDeclaration(SQLite::Database& db, const TableDecl& table, bool* exists) {
  SQLite::Statement info(db,
                         "SELECT \"name\", \"type\", \"notnull\", \"dflt_value\", \"pk\" "
                         "FROM pragma_table_info(?1)");
  info.bind(1, table.name);
  std::size_t file_columns = 0;
  bool same = true;
  while (info.executeStep()) {
    ++file_columns;
    const ColumnDecl* declared = FindColumn(table, info.getColumn(0).getString());
    const TypeClass type = ClassOf(info.getColumn(1).getString());
    const bool has_default = !info.getColumn(3).getString().empty();
    if (declared == nullptr || type == TypeClass::kUnknown || type != ClassOf(declared->type) ||
        info.getColumn(2).getInt() != 1 || has_default ||
        info.getColumn(4).getInt() != (declared->primary_key ? 1 : 0)) {
      same = false;
    }
  }
  *exists = file_columns > 0;
  return same && file_columns == table.columns.size() && UniqueAsDeclared(db, table);
}

// True when the declared key column is SQLite's row id in the file's table: only a column
// declared exactly INTEGER PRIMARY KEY of a table with row ids is. Otherwise SQLite keeps the key
// in an index of its own ("INT PRIMARY KEY", "BIGINT PRIMARY KEY", a table WITHOUT ROWID), and an
// insert that leaves the key to SQLite fails its NOT NULL constraint.
bool KeyIsRowId(SQLite::Database& db, const TableDecl& table) {
  SQLite::Statement key_index(db, "SELECT 1 FROM pragma_index_list(?1) WHERE \"origin\" = 'pk'");
  key_index.bind(1, table.name);
  return !key_index.executeStep();
}

// SQLite's own quoting of an identifier (%w doubles its double quotes) in a statement that
// cannot bind one: the names come from the file.
std::string DropText(const char* kind, const std::string& name) {
  const std::unique_ptr<char, decltype(&sqlite3_free)> text(
      sqlite3_mprintf("DROP %s IF EXISTS \"%w\"", kind, name.c_str()), &sqlite3_free);
  if (text == nullptr) throw std::bad_alloc();
  return text.get();
}

// Drops the indexes and triggers that someone else put on a table of ours: a unique index or a
// trigger that refuses rows would fail every download and alias, at every start. The automatic
// index of a declared UNIQUE column has no SQL text and stays. The rows stay too: they are
// still the contacts that the account's download records speak for, so the store does not start
// afresh. Objects of other tables are not ours to touch.
void DropForeignObjects(SQLite::Database& db, const TableDecl& table) {
  std::vector<std::pair<std::string, std::string>> objects;  // type, name
  {
    SQLite::Statement list(db,
                           "SELECT \"type\", \"name\" FROM sqlite_master "
                           "WHERE \"tbl_name\" = ?1 COLLATE NOCASE "
                           "AND \"type\" IN ('index', 'trigger') AND \"sql\" IS NOT NULL");
    list.bind(1, table.name);
    while (list.executeStep()) {
      objects.emplace_back(list.getColumn(0).getString(), list.getColumn(1).getString());
    }
  }
  if (objects.empty()) return;
  SQLite::Transaction transaction(db);
  for (const auto& [type, name] : objects) {
    db.exec(DropText(type == "index" ? "INDEX" : "TRIGGER", name));
  }
  transaction.commit();
  for (const auto& [type, name] : objects) {
    VEXO_LOG(4, "table %_ carried the %_ %_, which its declaration lacks: dropped", table.name,
             type, name);
  }
}

void SyncTable(SQLite::Database& db, const TableDecl& table,
               const ZarnImDbSchema::BeforeCreate& before_create) {
  bool exists = false;
  if (MatchesDeclaration(db, table, &exists)) return DropForeignObjects(db, table);
  // Every start of the store afresh ends here, whatever began it (a missing file, one kept
  // aside, a table of another shape), and a crash before the table is made leaves a file that
  // the next open starts afresh again: so what speaks for the old content is reset first, and
  // a reset that is not saved makes no table.
  if (!before_create()) {
    throw std::runtime_error(std::string("table ") + table.name +
                             " not created: the records of the store's download could not be "
                             "reset now");
  }
  SQLite::Transaction transaction(db);
  if (exists) db.exec(std::string("DROP TABLE '") + table.name + "'");
  db.exec(CreateText(table));
  transaction.commit();
  if (exists) {
    VEXO_LOG(4, "table %_ differed from its declaration: dropped and created anew", table.name);
  }
}

}  // namespace

std::string ZarnImDbSchema::Unfit(SQLite::Database& db) {
  for (const TableDecl* table : {&VerifyTable(), &ContactTable()}) {
    bool exists = false;
    if (MatchesDeclaration(db, *table, &exists) && !KeyIsRowId(db, *table)) {
      return std::string("table ") + table->name + " keeps its key apart from the row id";
    }
  }
  return "";
}

void ZarnImDbSchema::Sync(SQLite::Database& db, const BeforeCreate& before_create) {
  // Once for both tables.
  bool reset = !before_create;
  const BeforeCreate reset_once = [&reset, &before_create] {
    if (!reset) reset = before_create();
    return reset;
  };
  SyncTable(db, VerifyTable(), reset_once);
  SyncTable(db, ContactTable(), reset_once);
}
