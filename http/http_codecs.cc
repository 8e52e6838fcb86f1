#include "http/http_codecs.h"

#include <cstddef>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "tunnel/tunnel_read_stream.h"

CompressWriteStream* gTunnelEncoder0 = NULL;
DecompressReadStream* gTunnelDecoder0 = NULL;

namespace {

enum { kHttpCodedStreamId = 0 };

// Builds the two instances before main and destroys them after it, decoder
// first. The registry is another file's static object and may be gone by
// then; it never dereferences what it still names at exit.
struct InitHttpCodecGlobals {
  InitHttpCodecGlobals() {
    gTunnelEncoder0 = new CompressWriteStream(NULL, NULL);
    gTunnelDecoder0 = new DecompressReadStream(NULL, NULL);
  }
  ~InitHttpCodecGlobals() {
    delete gTunnelDecoder0;
    gTunnelDecoder0 = NULL;
    delete gTunnelEncoder0;
    gTunnelEncoder0 = NULL;
  }
} gInitHttpCodecGlobals;

}  // namespace

bool ConfigureHttpCodecs() {
  bool ok = gTunnelDecoder0->IsConfigured() || gTunnelDecoder0->Configure(&kHttpTunnelCodecConfig);
  // A registration of our own decoder from an earlier start stays valid.
  if (!TunnelReadStream::RegisterCdsStream(gTunnelDecoder0, kHttpCodedStreamId)) {
    LayeredReadStream* held = TunnelReadStream::UnregisterCdsStream(kHttpCodedStreamId);
    if (held != NULL && held != gTunnelDecoder0) {
      TunnelReadStream::RegisterCdsStream(held, kHttpCodedStreamId);
      ok = false;
    } else {
      TunnelReadStream::RegisterCdsStream(gTunnelDecoder0, kHttpCodedStreamId);
    }
  }
  if (!gTunnelEncoder0->IsConfigured() && !gTunnelEncoder0->Configure(&kHttpTunnelCodecConfig)) {
    ok = false;
  }
  return ok;
}

void ReleaseHttpCodecs() {
  LayeredReadStream* held = TunnelReadStream::UnregisterCdsStream(kHttpCodedStreamId);
  if (held != NULL && held != gTunnelDecoder0) {
    TunnelReadStream::RegisterCdsStream(held, kHttpCodedStreamId);
  }
  gTunnelDecoder0->ReleaseCodec();
  gTunnelEncoder0->ReleaseCodec();
}

bool ResetHttpCodecs() {
  gTunnelDecoder0->ReleaseCodec();
  bool ok = gTunnelDecoder0->Configure(&kHttpTunnelCodecConfig);
  gTunnelEncoder0->ReleaseCodec();
  ok = gTunnelEncoder0->Configure(&kHttpTunnelCodecConfig) && ok;
  return ok;
}
