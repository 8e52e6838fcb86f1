/*
 * Splits a mail message into header, boundary, body and other sections as bytes arrive. Process
 * looks at the unread bytes, picks a scan or match from the last section's kind and reports in
 * consumed how many bytes the result covers; the caller presents the rest again. Three stacks
 * carry the nesting: content types of the open entities, and a boundary and a default part type
 * for each open multipart. Bytes that could still turn into a delimiter are held back until more
 * input settles the question.
 */
#include "mail/mime_parser.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/text_utils.h"

namespace {

const char kTextPlain[] = "text/plain";
// The lengths 14, 10 and 16 passed to the comparisons further down are the lengths of this string
// and the next two; change them together.
const char kRfc822[] = "message/rfc822";
const char kMultipart[] = "multipart/";
const char kDigest[] = "multipart/digest";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsNoCase(const char* data, int len, const char* prefix) {
  int n = static_cast<int>(strlen(prefix));
  return len >= n && strncasecmp(data, prefix, n) == 0;
}

// A pool string "--" + boundary + suffix of its exact length; NULL when the
// pool refuses.
char* Delimiter(const char* boundary, const char* suffix, int* length) {
  int b = static_cast<int>(StringLength(boundary));
  int s = static_cast<int>(strlen(suffix));
  // For boundary "abc" and suffix "--\r\n" this is 2 + 3 + 4 = 9 characters, "--abc--\r\n". The
  // caller frees the string.
  char* d = NewStringZ(2 + b + s);
  if (d == nullptr) return nullptr;
  d[0] = '-';
  d[1] = '-';
  memcpy(d + 2, boundary, b);
  memcpy(d + 2 + b, suffix, s);
  *length = 2 + b + s;
  return d;
}

// data[0, len) may still become pattern[0, plen) once more bytes arrive.
// An empty data (possibly NULL, from a bare final write) is a prefix.
bool IsPrefixOf(const char* data, int len, const char* pattern, int plen) {
  // A match of the full length gives false, so callers test for the complete pattern separately.
  return len < plen && (len <= 0 || memcmp(data, pattern, len) == 0);
}

// Growable byte buffer in gPool for header values.
struct PoolBytes {
  char* p = nullptr;
  int n = 0;
  int cap = 0;
  ~PoolBytes() {
    if (p != nullptr) gPool->Free(p);
  }
  // Capacity starts at 128 and doubles, so a need of 200 gives 256. If the pool refuses, the old
  // buffer stays valid and the destructor still frees it.
  bool Reserve(int more) {
    if (n + more <= cap) return true;
    int c = cap == 0 ? 128 : cap;
    while (c < n + more) c *= 2;
    char* q = static_cast<char*>(gPool->Alloc(c));
    if (q == nullptr) return false;
    if (n > 0) memcpy(q, p, n);
    if (p != nullptr) gPool->Free(p);
    p = q;
    cap = c;
    return true;
  }
  bool Add(char c) {
    if (!Reserve(1)) return false;
    p[n++] = c;
    return true;
  }
};

}  // namespace

MimeParser::MimeParser()
    : lastResult(kSection),
      state(kStart),
      consumed(-1),
      continuing(false),
      popped(false),
      capped(false) {}

MimeParser::~MimeParser() {
  while (boundaries.GetCount() > 0) PopFree(&boundaries);
  while (contentTypes.GetCount() > 0) PopFree(&contentTypes);
  while (defaultPartTypes.GetCount() > 0) PopFree(&defaultPartTypes);
}

void MimeParser::PopFree(Stack<char>* s) {
  char* top = s->Pop();
  if (top != nullptr) FreeString(top);
}

void MimeParser::PopContentType() { PopFree(&contentTypes); }

// Compares just the first n characters, without regard to case, so a type followed by parameters
// still matches.
bool MimeParser::TopIs(const char* prefix, int n) const {
  const char* top = contentTypes.Top();
  return top != nullptr && strncasecmp(top, prefix, n) == 0;
}

// True after a header whose type is neither an embedded message nor a multipart, and in the middle
// of a body. A failed parse leaves state at the header, which is why lastResult is checked as
// well.
bool MimeParser::IsBodyNext() const {
  if (state == kMessageHeader || state == kPartHeader) {
    return lastResult != kMalformed && lastResult != kNoMemory && !TopIs(kRfc822, 14) &&
           !TopIs(kMultipart, 10);
  }
  return (state == kMessageBody || state == kPartBody) && continuing;
}

