// Test streams for the HTTP filters: a bottom WriteStream that keeps every
// byte in a queue (positions, positioned writes and retracts work on it as
// on a connection queue), and a ReadStream that hands out scripted pieces.
#ifndef QF_TESTS_HTTP_STREAM_FIXTURES_H
#define QF_TESTS_HTTP_STREAM_FIXTURES_H

#include <string>
#include <vector>

#include "core/stream.h"

class QueueSink : public WriteStream {
 public:
  QueueSink() = default;
  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override;
  WriteStatus WritePlainAt(const char* data, int len, int offset, bool last, int* written) override;
  int GetPosition() override { return static_cast<int>(queue.size()); }
  int Flush() override { return 0; }
  void Close() override { ++closes; open = false; }
  bool IsOpen() override { return open; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return queue.empty(); }
  int GetPendingBytes() override { return static_cast<int>(queue.size()); }
  void BeginPacket() override { ++begins; packetByteCount = 0; }
  void EndPacket() override { ++ends; }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Rewind() override {}
  void MarkPacket() override {}
  void ReleasePacket() override {}
  void OnRetract(int n) override { queue.resize(queue.size() - n); }

  std::string queue;     // every byte written
  int lastFlags = 0;     // writes that carried the last flag
  int closes = 0;
  int begins = 0;
  int ends = 0;
  bool open = true;
  int takeAtMost = -1;   // >= 0: each write takes at most this many bytes
  WriteStatus answer = kWriteAccepted;  // status of every write

 private:
  WriteStatus Take(const char* data, int len, bool last, int* written);
};

// Hands out one scripted piece per Read (at most max bytes of it; the rest
// stays for the next call); after the script, Read gives nothing and
// returns `endStatus`.
class ScriptSource : public ReadStream {
 public:
  explicit ScriptSource(std::vector<std::string> pieces, bool endStatus = false)
      : pieces_(std::move(pieces)), endStatus_(endStatus) {}
  bool Read(Buffer* dest, int max, int* count) override;
  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool endStatus_;
};

// Reads strings from a Buffer without consuming them.
std::string BufferText(Buffer* b);

// The body codec of both ends, one unit per call. EncodeBody primes with plain
// text when given, as the server codes an update against the copy the client
// holds.
std::string EncodeBody(const std::string& text, const std::string* primeWith = nullptr);
std::string DecodeBody(const std::string& coded);

#endif  // QF_TESTS_HTTP_STREAM_FIXTURES_H
