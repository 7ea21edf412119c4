#ifndef ZARN_NETWORK_ZARN_YELT_INTERFACE_H_
#define ZARN_NETWORK_ZARN_YELT_INTERFACE_H_

#include "zarn_network/zarn_network_export.h"

// The library's log facility: one log file, one line per `Write`. Every operation may be called
// from any thread; lines of concurrent writers never mix.
class ZARN_NETWORK_EXPORT ZarnYeltInterface {
 public:
  // Appends from now on to the file at `path` (created when missing), closing a file opened
  // before. Only 0 is defined for `format` and `flags`. A file that cannot be opened leaves the
  // facility closed.
  virtual void Open(const char* path, int format, int flags) = 0;
  // Appends "[level][tag][file:line][function] " + the `length` bytes of `message` (zero bytes
  // included) + "\n". Dropped while no file is open. Null texts are written as "".
  virtual void Write(int level, const char* tag, const char* file, int line, const char* function,
                     const char* message, unsigned long length) = 0;
  virtual void Close() = 0;

 protected:
  ~ZarnYeltInterface() = default;
};

extern "C" {

// The one log facility; never null, never freed.
ZARN_NETWORK_EXPORT ZarnYeltInterface* GetZarnYeltInterface();
}

#endif  // ZARN_NETWORK_ZARN_YELT_INTERFACE_H_
