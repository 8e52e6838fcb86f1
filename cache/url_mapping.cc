/*
 * Builds a cache path part by part: cut the query, copy scheme and host, settle the port,
 * normalise the segments, then fix the extension of the last name. Out collects the text and
 * remembers an overflow, which is checked once at the end. UrlToHashedPath runs on the finished
 * path and relies on its shape: scheme first, host second, a dot in the last segment.
 */
#include "cache/url_mapping.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cache/cache_memory.h"
#include "cache/string_builders.h"
#include "core/text_utils.h"

namespace {

struct PortSuffix {
  const char* scheme;
  const char* suffix;
};

const PortSuffix kPortSuffixes[] = {
    {"http", "_80"},     {"ftp", "_21"},   {"https", "_443"}, {"gopher", "_70"},
    {"nntp", "_119"},    {"telnet", "_23"}, {"wais", "_210"},  {"prospero", "_1525"},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bounded writer over the output block.
struct Out {
  char* p;
  int len;
  int cap;
  bool overflow;
  void Put(const char* s, int n) {
    if (n <= 0) return;
    // A piece that does not fit is left out whole, and the flag stays set even if later, shorter
    // pieces fit.
    if (len + n > cap) {
      overflow = true;
      return;
    }
    memcpy(p + len, s, static_cast<size_t>(n));
    len += n;
  }
  void Put(const char* s) { Put(s, static_cast<int>(strlen(s))); }
};

int FindByte(const char* s, int from, int to, char c) {
  for (int i = from; i < to; i++) {
    if (s[i] == c) return i;
  }
  return -1;
}

}  // namespace

int DefaultPortSuffix(char* dst, const char* scheme, int schemeLen) {
  for (const PortSuffix& e : kPortSuffixes) {
    // The length goes first: scheme is not terminated, and "http" must not match the start of
    // "https".
    if (static_cast<int>(strlen(e.scheme)) == schemeLen &&
        memcmp(e.scheme, scheme, static_cast<size_t>(schemeLen)) == 0) {
      int n = static_cast<int>(strlen(e.suffix));
      memcpy(dst, e.suffix, static_cast<size_t>(n));
      return n;
    }
  }
  return 0;
}

void DecodeUrlSegment(const char* seg, int len, char** out, int* outLen) {
  *outLen = 0;
  // A raw NUL grows to "%00": room for three bytes per input byte.
  *out = static_cast<char*>(CacheAlloc(3 * len + 1));
  if (*out == NULL) return;
  char* o = *out;
  int k = 0;
  int i = 0;
  while (i < len) {
    int b = static_cast<unsigned char>(seg[i]);
    int used = 1;
    if (seg[i] == '%') {
      int hi, lo;
      // "%%" is tested before the hex forms and both bytes are consumed, so "%%41" gives the text
      // "%41", which is not decoded again. A "%" that fits no form is copied as it is.
      if (i + 1 < len && seg[i + 1] == '%') {
        used = 2;
      } else if (i + 5 < len && seg[i + 1] == 'u' && seg[i + 2] == '0' && seg[i + 3] == '0' &&
                 (hi = HexValue(seg[i + 4])) >= 0 && (lo = HexValue(seg[i + 5])) >= 0) {
        b = hi * 16 + lo;
        used = 6;
      } else if (i + 2 < len && (hi = HexValue(seg[i + 1])) >= 0 &&
                 (lo = HexValue(seg[i + 2])) >= 0) {
        b = hi * 16 + lo;
        used = 3;
      }
    }
    i += used;
    // An escaped "/" stays escaped, so it cannot split the segment: "a%2fb" is written as "a%2Fb".
    if (b == '/') {
      memcpy(o + k, "%2F", 3);
      k += 3;
    } else if (b == 0) {
      memcpy(o + k, "%00", 3);
      k += 3;
    } else {
      o[k++] = static_cast<char>(b);
    }
  }
  o[k] = '\0';
  *outLen = k;
}

char* UrlToCachePath(const char* url, int len) {
  if (url == NULL || len <= 0) return NULL;
  int n = len;
  for (int i = 0; i < len; i++) {
    if (url[i] == '?' || url[i] == ';' || url[i] == '#') {
      n = i;
      break;
    }
  }
  int s = FindString(url, n, "://");
  if (s < 1) return NULL;
  // A NUL in the scheme, host or port would cut the returned text short.
  int authorityEnd = FindByte(url, s + 3, n, '/');
  if (FindByte(url, 0, authorityEnd < 0 ? n : authorityEnd, '\0') >= 0) return NULL;
  // n + 30 holds every cut URL, plus two bytes for each raw NUL of the path,
  // which is written as "%00".
  int room = n + 30;
  for (int i = 0; i < n; i++) room += url[i] == '\0' ? 2 : 0;
  // One byte of the block is kept out of cap for the terminator.
  Out out{static_cast<char*>(CacheAlloc(room)), 0, room - 1, false};
  if (out.p == NULL) return NULL;

  out.Put(url, s);
  out.Put("__/");

  // The authority runs to the first "/"; anything up to its last "@" is user
  // information and never becomes part of the path.
  int h0 = s + 3;
  int authEnd = FindByte(url, h0, n, '/');
  if (authEnd < 0) authEnd = n;
  for (int i = authEnd - 1; i >= h0; i--) {
    if (url[i] == '@') {
      h0 = i + 1;
      break;
    }
  }
  // Starting after the "@" keeps a ":" in the user information from being read as the start of the
  // port.
  int h1 = h0;
  while (h1 < n && url[h1] != '/' && url[h1] != ':') h1++;
  if (h1 == h0) {
    CacheFree(out.p);
    return NULL;
  }
  out.Put(url + h0, h1 - h0);

  int p = h1;
  if (h1 < n && url[h1] == ':') {
    int e = FindByte(url, h1 + 1, n, '/');
    if (e < 0) e = n;
    out.Put("_");
    out.Put(url + h1 + 1, e - h1 - 1);
    p = e;
  } else {
    char suffix[8];
    // The default port is written out, so scheme http and host h give "h_80" both with and without
    // ":80" in the URL.
    out.Put(suffix, DefaultPortSuffix(suffix, url, s));
  }

  const int pathStart = out.len;
  if (p >= n) {
    out.Put("/");
  } else {
    std::vector<int> starts;  // output position of each segment kept
    int i = p;                // url[i] is the "/" before the segment
    while (i < n) {
      int b = i + 1;
      int e = FindByte(url, b, n, '/');
      if (e < 0) e = n;
      bool last = e >= n;
      // An empty segment, as in "a//b", is dropped; only at the end does it leave a "/", which
      // later gets the default page name.
      if (e == b) {
        if (last) out.Put("/");
      } else {
        char* dec = NULL;
        int decLen = 0;
        DecodeUrlSegment(url + b, e - b, &dec, &decLen);
        if (dec == NULL) {
          CacheFree(out.p);
          return NULL;
        }
        // Dots are tested after decoding, so "%2e%2E" counts as "..".
        if (decLen == 1 && dec[0] == '.') {
          if (last) out.Put("/");
        } else if (decLen == 2 && dec[0] == '.' && dec[1] == '.') {
          // Going back to the start of the last kept segment removes it with its "/": "/a/b/../c"
          // becomes "/a/c". With none left, ".." removes nothing, so the path never climbs past
          // the host.
          if (!starts.empty()) {
            out.len = starts.back();
            starts.pop_back();
          }
          if (last) out.Put("/");
        } else {
          starts.push_back(out.len);
          out.Put("/");
          out.Put(dec, decLen);
        }
        CacheFree(dec);
      }
      i = e;
    }
  }
  (void)pathStart;

  if (out.len > 0 && out.p[out.len - 1] == '/') {
    out.Put("vq_default_page.g");
  } else {
    int slash = out.len - 1;
    while (slash >= 0 && out.p[slash] != '/') slash--;
    bool hasDot = FindByte(out.p, slash + 1, out.len, '.') >= 0;
    if (!hasDot || out.p[out.len - 1] == '.') out.Put(".g");
  }

  int dot = out.len - 1;
  while (dot >= 0 && out.p[dot] != '.') dot--;
  // The step before left a dot in the last segment, so the search ends there. Only the text after
  // the dot is replaced: "a.htm" becomes "a.html".
  const char* ext = out.p + dot + 1;
  int extLen = out.len - dot - 1;
  if ((extLen == 1 && ext[0] == 'g') || (extLen == 3 && memcmp(ext, "htm", 3) == 0)) {
    out.len = dot + 1;
    out.Put("html");
  }
  if (out.overflow) {
    CacheFree(out.p);
    return NULL;
  }
  out.p[out.len] = '\0';
  return out.p;
}

char* UrlToHashedPath(const char* url, int len) {
  char* c = UrlToCachePath(url, len);
  if (c == NULL) return NULL;
  int clen = static_cast<int>(strlen(c));
  // The last segment of a cache path has a dot, so dot is not NULL here. ext points into c, so c
  // must live until ext has been appended.
  const char* dot = strrchr(c, '.');
  const char* ext = dot + 1;
  StringBuilder sb(2 * len > 16 ? 2 * len : 16);
  int part = 0;
  int i = 0;
  bool ok = true;
  while (i < clen) {
    while (i < clen && c[i] == '/') i++;
    if (i >= clen) break;
    int b = i;
    while (i < clen && c[i] != '/') i++;
    part++;
    // Part 1, the scheme, is skipped; part 2 is followed by the extension; later parts become
    // hashes: "http__/h_80/a/b.html" gives "h_80/html/N/N".
    if (part == 1) continue;
    if (part == 2) {
      ok = ok && sb.Append(c + b, i - b);
      ok = ok && sb.Append("/", 1);
      ok = ok && sb.Append(ext, static_cast<int>(strlen(ext)));
      continue;
    }
    // HashString gets no length, so the segment is terminated in place and the byte put back
    // afterwards. For the last segment that byte is the terminator itself.
    char save = c[i];
    c[i] = '\0';
    uint32_t h = HashString(c + b);
    c[i] = save;
    char digits[16];
    int dn = snprintf(digits, sizeof digits, "/%u", static_cast<unsigned>(h));
    ok = ok && sb.Append(digits, dn);
  }
  CacheFree(c);
  return ok ? sb.CopyOut() : NULL;
}
