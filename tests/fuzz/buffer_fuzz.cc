// Drives a Buffer and a CircularWriteBuffer with the same byte-chosen
// operations as a std::string model and aborts when their contents or the
// ring's layout rules disagree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/circular_write_buffer.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

std::string Contents(Buffer& b) {
  std::string out;
  char* p;
  int n;
  for (int at = 0; at < b.GetLength(); at += n) {
    b.GetReadPtrAt(&p, &n, at);
    Check(n > 0 && p != nullptr);
    out.append(p, n);
  }
  return out;
}

void CheckRing(CircularWriteBuffer& r) {
  char* p;
  int first;
  r.GetReadPtrAt(&p, &first, 0);
  if (r.GetLength() == 0) {
    Check(r.GetReadOffset() == 0);
    return;
  }
  const int wrapped = r.GetWrappedLength();
  Check(r.GetReadOffset() + first <= r.GetCapacity());
  Check(wrapped <= r.GetReadOffset());
  if (wrapped > 0) Check(r.GetReadOffset() + first == r.GetCapacity());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer plain(16);
  CircularWriteBuffer ring(16);
  std::string model;
  char bytes[1024];
  for (size_t i = 0; i + 2 < size; i += 3) {
    const int op = data[i] % 5;
    const int k = data[i + 1] * 4 + (data[i + 2] & 3);
    memset(bytes, 'a' + static_cast<int>(i % 26), sizeof bytes);
    const int len = static_cast<int>(model.size());
    switch (op) {
      case 0: {  // append
        const bool ok = k > 0 || len > 0;
        Check(plain.Append(bytes, k) == ok);
        Check(ring.Append(bytes, k) == ok);
        model.append(bytes, k);
        break;
      }
      case 1: {  // consume
        const int n = len == 0 ? 0 : k % (len + 1);
        Check(plain.Consume(n) == n);
        Check(ring.Consume(n) == n);
        model.erase(0, n);
        break;
      }
      case 2: {  // patch at a position, possibly running past the end
        const int offset = len == 0 ? 0 : data[i + 2] % (len + 1);
        const int n = data[i + 1] % 64;
        // An empty write at 0 fails on a plain buffer; the ring refuses a
        // write only when it would leave nothing readable.
        const bool ok = offset + n > 0;
        Check(plain.WriteAt(bytes, n, offset) == ok);
        Check(ring.WriteAt(bytes, n, offset) == (ok || len > 0));
        if (ok) {
          if (static_cast<int>(model.size()) < offset + n) model.resize(offset + n);
          model.replace(offset, n, bytes, n);
        }
        break;
      }
      case 3: {  // unappend
        const int n = len == 0 ? 0 : k % (len + 1);
        plain.Unappend(n);
        ring.Unappend(n);
        model.resize(len - n);
        break;
      }
      default:
        if (k % 8 == 0) {
          plain.Clear();
          ring.Clear();
          model.clear();
        }
        break;
    }
    Check(plain.GetLength() == static_cast<int>(model.size()));
    Check(ring.GetLength() == static_cast<int>(model.size()));
    Check(plain.GetReadOffset() + plain.GetLength() <= plain.GetCapacity());
    CheckRing(ring);
    Check(Contents(plain) == model);
    Check(Contents(ring) == model);
  }
  return 0;
}