// The switch proposes the next kind, and the second switch adopts it on kBodyData or kSection
// alone. After kNeedMore the state is unchanged, so the same step runs again on the longer input.
MimeParser::Result MimeParser::Process(const char* data, int len, bool final) {
  if (data == nullptr || len < 0) len = 0;
  // An empty final call goes on, because it is what ends a body or the whole message.
  if (len == 0 && !final) return kNeedMore;

  capped = false;
  SectionKind next = state;
  Result r = kMalformed;
  switch (state) {
    case kStart:
      r = ParseMessageHeader(data, len);
      next = kMessageHeader;
      break;
    case kMessageHeader:
    case kPartHeader:
      // The content of such an entity is itself a message, so another message header follows and
      // its type is pushed on top.
      if (TopIs(kRfc822, 14)) {
        r = ParseMessageHeader(data, len);
        next = kMessageHeader;
      } else if (!TopIs(kMultipart, 10)) {
        if (state == kMessageHeader) {
          r = ScanBody(data, len);
          next = kMessageBody;
        } else {
          r = ScanPartBody(data, len);
          next = kPartBody;
        }
      } else {
        r = MatchBoundaryLine(data, len);
        next = kBoundaryLine;
        // Text is taken as preamble only once it cannot be the boundary line. With boundary "abc",
        // "--a" waits for more input while "Hello" starts a preamble.
        if (r == kMalformed) {
          r = ScanPreamble(data, len);
          next = kPreamble;
          }
      }
      break;
    case kMessageBody:
      if (continuing) {
        r = ScanBody(data, len);
      } else if (boundaries.GetCount() > 0) {
        // The popped flag survives kNeedMore, so a delimiter arriving in pieces does not take
        // types off the stack twice. With multipart/mixed, message/rfc822 and text/plain stacked,
        // the pops leave multipart/mixed.
        if (!popped) {
          // The body's own type and the "message/rfc822" type of the part
          // that held the embedded message, then any enclosing ones.
          PopContentType();
          PopContentType();
          while (TopIs(kRfc822, 14)) PopContentType();
          popped = true;
        }
        r = MatchDelimiter(data, len, &next);
      } else {
        if (!popped) {
          while (contentTypes.GetCount() > 0) PopContentType();
          popped = true;
        }
        r = MatchEnd(len);
        next = kEnd;
      }
      break;
    case kPreamble:
      if (continuing) {
        r = ScanPreamble(data, len);
      } else {
        r = MatchBoundaryLine(data, len);
        next = kBoundaryLine;
      }
      break;
    case kBoundaryLine:
      r = ParsePartHeader(data, len);
      next = kPartHeader;
      break;
    case kPartBody:
      if (continuing) {
        r = ScanPartBody(data, len);
      } else {
        if (!popped) {
          PopContentType();
          popped = true;
        }
        // The scan stopped exactly at the delimiter, so it must be the next thing in the data;
        // anything else is malformed.
        r = MatchDelimiter(data, len, &next);
      }
      break;
    case kClosingBoundaryLine:
      if (!popped) {
        // The closed multipart's boundary goes first, so that the match and the epilogue scan
        // below look for the enclosing multipart's boundary, if there is one.
        PopFree(&defaultPartTypes);
        PopFree(&boundaries);
        PopContentType();
        // The multipart was the body of an embedded message.
        if (TopIs(kRfc822, 14)) PopContentType();
        popped = true;
      }
      if (boundaries.GetCount() > 0) {
        r = MatchDelimiter(data, len, &next);
      } else {
        r = MatchEnd(len);
        next = kEnd;
      }
      // What is neither an outer delimiter nor the end of input is text after the closing line.
      if (r == kMalformed) {
        r = ScanEpilogue(data, len);
        next = kEpilogue;
      }
      break;
    case kEpilogue:
      if (continuing) {
        r = ScanEpilogue(data, len);
      } else if (boundaries.GetCount() > 0) {
        r = MatchDelimiter(data, len, &next);
      } else {
        r = MatchEnd(len);
        next = kEnd;
      }
      break;
    default:
      r = kMalformed;
      break;
  }

  switch (r) {
    case kBodyData:
      state = next;
      continuing = true;
      popped = false;
      // A capped piece leaves bytes for another call, so final does not end the body yet.
      // Otherwise the last input must be used up completely: a held-back tail can no longer be
      // completed and makes the message malformed.
      if (final && !capped) {
        if (consumed == len) {
          r = kSection;
          continuing = false;
        } else {
          r = kMalformed;
          continuing = false;
        }
      }
      break;
    case kNeedMore:
      // No more bytes will come, so an incomplete header or delimiter is an error. This also
      // catches a multipart that ends without its closing line.
      if (final) {
        r = kMalformed;
        continuing = false;
      }
      break;
    case kSection:
      state = next;
      continuing = false;
      popped = false;
      // MatchEnd accepts only empty input, and empty input gets past the first check only when
      // final, so reaching kEnd yields kComplete.
      if (state == kEnd && final) r = kComplete;
      break;
    default:
      continuing = false;
      break;
  }
  lastResult = r;
  return r;
}

