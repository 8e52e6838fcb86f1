/*
 * Reads and writes the header value by which the two ends agree on cached objects. Parse matches a
 * keyword first, and the kind it finds decides which fields must follow; each step starts at the
 * position the previous one left. The key is kept as an offset and length into the caller's text.
 * The two writers are static and use no parsed state.
 */
#include "http/cache_negotiation.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/stream.h"

namespace {

// length includes the tab for keywords that take fields. That tab also separates "Save\t" from
// "Save and Process\t", which share their first four bytes.
struct Keyword {
  const char* text;
  int length;
  int kind;
};

// In the order they are tried.
const Keyword kKeywords[] = {
    {"Query New", 9, CacheNegotiationHeader::QueryNew},
    {"Query Update\t", 13, CacheNegotiationHeader::QueryUpdate},
    {"Save\t", 5, CacheNegotiationHeader::Save},
    {"Keep", 4, CacheNegotiationHeader::Keep},
    {"Use Default", 11, CacheNegotiationHeader::UseDefault},
    {"Save and Process\t", 17, CacheNegotiationHeader::SaveAndProcess},
    {"No Compress", 11, CacheNegotiationHeader::NoCompress},
};

void Put(WriteStream* out, const char* data, int len, bool plain) {
  int written = 0;
  if (plain) {
    out->WritePlain(data, len, false, &written);
  } else {
    out->WriteRaw(data, len, false, &written);
  }
}

}  // namespace

CacheNegotiationHeader::CacheNegotiationHeader() : number1(0) { Reset(); }

void CacheNegotiationHeader::Reset() {
  number2 = -1;
  keyOffset = -1;
  keyLength = -1;
  kind = None;
}

int CacheNegotiationHeader::Parse(const char* value, int length) {
  // The shortest keyword, "Keep", has 4 bytes.
  if (value == nullptr || length < 4) return 1;
  int position = 0;
  if (!ParseKeyword(value, length, &position)) return 1;
  switch (kind) {
    case QueryNew:
    case Keep:
    case UseDefault:
    case NoCompress:
      return 0;
    default:
      break;
  }
  if (!ParseKey(value, length, &position)) return 1;
  if (!ParseNumber(value, length, &position)) return 1;
  if (kind == Save && !ParseSecondNumber(value, length, &position)) return 1;
  return 0;
}

bool CacheNegotiationHeader::ParseKeyword(const char* value, int length, int* position) {
  for (const Keyword& k : kKeywords) {
    // Skips keywords longer than the remaining text, so memcmp does not read past the value.
    if (length - *position < k.length) continue;
    if (memcmp(value + *position, k.text, k.length) == 0) {
      kind = k.kind;
      *position += k.length;
      return true;
    }
  }
  return false;
}

bool CacheNegotiationHeader::ParseKey(const char* value, int length, int* position) {
  // Even an empty key needs its tab, and at least one byte must follow it.
  if (length - *position < 2) return false;
  const char* start = value + *position;
  const void* tab = memchr(start, '\t', length - *position);
  if (tab == nullptr) return false;
  const int keyLen = static_cast<int>(static_cast<const char*>(tab) - start);
  if (memchr(start, '\\', keyLen) != nullptr) return false;
  keyOffset = *position;
  keyLength = keyLen;
  *position += keyLen + 1;
  return true;
}

bool CacheNegotiationHeader::ParseNumber(const char* value, int length, int* position) {
  int p = *position;
  int64_t n = 0;
  while (p < length && value[p] >= '0' && value[p] <= '9') {
    // Once n passes INT32_MAX it stops growing, so it stays below 2^35 and cannot overflow 64
    // bits, while p still moves over the remaining digits. "99999999999" ends up as 2147483647.
    if (n <= INT32_MAX) n = n * 10 + (value[p] - '0');
    p++;
  }
  number1 = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  // Only Save has a second number, so only there must a tab follow the digits.
  if (kind == Save) {
    if (p >= length || value[p] != '\t') return false;
  } else if (p != length) {
    // The value must end right after the digits.
    return false;
  }
  *position = p + 1;
  return true;
}

bool CacheNegotiationHeader::ParseSecondNumber(const char* value, int length, int* position) {
  // The shortest field is one digit plus CR LF.
  if (length - *position < 3) return false;
  const char* start = value + *position;
  char* end = nullptr;
  // strtol takes no length, so it depends on the NUL at value[length] to stop. The clamps below
  // matter where long is wider than 32 bits.
  long n = strtol(start, &end, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  // The number must end exactly where the first CR LF begins.
  const char* crlf = nullptr;
  for (const char* q = start; q + 1 < value + length; q++) {
    if (q[0] == '\r' && q[1] == '\n') {
      crlf = q;
      break;
    }
  }
  // For "120\r\n" end and crlf both point at the CR and the number is accepted; for "12x\r\n" end
  // stops at the x and the value is refused.
  if (crlf == nullptr || end != crlf) return false;
  number2 = static_cast<int32_t>(n);
  *position = static_cast<int>(crlf - value);
  return true;
}

void CacheNegotiationHeader::WriteQueryNew(WriteStream* out, bool plain) {
  Put(out, "X-VQ-1.0: Query New\r\n", 21, plain);
}

void CacheNegotiationHeader::WriteQueryUpdate(WriteStream* out, const char* key, int keyLength,
                                              long number, bool plain) {
  // 23 is the 10-byte field prefix plus the 13-byte keyword with its tab.
  Put(out, "X-VQ-1.0: Query Update\t", 23, plain);
  Put(out, key, keyLength, plain);
  Put(out, "\t", 1, plain);
  char line[64 + 3];
  // At most 64 characters and a NUL are written. CR replaces the NUL and LF follows, which the 3
  // extra bytes of line allow for; 1234 gives n = 4 and a 6-byte write.
  int n = snprintf(line, 65, "%ld", number);
  if (n > 64) n = 64;
  line[n] = '\r';
  line[n + 1] = '\n';
  Put(out, line, n + 2, plain);
}
