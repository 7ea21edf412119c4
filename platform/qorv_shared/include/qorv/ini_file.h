#ifndef QORV_INI_FILE_H_
#define QORV_INI_FILE_H_

#include <map>
#include <mutex>
#include <string>

namespace qorv {

// A key-value store of byte strings, optionally backed by a file. Keys and values of any bytes
// round-trip (they are escaped in the file). A store never opened lives in memory only.
// `commit` replaces the file atomically and creates it owner-only. Safe to use from several
// threads: `mutex_` guards the entries and the path.
class IniFile {
 public:
  IniFile() = default;
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Loads the file at `path`; a missing file opens empty. An unreadable or corrupt file also
  // opens empty (and is logged), and so does a link or a special file, which is neither
  // followed nor blocked on. Returns false only for an unreadable or corrupt file. Without
  // memory to read it, std::bad_alloc leaves, and nothing of the file is loaded.
  bool open(const std::string& path);
  std::string get(const std::string& key, const std::string& default_value) const;
  void set(const std::string& key, const std::string& value);
  // Writes all entries to the opened file and syncs it and its folder; false when never opened
  // or a step failed: errno then holds the reason, and the file keeps its previous content, or,
  // when only the folder's sync failed, holds the new one, which a power loss may take.
  bool commit();
  // Forgets the path; the entries stay in memory.
  void close();

 private:
  mutable std::mutex mutex_;
  std::string path_;
  std::map<std::string, std::string> entries_;
};

}  // namespace qorv

#endif  // QORV_INI_FILE_H_
