#include "qorv/ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "above_std.h"
#include "vexo/logger.h"

namespace qorv {
namespace {

constexpr char kHeader[] = "# qorv ini 1";

void log_error(const char* function, const char* format, const std::string& path) {
  if (vexo::Logger* logger = vexo::Logger::instance(vexo::kLogError)) {
    vexo::Sentry sentry;
    logger->prepare(vexo::kLogError, "vexo", function, __FILE__, __LINE__, sentry);
    (*logger)(format, path);
    logger->commit();
  }
}

void log_error(const char* format, const std::string& path) { log_error("open", format, path); }

bool is_plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\' && c != '='; }

std::string escape(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back('x');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      if (!is_plain(static_cast<unsigned char>(c))) return false;
      out->push_back(c);
      continue;
    }
    if (i + 3 >= text.size()) return false;
    if (text[i + 1] != 'x') return false;
    const int hi = hex_digit(text[i + 2]);
    const int lo = hex_digit(text[i + 3]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return true;
}

// Split by hand, not read through a stream: a stream takes an allocation that fails for the end
// of its input, and a file read half way would load as whole. std::bad_alloc goes to the caller.
bool parse(const std::string& content, std::map<std::string, std::string>* entries) {
  std::size_t begin = 0;
  bool header = true;
  while (begin < content.size()) {
    std::size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(begin, end - begin);
    begin = end + 1;
    if (header) {
      if (line != kHeader) return false;
      header = false;
      continue;
    }
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key;
    std::string value;
    if (!unescape(line.substr(0, eq), &key) || !unescape(line.substr(eq + 1), &value)) {
      return false;
    }
    (*entries)[key] = value;
  }
  return !header;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Said once per process: every save would say it again.
std::atomic<bool> g_unsyncable_said{false};

// True for the folder `dir` whose sync failed with `error` at `step` ("open" or "fsync") when
// its file system cannot sync folders at all (EINVAL, EBADF) or lets the folder be written but
// not opened (EACCES): its entries are as durable as that file system makes them, and the save
// goes on. An I/O error and everything else fail the save.
bool unsyncable_folder(const std::string& dir, const char* step, int error) {
  const bool unsyncable =
      std::strcmp(step, "open") == 0 ? error == EACCES : error == EINVAL || error == EBADF;
  if (unsyncable && !g_unsyncable_said.exchange(true)) {
    log_error("commit",
              "the folder %_ cannot be synced on its file system, saves go on without folder "
              "syncs",
              dir);
  }
  return unsyncable;
}

// Writes the folder's entry of `path` to disk: until then a power loss may undo a rename onto
// it. False, with errno, when the folder cannot be opened or synced, but for a folder that its
// file system cannot sync.
bool sync_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = above_std(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    const int error = errno;
    if (unsyncable_folder(dir, "open", error)) return true;
    errno = error;
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced && unsyncable_folder(dir, "fsync", error)) return true;
  errno = error;
  return synced;
}

// The temporary copies that a commit interrupted by a crash left beside `path` ("<name>.XXXXXX"
// of mkstemp). Each holds a full copy of the entries, so they must not pile up; one process owns
// a file at a time, so none of them belongs to a commit still running.
void remove_stale_temporaries(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  const int fd = above_std(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Closed also when a name cannot be copied (std::bad_alloc, which the caller hears of).
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(d, &::closedir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool generated = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      generated = generated && (std::isalnum(c) != 0);
    }
    if (generated) ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
}

// Closes a descriptor when the scope ends, however it ends.
struct closer {
  int fd;
  ~closer() { ::close(fd); }
};

enum class read_result { read, missing, failed };

// Reads the whole file at `path`. A link is not followed and a special file (a FIFO, a device)
// is refused without blocking: the type is checked on the opened descriptor, then reads block
// again as usual.
read_result read_regular_file(const std::string& path, std::string* text) {
  const int fd = above_std(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return errno == ENOENT ? read_result::missing : read_result::failed;
  // Closed also when the text cannot grow (std::bad_alloc, which the caller hears of).
  const closer closing{fd};
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  return ok ? read_result::read : read_result::failed;
}

}  // namespace

bool IniFile::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No path until the file is read: a read that runs out of memory must leave no store that a
  // commit would write over the file with.
  path_.clear();
  entries_.clear();
  remove_stale_temporaries(path);
  std::string text;
  const read_result read = read_regular_file(path, &text);
  std::map<std::string, std::string> parsed;
  const bool parses = read == read_result::read && (text.empty() || parse(text, &parsed));
  path_ = path;
  switch (read) {
    case read_result::missing:
      return true;
    case read_result::failed:
      log_error("IniFile: cannot read %_, starting empty", path);
      return false;
    case read_result::read:
      break;
  }
  if (!parses) {
    log_error("IniFile: %_ is corrupt, starting empty", path);
    return false;
  }
  entries_ = std::move(parsed);
  return true;
}

std::string IniFile::get(const std::string& key, const std::string& default_value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? default_value : it->second;
}

void IniFile::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[key] = value;
}

bool IniFile::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return false;
  std::string content = kHeader;
  content.push_back('\n');
  for (const auto& [key, value] : entries_) {
    content += escape(key);
    content.push_back('=');
    content += escape(value);
    content.push_back('\n');
  }
  // Write a temporary file beside the target and rename it over, so that a crash leaves either
  // the old or the new file; mkostemp creates it owner-only.
  // On failure errno tells the failed step's reason; the old file is untouched.
  std::string temp = path_ + ".XXXXXX";
  const int made = ::mkostemp(temp.data(), O_CLOEXEC);
  if (made < 0) return false;
  const int fd = above_std(made);
  if (fd < 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // Once renamed, the file holds the new entries, but a power loss may still undo the rename
  // until the folder is synced: a failed sync fails the commit.
  if (ok && ::rename(temp.c_str(), path_.c_str()) == 0) return sync_directory_of(path_);
  if (ok) error = errno;
  ::unlink(temp.c_str());
  errno = error;
  return false;
}

void IniFile::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  path_.clear();
}

}  // namespace qorv
