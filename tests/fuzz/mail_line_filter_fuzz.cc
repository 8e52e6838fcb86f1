// POP3 and SMTP command and reply line filters over arbitrary bytes,
// written the way a session pumps them (pieces whose sizes come from the
// input, whatever the filter took is dropped from the front): no crash, every
// write within the data it was given, a bounded number of writes, and the
// bytes passed on are exactly the front of the input, unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pool_allocator.h"
#include "core/stream.h"
#include "mail/line_filters.h"
#include "tests/peer/test_sink.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Takes every unit whole.
class Sink : public TestSink {
 public:
  std::string data;
  WriteStatus Write(const char* d, int len, bool, int* written) override {
    Check(len >= 0);
    if (len > 0) data.append(d, static_cast<size_t>(len));
    *written = len;
    return kWriteAccepted;
  }
  int GetPosition() override { return static_cast<int>(data.size()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static bool started = false;
  if (!started) {
    CreateGlobalPool();
    started = true;
  }
  if (size < 2 || size > 100000) return 0;
  const bool smtp = (bytes[0] & 1) != 0;
  const int mode = (bytes[0] >> 1) & 1;
  uint8_t seed = bytes[1];
  const size_t n = size - 2;
  // The data in a heap block of its own, so that a read past it is caught.
  char* data = static_cast<char*>(malloc(n + 1));
  memcpy(data, bytes + 2, n);

  Sink* sink = new Sink();
  LayeredWriteStream* filter;
  Pop3LineFilter* pop3 = NULL;
  if (smtp) {
    filter = new SmtpLineFilter(sink, mode, false);
  } else {
    filter = pop3 = new Pop3LineFilter(sink, mode, false);
  }
  size_t pos = 0, avail = 0;
  bool ended = false;
  for (size_t calls = 0; !ended; calls++) {
    Check(calls < 8 * n + 64);
    seed = static_cast<uint8_t>(seed * 37 + 11);
    if (avail < n) avail += 1 + seed % 200;
    if (avail > n) avail = n;
    // A reply filter is told now and then which kind of reply comes next.
    if (pop3 != NULL && mode == 1 && (seed & 0x30) == 0) {
      pop3->PushExpectedReply(static_cast<Pop3LineFilter::ResponseType>(seed & 3));
    }
    const bool last = avail == n;
    // The session's pump: write while the filter takes something.
    for (;;) {
      const int len = static_cast<int>(avail - pos);
      int written = -1;
      const WriteStatus s = filter->Write(data + pos, len, last, &written);
      Check(written >= 0 && written <= len);
      pos += static_cast<size_t>(written);
      // The stream below got exactly the bytes the filter reported.
      Check(sink->data.size() == pos);
      if (s == kWriteMalformed || s == kWriteFailure) {
        ended = true;  // the session passes the side through from here
        break;
      }
      if (written == 0) {
        if (last) ended = true;
        break;
      }
    }
  }
  Check(memcmp(sink->data.data(), data, sink->data.size()) == 0);
  delete filter;  // and the sink below it
  free(data);
  return 0;
}
