// Process-wide objects of the tunnel streams: the shared output ring and the
// coded-stream registry, in one file so that their construction and
// destruction order is fixed.
#include "core/circular_write_buffer.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

namespace {
CircularWriteBuffer gTunnelRing(65536);
}  // namespace

// A constant pointer to a static object: usable from any static initialiser.
CircularWriteBuffer* const gTunnelWriteBuffer = &gTunnelRing;

HashTable<LayeredReadStream> gCdsStreams;

namespace {
// Destroyed before gCdsStreams: takes every entry out without deleting its
// decoder, which belongs to the module that registered it.
struct CdsRegistryEmptier {
  ~CdsRegistryEmptier() {
    gCdsStreams.Reset();
    while (gCdsStreams.Next() != nullptr) gCdsStreams.RemoveCurrent();
    gCdsStreams.End();
  }
} gCdsRegistryEmptier;
}  // namespace