MimeParser::Result MimeParser::ParseMessageHeader(const char* data, int len) {
  return ParseHeader(data, len, kTextPlain);
}

MimeParser::Result MimeParser::ParsePartHeader(const char* data, int len) {
  // Two bytes are needed to tell an empty header from one with fields.
  if (len < 2) return kNeedMore;
  const char* def = defaultPartTypes.Top();
  if (def == nullptr) def = kTextPlain;
  // A part without header fields starts with the blank line itself. ParseHeader would search past
  // it into the body for a CR LF CR LF, so this case is settled here with the default type.
  if (data[0] == '\r' && data[1] == '\n') {
    char* copy = NewString(def, static_cast<int>(strlen(def)));
    if (copy == nullptr) return kNoMemory;
    contentTypes.Push(copy);
    consumed = 2;
    return kSection;
  }
  return ParseHeader(data, len, def);
}

MimeParser::Result MimeParser::ParseHeader(const char* data, int len, const char* defaultType) {
  // The whole header, not a single line, has to end within kMaxMimeLine bytes.
  int limit = len < kMaxMimeLine ? len : kMaxMimeLine;
  int end = FindString(data, limit, "\r\n\r\n");
  if (end < 0) return len >= kMaxMimeLine ? kMalformed : kNeedMore;
  consumed = end + 4;

  // For "A: b\r\n\r\n" end is 4, so consumed is 8 and linesEnd is 6. Keeping the last line's CR LF
  // lets the loop treat it like the others.
  const int linesEnd = end + 2;  // through the CR LF of the last line
  char* type = nullptr;
  int pos = 0;
  while (pos < linesEnd) {
    int eol = FindString(data + pos, linesEnd - pos, "\r\n");
    int lineEnd = eol < 0 ? linesEnd : pos + eol;
    const char* line = data + pos;
    int lineLen = lineEnd - pos;
    if (StartsNoCase(line, lineLen, "Content-Transfer-Encoding:")) {
      // passed through uninterpreted
    } else if (StartsNoCase(line, lineLen, "Content-Type:")) {
      char* value = nullptr;
      // The value may run on over folded lines up to the header's end.
      Result r = NormalizeHeaderValue(line + 13, linesEnd - (pos + 13), &value);
      if (r != kSection) {
        if (type != nullptr) FreeString(type);
        return r;
      }
      // When the field occurs more than once, the last value replaces the earlier one.
      if (type != nullptr) FreeString(type);
      type = value;
    }
    // Folded continuation lines are visited again as lines of their own, but they start with a
    // blank and so match neither field name.
    pos = lineEnd + 2;
  }

  if (type == nullptr) {
    char* copy = NewString(defaultType, static_cast<int>(strlen(defaultType)));
    if (copy == nullptr) return kNoMemory;
    contentTypes.Push(copy);
    return kSection;
  }
  // From here the stack owns type, so the error returns below do not free it.
  contentTypes.Push(type);
  if (strncasecmp(type, kMultipart, 10) != 0) return kSection;
  char* boundary = nullptr;
  Result r = GetBoundary(type, &boundary);
  if (r != kSection) return r;
  const char* def = strncasecmp(type, kDigest, 16) == 0 ? kRfc822 : kTextPlain;
  char* defCopy = NewString(def, static_cast<int>(strlen(def)));
  if (defCopy == nullptr) {
    FreeString(boundary);
    return kNoMemory;
  }
  // Both strings exist before either is pushed, which keeps the two stacks at the same height; the
  // closing boundary line pops them as a pair.
  boundaries.Push(boundary);
  defaultPartTypes.Push(defCopy);
  return kSection;
}

