// Header parser on arbitrary bytes: every node's text lies inside the
// header, the tree is a proper chain, and for short inputs parsing the
// growing prefixes gives Incomplete until the same result as the whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/header_parser.h"
#include "http/parse_dump.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void Walk(HttpHeaderParser* p, const char* data, int headerLength) {
  int seen = 0;
  for (Production* n = p->GetFirstProduction(); n != nullptr; n = p->GetNextSibling(n)) {
    Check(++seen <= p->GetProductionCount());
    const char* text;
    int len;
    p->GetText(n, &text, &len, data);
    Check(text >= data && len >= 0 && text + len <= data + headerLength);
    for (Production* c = p->GetFirstChild(n); c != nullptr; c = p->GetNextSibling(c)) {
      Check(++seen <= p->GetProductionCount());
      p->GetText(c, &text, &len, data);
      Check(text >= data && len >= 0 && text + len <= data + headerLength);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 70000) return 0;
  // A copy of exactly size bytes, so any read past the end is caught.
  char* data = static_cast<char*>(malloc(size ? size : 1));
  memcpy(data, bytes, size);
  int len = static_cast<int>(size);
  HttpHeaderParser whole;
  ParseResult r = whole.Parse(data, len);
  std::string tree;
  if (r == ParseComplete) {
    Check(whole.GetHeaderLength() > 0 && whole.GetHeaderLength() <= len);
    Walk(&whole, data, whole.GetHeaderLength());
    tree = DumpTreeCompact(&whole, data);
  }
  if (size <= 512) {
    HttpHeaderParser growing;
    for (int k = 0; k <= len; ++k) {
      ParseResult g = growing.Parse(data, k);
      if (g == ParseIncomplete && k < len) continue;
      if (g == ParseComplete && k < len) {
        // Complete on a prefix: the whole input has the same header.
        Check(r == ParseComplete && growing.GetHeaderLength() == whole.GetHeaderLength());
        Check(DumpTreeCompact(&growing, data) == tree);
      } else {
        Check(g == r);
      }
      break;
    }
  }
  free(data);
  return 0;
}
