#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_SCHEMA_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_SCHEMA_H_

#include <functional>
#include <string>

namespace SQLite {
class Database;
}

// The two tables of "main.sqlite" as the file format fixes them, every statement run on them,
// and the synchronisation of a file's tables with that declaration. Files written by earlier
// releases must open unchanged, so the tables are created with the very text those releases
// used. Stateless; `Sync` runs on a connection its caller holds.
class ZarnImDbSchema {
 public:
  ZarnImDbSchema() = delete;

  // Statements over "ContactDB". The contact columns come in the table's order; insert and update
  // bind them as ?1..?15 ("zarnimid" to "ext2"); the update's row is the one whose "zarnimid" is
  // ?1, so it keeps its row id.
  static const char kInsertContact[];
  static const char kUpdateContact[];
  static const char kSelectContactByZarnimId[];  // every column; ?1 the IM id
  static const char kSelectContacts[];           // every column; ?1 the limit
  static const char kSelectContactUsernames[];   // "zarnimid"; ?1 the limit
  static const char kSelectContactNameHeads[];   // "zarnimid", "smallheadimg", "bigheadimg"
  static const char kDeleteContactByZarnimId[];
  static const char kDeleteAllContacts[];

  // Statements over "verfiycontactInfoDB"; the row's columns come in the table's order.
  static const char kInsertVerify[];  // ?1..?4: "zarnimid" to "ext2"
  static const char kSelectVerifyByZarnimId[];
  static const char kSelectVerifies[];  // ?1 the limit
  static const char kDeleteVerifyByZarnimId[];
  static const char kDeleteAllVerifies[];
  static const char kCountVerifies[];

  // Why the file cannot be made to hold the declaration, "" when it can: a table whose columns
  // match it but whose key column is not SQLite's row id, so that no row could be inserted.
  // Dropping it would lose what the file holds for a reason that is not its age; the caller keeps
  // the file aside instead.
  static std::string Unfit(SQLite::Database& db);

  // Called just before a table is created; false when the records kept elsewhere about the
  // store's content (a "finished" mark, continuation keys) could not be reset now.
  using BeforeCreate = std::function<bool()>;

  // Creates a missing table; drops and creates anew a table whose columns differ from the
  // declaration in name, type class, NOT NULL, default or primary key, or that has a UNIQUE
  // constraint of its own over another column, losing its rows (each table judged alone,
  // "verfiycontactInfoDB" first). A table kept as it is loses the indexes and triggers that
  // someone else put on it, not its rows. `before_create` (may be empty) runs before the first
  // creation; when it fails, no table is created and std::runtime_error is thrown. Throws
  // SQLite::Exception when a statement fails; a table's drop and creation are one transaction.
  static void Sync(SQLite::Database& db, const BeforeCreate& before_create);
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_SCHEMA_H_
