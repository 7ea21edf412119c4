/*
 * Feeds every logger entry into a shared Store of captured lines and, when a dump file is open,
 * also writes the message there. The logger's appender keeps only a weak_ptr to the Store. An
 * entry that arrives after the CaptureAppender has been destroyed therefore finds the Store
 * expired and is dropped. While a write runs, the locked pointer keeps the Store alive. All reads
 * and writes of the lines go through Store::mutex.
 */
#include "tests/support/capture_appender.h"

#include "tests/support/log_dump.h"
#include "zarndev/qorv/log_level.h"

namespace zarn_test {
namespace {

class Appender : public vexo::ILogAppender {
 public:
  using Sink = std::function<void(const vexo::LogEntry&)>;
  explicit Appender(Sink sink) : sink_(std::move(sink)) {}
  void doWrite(vexo::LogEntry& entry) override { sink_(entry); }

 private:
  Sink sink_;
};

}  // namespace

CaptureAppender::CaptureAppender(int level, OwnWork own) : store_(std::make_shared<Store>()) {
  const std::string dump = LogDump::PathFor(".log");
  if (!dump.empty()) store_->dump.open(dump, std::ios::app | std::ios::binary);
  qorv::log_level::reset();
  std::weak_ptr<Store> weak = store_;
  vexo::Logger::instance().addAppender(new Appender([weak, own](const vexo::LogEntry& e) {
    if (auto store = weak.lock()) {
      struct Line {
        Store* store;
        const vexo::LogEntry* entry;
      } line{store.get(), &e};
      // The lambda captures nothing, so it converts to the plain function pointer that OwnWork
      // expects. The Line struct packs the store and the entry into a single void*.
      const auto write = [](void* data) {
        const Line& line = *static_cast<Line*>(data);
        const vexo::LogEntry& e = *line.entry;
        std::lock_guard<std::mutex> lock(line.store->mutex);
        line.store->lines.push_back(
            CapturedLine{e.level, e.tag, e.function, e.file, e.line, e.message.str()});
        // The dump gets only the message text, one line per entry, with no level or tag.
        if (line.store->dump.is_open()) line.store->dump << e.message.str() << '\n';
      };
      if (own != nullptr) {
        own(write, &line);
      } else {
        write(&line);
      }
    }
  }));
  qorv::log_level::set(level);
}

CaptureAppender::~CaptureAppender() { qorv::log_level::reset(); }

std::vector<CapturedLine> CaptureAppender::lines() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  // Returns a copy taken under the lock. messages() and linesContaining() then iterate that copy
  // without holding the mutex.
  return store_->lines;
}

std::vector<std::string> CaptureAppender::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(l.message);
  return out;
}

bool CaptureAppender::contains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  for (const auto& l : store_->lines) {
    if (l.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<CapturedLine> CaptureAppender::linesContaining(const std::string& needle) const {
  std::vector<CapturedLine> out;
  for (const auto& l : lines()) {
    if (l.message.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

void CaptureAppender::clear() {
  // Locals are destroyed in reverse order, so the lock is released before `dropped` frees the old
  // lines. The freeing therefore happens outside the mutex.
  std::vector<CapturedLine> dropped;
  std::lock_guard<std::mutex> lock(store_->mutex);
  // Their memory goes too: a test that clears between rounds measures a flat heap.
  dropped.swap(store_->lines);
}

}  // namespace zarn_test
