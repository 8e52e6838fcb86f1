// From an absolute URL to the paths of the object cache.
//
// UrlToCachePath: the readable, normalised path "scheme__/host_port/seg/...",
// whose last segment always has a non-empty extension ("g" and "htm" become
// "html"). NULL when the URL has no scheme ("://" at position 1 or later
// before the first "?", ";" or "#"), no host, or a NUL byte before the path. User information before an
// "@" in the authority is dropped. The result is a NUL-terminated block from
// CacheAlloc; the caller frees it with CacheFree.
//
// UrlToHashedPath: "host_port/ext/N/N/..." with one decimal HashString per
// cache-path segment after the host (always at least three parts). NULL when
// UrlToCachePath gives NULL. The result is a cache string; the caller frees it
// with CacheFreeString.
//
// DecodeUrlSegment: "%%", "%u00XY" and "%XY" decoded; a decoded "/" or NUL is
// written as "%2F" or "%00". *out is a new block of 3 * len + 1 bytes
// (NUL-terminated, freed with CacheFree), NULL when none could be had.
//
// DefaultPortSuffix: writes "_80" for "http" and so on (exact case and
// length), returns the suffix length; 0 and nothing written otherwise.
#ifndef QF_CACHE_URL_MAPPING_H
#define QF_CACHE_URL_MAPPING_H

char* UrlToCachePath(const char* url, int len);
char* UrlToHashedPath(const char* url, int len);
void DecodeUrlSegment(const char* segment, int len, char** out, int* outLen);
int DefaultPortSuffix(char* dst, const char* scheme, int schemeLen);

#endif  // QF_CACHE_URL_MAPPING_H
