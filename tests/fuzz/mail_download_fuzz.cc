// The mail download filter over arbitrary tunnel-side bytes: structure,
// escaped bzip2 bodies and end lines in any mix. The first byte chooses the
// piece size. The filter must stay within the data it is given, make
// progress or wait, and end or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "mail/mail_download_filter.h"
#include "tests/peer/test_sink.h"

namespace {

class NullSink : public TestSink {
 public:
  WriteStatus Write(const char*, int len, bool, int* written) override {
    *written = len > 0 ? len : 0;
    return kWriteAccepted;
  }
  WriteStatus WritePlainAt(const char*, int len, int, bool, int* w) override {
    *w = len;
    return kWriteAccepted;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = CreateGlobalPool() && InitStringAllocator();
  if (!ready || size < 1) return 0;
  const size_t piece = 1 + data[0] % 128;
  const char* msg = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  MailDownloadFilter filter(new NullSink(), nullptr);
  size_t from = 0, fed = 0;
  while (fed < len) {
    fed += len - fed < piece ? len - fed : piece;
    const bool last = fed == len;
    for (int calls = 0;; calls++) {
      if (calls > 1000000) __builtin_trap();
      int w = 0;
      int n = static_cast<int>(fed - from);
      int s = filter.Write(msg + from, n, last, &w);
      if (w < 0 || w > n) __builtin_trap();
      from += w;
      if (s != 1) return 0;
      if (w == 0) break;
    }
  }
  return 0;
}