// Joins folded lines, squeezes blanks outside quotes and puts a blank after a semicolon. The value
// "multipart/mixed;boundary=x" becomes "multipart/mixed; boundary=x", which is the form
// GetBoundary searches for. The result is a new pool string that the caller owns.
MimeParser::Result MimeParser::NormalizeHeaderValue(const char* value, int len, char** out) {
  *out = nullptr;
  PoolBytes buf;
  bool quoted = false;
  int i = 0;
  while (i < len) {
    char c = value[i];
    if (c == '\r' && i + 1 < len && value[i + 1] == '\n') {
      if (i + 2 < len && IsBlank(value[i + 2])) {
        // A folded line: its line end and blanks become one blank.
        i += 2;
        while (i < len && IsBlank(value[i])) i++;
        if (buf.n > 0 && (quoted || buf.p[buf.n - 1] != ' ')) {
          if (!buf.Add(' ')) return kNoMemory;
        }
        continue;
      }
      // A line end not followed by a blank starts the next header field, so the value stops here.
      break;
    }
    if (c == '"') {
      if (!buf.Add(c)) return kNoMemory;
      quoted = !quoted;
      i++;
      continue;
    }
    if (IsBlank(c)) {
      if (quoted) {
        if (!buf.Add(c)) return kNoMemory;
        i++;
        continue;
      }
      while (i < len && IsBlank(value[i])) i++;
      if (buf.n > 0 && buf.p[buf.n - 1] != ' ') {
        if (!buf.Add(' ')) return kNoMemory;
      }
      continue;
    }
    // A control or non-ASCII character ends the value, and what was collected before it is kept.
    if (!isgraph(static_cast<unsigned char>(c))) break;
    if (!buf.Add(c)) return kNoMemory;
    if (c == ';' && !buf.Add(' ')) return kNoMemory;
    i++;
  }
  while (buf.n > 0 && IsBlank(buf.p[buf.n - 1])) buf.n--;
  if (buf.n == 0) return kMalformed;
  char* s = NewString(buf.p, buf.n);
  if (s == nullptr) return kNoMemory;
  *out = s;
  return kSection;
}

