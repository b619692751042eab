#include "api/ZeroMqNetwork.h"

#include <zmq.h>

namespace quillon {

namespace {

// Never ended: ending it would be the teardown this avoids. Kept where a leak
// check finds it (a global the compiler must write), so it is not taken for
// a leak.
void* volatile processContext = nullptr;

}  // namespace

void keepZeroMqNetworkUp() {
    static const bool made = [] {
        processContext = zmq_ctx_new();
        return true;
    }();
    (void)made;
}

}  // namespace quillon
