#ifndef COMMON_ZARN_LOOPER_THREAD_H_
#define COMMON_ZARN_LOOPER_THREAD_H_

#include "qorv/executor.h"

// Starts the system's looper threads and tells which of them the calling thread is, which the
// support library does not. A thread learns its executor from the first task it runs, before
// `Start` hands the executor to anyone, so every item of ours that runs there finds it; a looper
// thread runs only its looper, so the answer holds for the thread's life. Every operation may be
// called from any thread.
class ZarnLooperThread {
 public:
  // Starts a looper thread and returns its executor; null when none could be started.
  static qorv::executor* Start();
  // Makes sure that the support library's default executor runs: the library starts it on first
  // use, which would otherwise be a reply's continuation on a thread of the network library,
  // where a failure to start it reaches no one. False (logged) when it cannot be started.
  static bool StartDefault();
  // The executor whose looper the calling thread runs; null on any thread `Start` did not make.
  static const qorv::executor* Current();
};

#endif  // COMMON_ZARN_LOOPER_THREAD_H_
