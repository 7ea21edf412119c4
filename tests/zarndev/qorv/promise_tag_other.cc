// The promises of a second source file with a tag of its own, for promise_tag_test.cc.
#define VEXO_TAG "PromiseTagOther"

#include "tests/zarndev/qorv/promise_tag_lines.h"

void LogEveryPromiseLineOfTheOtherFile(qorv::executor* exec) { LogEveryPromiseLine(exec); }
