/*
 * Sends codec output to a stream or else a buffer; while disabled, priming runs without emitting
 * anything.
 */
#include "codec/codec_sink.h"

#include "core/buffer.h"
#include "core/stream.h"

void CodecSink::Write(const char* data, int len, bool final) {
  if (!enabled) return;
  if (stream) {
    int written = 0;
    stream->WriteRaw(data, len, final, &written);
    return;
  }
  if (buffer && len >= 1) buffer->Append(data, len);
}
