// CodecSink: where every output byte of a PhraseEncoder or PhraseDecoder
// goes. A plain record; it owns neither target.
//
//   stream   raw writes go here when set and enabled (the stream wins when
//            both are set); every write, a zero-length one too, is passed on
//            with its final flag, and the stream's status is ignored.
//   buffer   otherwise, when set and enabled, non-empty writes are appended.
//   enabled  0 runs the codec without output (priming).
// Owners assign stream or buffer before each codec call.
#ifndef QF_CODEC_CODEC_SINK_H
#define QF_CODEC_CODEC_SINK_H

#include <cstdint>

class LayeredWriteStream;
class Buffer;

struct CodecSink {
  LayeredWriteStream* stream = nullptr;
  Buffer* buffer = nullptr;
  uint8_t enabled = 0;

  void Init(LayeredWriteStream* s, Buffer* b) {
    stream = s;
    buffer = b;
    enabled = 1;
  }
  void Write(const char* data, int len, bool final);
};

#endif  // QF_CODEC_CODEC_SINK_H
