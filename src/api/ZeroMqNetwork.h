#pragma once
// libzmq sets up its network layer (with Debian's build, the multicast
// library libpgm) when the first ZeroMQ context of the process is made and
// tears it down when the last one ends. That library counts its users with
// an atomic and then makes or destroys its own locks unguarded, so a context
// ending on one thread while another thread makes the next one can set up a
// lock that is being destroyed. Every context of ours is made after
// keepZeroMqNetworkUp(): one idle context that lives as long as the process
// keeps the count above zero, so the layer is set up once and never torn down
// under a running agent or service.

namespace quillon {

// Thread-safe; the first call makes the idle context (no socket, no thread).
void keepZeroMqNetworkUp();

}  // namespace quillon
