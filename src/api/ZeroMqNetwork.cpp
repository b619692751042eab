#include "api/ZeroMqNetwork.h"

#include <zmq.h>

namespace quillon {

void keepZeroMqNetworkUp() {
    // Never ended: ending it would be the teardown this avoids.
    [[maybe_unused]] static void* const context = zmq_ctx_new();
}

}  // namespace quillon
