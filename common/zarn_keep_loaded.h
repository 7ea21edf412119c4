#ifndef COMMON_ZARN_KEEP_LOADED_H_
#define COMMON_ZARN_KEEP_LOADED_H_

// Keeps the library this code is part of (libzarn.so) in the process until the process ends,
// also when the host unloads it with dlclose: called once the library has started a thread that
// runs its code. Such a thread outlives every stop (a looper is kept idle, since nothing promises
// that one that quits is freed), and a task of ours may still be leaving it when a stop has
// returned: unmapping the code under it would crash the process, and every load after it would
// start another set of threads. Without such a thread the library unloads as the host asks. Any
// thread; only the first call does anything.
void ZarnKeepLoaded();

#endif  // COMMON_ZARN_KEEP_LOADED_H_
