#ifndef COMMON_ZARN_PARKED_LINE_H_
#define COMMON_ZARN_PARKED_LINE_H_

#include <cstddef>

#include "vexo/logger.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_redelivery.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// The level-4 lines of a start that failed, which are the application's only word of the
// failure: a line that cannot be made for lack of memory is kept here and written once memory
// returns, by the redelivery thread, in the order of the failures and each once. Keeping one
// needs no memory: a line keeps its constant texts, its numbers, and a copy of its other texts
// in room of its own. The object that starts makes it with itself; a line still owed when it
// goes is tried once more (not in a child of fork()), then dropped. Any thread; the lines are
// guarded by `mutex_`, which is held while one is written.
class ZarnParkedLine final : public ZarnRedelivery::Node {
 public:
  ZarnParkedLine() = default;
  ~ZarnParkedLine();

  // Writes the line at once, or keeps it when it cannot be made now or lines are owed before it.
  // `format` is formatted as a log statement's, with `function` for its "%@".
  template <typename... Args>
  void Write(const char* tag, const char* function, const char* file, int line, const char* format,
             const Args&... args) noexcept {
    static_assert(sizeof...(Args) <= kCells, "a line keeps a few values");
    const vexo::Variant cells[] = {vexo::Variant(args)..., vexo::Variant(0)};
    WriteCells(Site{tag, function, file, line, format}, cells, sizeof...(Args));
  }

  // Writes the lines owed, when memory allows it now: a start does so first, so that its own
  // lines follow those of the start before it.
  void Flush() noexcept;

  bool Redeliver() override;

 private:
  struct Site {
    const char* tag;
    const char* function;
    const char* file;
    int line;
    const char* format;
  };
  static constexpr std::size_t kCells = 6;
  // One line, `times` over: the same failure repeated while memory stays short takes one slot.
  struct Line {
    Site site;
    decltype(vexo::Variant::value) values[kCells];
    int tags[kCells];
    std::size_t count;
    int times;
  };
  // Different lines in a row that can wait, and the room for their texts (paths among them); a
  // shortage that outlasts them loses the newest line, as every line made without memory was
  // lost before.
  static constexpr std::size_t kLines = 8;
  static constexpr std::size_t kTextBytes = 8192;

  void WriteCells(const Site& site, const vexo::Variant* cells, std::size_t count) noexcept;
  // Keeps the line, its texts copied: false when there is no room for it.
  bool KeepLocked(const Site& site, const vexo::Variant* cells, std::size_t count) noexcept
      ZARN_REQUIRES(mutex_);
  // False when the line could not be made; it then reached no appender.
  static bool Make(const Site& site, const vexo::Variant* cells, std::size_t count) noexcept;
  static bool MakeKept(const Line& line) noexcept;
  // Writes the lines owed from the first on: false when one of them could not be made.
  bool MakeOwedLocked() noexcept ZARN_REQUIRES(mutex_);

  ZarnMutex mutex_;
  Line lines_[kLines] ZARN_GUARDED_BY(mutex_) = {};
  std::size_t first_ ZARN_GUARDED_BY(mutex_) = 0;
  std::size_t count_ ZARN_GUARDED_BY(mutex_) = 0;
  char texts_[kTextBytes] ZARN_GUARDED_BY(mutex_) = {};
  // Bytes of `texts_` in use, given back when no line is owed.
  std::size_t texts_used_ ZARN_GUARDED_BY(mutex_) = 0;
};

#endif  // COMMON_ZARN_PARKED_LINE_H_
