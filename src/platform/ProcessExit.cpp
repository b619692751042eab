/*
 * _exit leaves stdio buffers unwritten, so the logs and open output streams are flushed first.
 */
#include "platform/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

#include "platform/Log.h"

namespace quillon::platform {

void ImmediateProcessExit::exit(int code) {
    logging::flush();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace quillon::platform
