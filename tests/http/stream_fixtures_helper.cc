/*
 * Plain, coded and raw writes to the sink share one routine, so a test's byte limit and forced
 * status act on them alike, while positioned writes patch bytes already queued. The source plays
 * back its script piece by piece, and the codec helpers run a string through a real stream and
 * return what the sink collected.
 */
#include "tests/http/stream_fixtures.h"

#include <gtest/gtest.h>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"

WriteStatus QueueSink::Take(const char* data, int len, bool last, int* written) {
  *written = 0;
  if (answer == kWriteFailure) return answer;
  // With takeAtMost 4, a write of 10 bytes stores 4 and reports 4, still with the status in
  // answer, so the caller must check written.
  int n = takeAtMost >= 0 && len > takeAtMost ? takeAtMost : len;
  queue.append(data, n);
  packetByteCount += n;
  *written = n;
  if (last) ++lastFlags;
  return answer;
}

WriteStatus QueueSink::Write(const char* data, int len, bool last, int* written) {
  return Take(data, len, last, written);
}

WriteStatus QueueSink::WritePlain(const char* data, int len, bool last, int* written) {
  return Take(data, len, last, written);
}

WriteStatus QueueSink::WriteRaw(const char* data, int len, bool last, int* written) {
  return Take(data, len, last, written);
}

WriteStatus QueueSink::WritePlainAt(const char* data, int len, int offset, bool, int* written) {
  // All or nothing: with 10 bytes queued, 4 bytes at offset 6 fit and 5 fail. The queue never
  // grows here, so packetByteCount stays as it is.
  if (offset < 0 || offset + len > static_cast<int>(queue.size())) {
    *written = 0;
    return kWriteFailure;
  }
  queue.replace(offset, len, data, len);
  *written = len;
  return kWriteAccepted;
}

bool ScriptSource::Read(Buffer* dest, int max, int* count) {
  ++reads;
  *count = 0;
  if (next_ >= pieces_.size()) return endStatus_;
  std::string& piece = pieces_[next_];
  int n = static_cast<int>(piece.size());
  // A negative max means no limit.
  if (max >= 0 && n > max) n = max;
  if (n > 0) dest->Append(piece.data(), n);
  *count = n;
  piece.erase(0, n);
  // A piece "abcdef" read with max 4 gives "abcd", then "ef". An empty piece gives one successful
  // read of 0 bytes.
  if (piece.empty()) ++next_;
  return true;
}

std::string BufferText(Buffer* b) {
  char* p;
  int n;
  b->GetReadPtr(&p, &n);
  return n > 0 ? std::string(p, n) : std::string();
}

std::string EncodeBody(const std::string& text, const std::string* primeWith) {
  QueueSink* sink = new QueueSink();
  // A copy, so priming leaves the shared configuration unchanged.
  CodecConfig config = kBodyCodecConfig;
  if (primeWith != nullptr) {
    config.prime = 1;
    config.primeData = primeWith->data();
    config.primeLen = int(primeWith->size());
  }
  CompressWriteStream enc(sink, &config);
  int w = 0;
  EXPECT_EQ(enc.Write(text.data(), int(text.size()), true, &w), kWriteUnitComplete);
  EXPECT_EQ(w, int(text.size()));
  return sink->queue;
}

std::string DecodeBody(const std::string& coded) {
  QueueSink* sink = new QueueSink();
  DecompressWriteStream dec(sink, kBodyDecompressConfig);
  int w = 0;
  dec.Write(coded.data(), int(coded.size()), true, &w);
  return sink->queue;
}