bool MimeParser::IsBoundaryChar(char c) {
  if (isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also finds the terminating zero of its string, so a zero character has to be excluded
  // first.
  return c != '\0' && strchr(" #'()+_,-./:=?", c) != nullptr;
}

MimeParser::Result MimeParser::GetBoundary(const char* type, char** out) {
  *out = nullptr;
  int len = static_cast<int>(strlen(type));
  // The leading blank keeps a longer parameter name that ends in "boundary" from matching. The
  // pattern has 10 characters, hence the offset on the next line.
  int at = FindStringNoCase(type, len, " boundary=");
  if (at < 0) return kMalformed;
  const char* p = type + at + 10;
  // The closing quote needs no handling, because it is not a boundary character and ends the scan.
  if (*p == '"') p++;
  int n = 0;
  while (p[n] != '\0' && IsBoundaryChar(p[n])) n++;
  while (n > 0 && p[n - 1] == ' ') n--;
  if (n == 0) return kMalformed;
  char* s = NewString(p, n);
  if (s == nullptr) return kNoMemory;
  *out = s;
  return kSection;
}

MimeParser::Result MimeParser::ScanBody(const char* data, int len) {
  // Inside a multipart the body ends at a delimiter; without one it runs until the final input.
  if (boundaries.GetCount() > 0) return ScanPartBody(data, len);
  int n = len;
  if (n > 0 && data[n - 1] == '\r') n--;  // may begin a line end
  if (n == 0 && len > 0) return kNeedMore;
  if (n > kMaxMimeSegment) {
    n = kMaxMimeSegment;
    // Cutting at the limit can leave a CR as the last byte again, so it is held back here too.
    if (data[n - 1] == '\r') n--;
    capped = true;
  }
  consumed = n;
  return kBodyData;
}

// Looks for "--boundary" followed by CR LF or by "--" CR LF. The bytes before it are the body, its
// last CR LF included: for boundary "abc", "hi\r\n--abc\r\n" gives 4. A match followed by other
// text is skipped, and one whose following bytes are still missing is held back.
MimeParser::Result MimeParser::ScanPartBody(const char* data, int len) {
  const char* boundary = boundaries.Top();
  if (boundary == nullptr) return kMalformed;
  int k = 0;
  char* dash = Delimiter(boundary, "", &k);
  if (dash == nullptr) return kNoMemory;

  int found = -1;
  int hold = len;  // bytes from here on may still turn into a delimiter
  int from = 0;
  while (from < len) {
    int i = FindString(data + from, len - from, dash);
    if (i < 0) break;
    i += from;
    const char* rest = data + i + k;
    int rl = len - (i + k);
    if ((rl >= 2 && rest[0] == '\r' && rest[1] == '\n') ||
        (rl >= 4 && memcmp(rest, "--\r\n", 4) == 0)) {
      found = i;
      break;
    }
    if (IsPrefixOf(rest, rl, "\r\n", 2) || IsPrefixOf(rest, rl, "--\r\n", 4)) {
      hold = i;
      break;
    }
    from = i + 1;
  }
  if (found < 0 && hold == len) {
    // A tail that is the start of "--boundary".
    int maxTail = len < k - 1 ? len : k - 1;
    // Longest tail first, so the hold starts as early as possible. For "hi\r\n--a" the tail "--a"
    // matches and 4 bytes are released; trying one byte first could let go of the first dash of a
    // "--" tail.
    for (int t = maxTail; t >= 1; t--) {
      if (data[len - t] == '-' && memcmp(data + len - t, dash, t) == 0) {
        hold = len - t;
        break;
      }
    }
    if (hold == len && len > 0 && data[len - 1] == '\r') hold = len - 1;
  }
  FreeString(dash);

  // The body is complete, possibly empty when found is 0. A delimiter beyond the segment limit is
  // left for a later call, which finds it again after the capped pieces.
  if (found >= 0 && found <= kMaxMimeSegment) {
    consumed = found;
    return kSection;
  }
  int n = found >= 0 ? found : hold;
  if (n > kMaxMimeSegment) {
    n = kMaxMimeSegment;
    if (data[n - 1] == '\r') n--;
    capped = true;
  }
  if (n == 0 && len > 0) return kNeedMore;
  consumed = n;
  return kBodyData;
}

// Releases whole lines, since an unfinished line may still become the boundary line. With boundary
// "abc", "Hi\r\n--ab" gives 4 consumed bytes and the rest waits.
MimeParser::Result MimeParser::ScanPreamble(const char* data, int len) {
  const char* boundary = boundaries.Top();
  if (boundary == nullptr) return kMalformed;
  int k = 0;
  char* line = Delimiter(boundary, "\r\n", &k);
  if (line == nullptr) return kNoMemory;
  int limit = len < kMaxMimeSegment ? len : kMaxMimeSegment;
  // The search reaches k bytes past the limit, so a boundary line that starts right at the limit
  // is still seen whole.
  int i = FindString(data, len < limit + k ? len : limit + k, line);
  FreeString(line);
  if (i >= 0 && i <= limit) {
    consumed = i;
    return kSection;
  }
  int j = FindLastString(data, limit, "\r\n");
  if (j < 0) return len >= kMaxMimeLine ? kMalformed : kNeedMore;
  consumed = j + 2;
  capped = consumed < len && limit < len;
  return kBodyData;
}

// Tests the start of data alone. With boundary "abc" and suffix CR LF, "--abc\r\n" consumes 7
// bytes, "--ab" needs more and "--abd" is malformed.
MimeParser::Result MimeParser::MatchLine(const char* data, int len, const char* suffix) {
  const char* boundary = boundaries.Top();
  if (boundary == nullptr) return kMalformed;
  int k = 0;
  char* line = Delimiter(boundary, suffix, &k);
  if (line == nullptr) return kNoMemory;
  Result r = kMalformed;
  if (len >= k) {
    if (memcmp(data, line, k) == 0) {
      consumed = k;
      r = kSection;
    }
  } else if (IsPrefixOf(data, len, line, k)) {
    r = kNeedMore;
  }
  FreeString(line);
  return r;
}

MimeParser::Result MimeParser::MatchBoundaryLine(const char* data, int len) {
  return MatchLine(data, len, "\r\n");
}

MimeParser::Result MimeParser::MatchClosingBoundaryLine(const char* data, int len) {
  return MatchLine(data, len, "--\r\n");
}

MimeParser::Result MimeParser::MatchDelimiter(const char* data, int len, SectionKind* next) {
  Result r = MatchBoundaryLine(data, len);
  *next = kBoundaryLine;
  // Both delimiters share the start "--boundary", so a short match waits here. The kind set so far
  // does no harm, because Process ignores it on kNeedMore.
  if (r != kMalformed) return r;
  *next = kClosingBoundaryLine;
  return MatchClosingBoundaryLine(data, len);
}

// The finished multipart's boundary is already popped, so ScanBody stops at the enclosing one or,
// at the outermost level, runs to the end of input.
MimeParser::Result MimeParser::ScanEpilogue(const char* data, int len) { return ScanBody(data, len); }

MimeParser::Result MimeParser::MatchEnd(int len) {
  if (len < 1) {
    consumed = 0;
    return kSection;
  }
  return kMalformed;
}
