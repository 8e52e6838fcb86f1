// MimeParser over arbitrary bytes: the first byte chooses the size of the
// pieces in which the rest arrives; the parser is driven as the mail filter
// drives it, and must stay within its data, never loop without progress and
// give back every string it took.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "mail/mime_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = CreateGlobalPool() && InitStringAllocator();
  if (!ready || size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* msg = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  MimeParser parser;
  std::string pending;
  size_t fed = 0;
  for (;;) {
    const bool final = fed == len;
    if (!final) {
      size_t n = len - fed < piece ? len - fed : piece;
      pending.append(msg + fed, n);
      fed += n;
    }
    int steps = 0;
    for (;;) {
      MimeParser::Result r =
          parser.Process(pending.data(), static_cast<int>(pending.size()), final);
      if (r == MimeParser::kSection || r == MimeParser::kBodyData) {
        int n = parser.GetConsumed();
        if (n < 0 || static_cast<size_t>(n) > pending.size()) __builtin_trap();
        if (n > kMaxMimeSegment && r == MimeParser::kBodyData) __builtin_trap();
        pending.erase(0, n);
        // Each step either consumes or moves to another state; a few
        // thousand steps per piece means it does neither.
        if (++steps > 100000) __builtin_trap();
        continue;
      }
      if (r == MimeParser::kNeedMore && !final) break;
      return 0;  // complete, malformed or out of memory
    }
  }
}
