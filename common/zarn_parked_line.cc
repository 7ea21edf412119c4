/*
 * Writes level-4 failure lines, and keeps any line that cannot be made in a ring of `kLines`
 * slots, with its texts copied into `texts_`, then parks itself on the redelivery thread. A repeat
 * of the newest kept line only raises its `times`. `MakeOwedLocked` writes kept lines oldest first
 * and stops at the first failure, so order holds.
 */
#include "common/zarn_parked_line.h"

#include <cstring>

#include "common/zarn_fork_watch.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

constexpr int kLineLevel = 4;

// Text cells compare by content, because a kept line points at its copy in `texts_`, not at the
// caller's string.
bool SameCell(const vexo::Variant& cell, int tag, const decltype(vexo::Variant::value)& value) {
  if (cell.tag != tag) return false;
  switch (tag) {
    case vexo::Variant::kText:
      return std::strcmp(cell.value.s, value.s) == 0;
    case vexo::Variant::kBool:
      return cell.value.b == value.b;
    case vexo::Variant::kDouble:
      return cell.value.d == value.d;
    case vexo::Variant::kPointer:
      return cell.value.p == value.p;
    default:
      return cell.value.u == value.u;
  }
}

}  // namespace

ZarnParkedLine::~ZarnParkedLine() {
  ZarnRedelivery::Unpark(this);
  // A child of fork() writes nothing: the line's lock and the logger's may be held for ever by a
  // thread of the parent's.
  if (!ZarnForkWatch::InChild()) Flush();
}

void ZarnParkedLine::WriteCells(const Site& site, const vexo::Variant* cells,
                                std::size_t count) noexcept {
  {
    ZarnLock lock(mutex_);
    // A line is tried at once only when nothing is owed; otherwise it queues behind the owed
    // lines. A line that is made, or one that finds no room, returns without parking.
    if (count_ == 0 && Make(site, cells, count)) return;
    if (!KeepLocked(site, cells, count)) return;
  }
  ZarnRedelivery::Park(this);
}

bool ZarnParkedLine::KeepLocked(const Site& site, const vexo::Variant* cells,
                                std::size_t count) noexcept {
  if (count_ > 0) {
    // This is the newest line: with `first_` 6 and `count_` 3, its slot is (6+3-1)%8 = 0.
    Line& last = lines_[(first_ + count_ - 1) % kLines];
    bool same = last.site.tag == site.tag && last.site.function == site.function &&
                last.site.file == site.file && last.site.line == site.line &&
                last.site.format == site.format && last.count == count;
    for (std::size_t i = 0; same && i < count; ++i) {
      same = SameCell(cells[i], last.tags[i], last.values[i]);
    }
    if (same) {
      ++last.times;
      return true;
    }
  }
  if (count_ == kLines) return false;
  Line line{site, {}, {}, count, 1};
  std::size_t used = texts_used_;
  for (std::size_t i = 0; i < count; ++i) {
    line.tags[i] = cells[i].tag;
    line.values[i] = cells[i].value;
    if (cells[i].tag != vexo::Variant::kText) continue;
    const std::size_t bytes = std::strlen(cells[i].value.s) + 1;
    // Bytes are counted in `used` and committed only once every text fits, so a refused line
    // leaves `texts_used_` unchanged.
    if (bytes > kTextBytes - used) return false;
    std::memcpy(texts_ + used, cells[i].value.s, bytes);
    line.values[i].s = texts_ + used;
    used += bytes;
  }
  texts_used_ = used;
  lines_[(first_ + count_) % kLines] = line;
  ++count_;
  return true;
}

void ZarnParkedLine::Flush() noexcept {
  ZarnLock lock(mutex_);
  MakeOwedLocked();
}

bool ZarnParkedLine::Redeliver() {
  ZarnLock lock(mutex_);
  return MakeOwedLocked();
}

bool ZarnParkedLine::MakeOwedLocked() noexcept {
  while (count_ > 0) {
    Line& line = lines_[first_];
    // `times` drops after each write, so a failure part way resumes at the same repeat and does
    // not rewrite earlier ones.
    while (line.times > 0) {
      if (!MakeKept(line)) return false;
      --line.times;
    }
    first_ = (first_ + 1) % kLines;
    --count_;
  }
  // Text room is given back only once every line is written, since kept lines point into it.
  texts_used_ = 0;
  return true;
}

bool ZarnParkedLine::MakeKept(const Line& line) noexcept {
  vexo::Variant cells[kCells + 1] = {0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < line.count; ++i) {
    cells[i].tag = line.tags[i];
    cells[i].value = line.values[i];
  }
  return Make(line.site, cells, line.count);
}

bool ZarnParkedLine::Make(const Site& site, const vexo::Variant* cells,
                          std::size_t count) noexcept {
  vexo::Logger* logger = VEXO_LOG_INSTANCE(kLineLevel);
  // Nobody listens at this level: nothing is owed.
  if (logger == nullptr) return true;
  vexo::Sentry sentry;
  bool made = qorv::log_line::prepare(*logger, kLineLevel, site.tag, site.function, site.file,
                                      site.line, sentry);
  // The text is appended even if prepare failed, and commit always runs; the result is true only
  // when both steps succeeded.
  made = qorv::log_line::append(*logger, site.format, cells, count) && made;
  qorv::log_line::commit(*logger);
  return made;
}
