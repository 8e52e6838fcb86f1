// The response side of the HTTP tunnel session, as pieces the session (and
// tests) put together: the body chain chosen by the server's cache command,
// and the small decisions of the response header's completion.
//
// Body chains, pushed over *top (the client write chain below the body's
// framing decoder); each returns the number of filters pushed:
//   UseDefault      DecompressWriteStream (fresh model)                  1
//   Keep            DecompressWriteStream primed with the cached copy
//                   over TeeWriteStream(inner: *top, secondary:
//                   CrcWriteStream > BufferingWriteStream (whole body) >
//                   CompressWriteStream (fresh) > CacheStoreWriteStream)  2
//   SaveAndProcess  TeeWriteStream(inner: DecompressWriteStream >
//                   CrcWriteStream > *top, secondary:
//                   CacheStoreWriteStream)                                3
//   anything else   nothing                                              0
// The browser always gets the decoded body; the store keeps the coded
// bytes, named by the CRC and length of the decoded body. Without a URL no
// store is built: Keep decodes with the primed decoder alone (1) and
// SaveAndProcess as UseDefault (1). Keep without a cached copy is decoded
// as UseDefault and nothing is stored.
//
// The Keep chain's tee passes only the end of the body's last unit to the
// store side (the recoder gets the new version in one final write), and it
// ends the store side itself when the chain is deleted before the body's
// final write passed it (the browser left after it got the whole new
// version, while the server's end of the body was still on its way; or the
// decoder had stopped, which drops an empty final write): only when the
// decoder did not fail and decoded exactly expectedLength bytes, the length
// the browser was told (-1: none told, nothing is stored then). Save and
// Process needs no such end: its decoder ends the body's coded block itself,
// and a store of coded bytes short of that end would be cut.
//
// Ownership: every filter pushed belongs to the chain (a tee owns its
// secondary, and so the store side). The URL is borrowed by the store and
// must outlive the body (the request filter that holds it lives until its
// response has ended). The cached copy is read only while the primed
// decoder is built; the caller may free it right after.
#ifndef QF_HTTP_HTTP_TUNNEL_RESPONSE_H
#define QF_HTTP_HTTP_TUNNEL_RESPONSE_H

class Buffer;
class CacheDatabase;
class WriteStream;

struct NegotiatedChain {
  int filters;  // pushed over the chain top
  bool stores;  // a cache store is part of it
};

NegotiatedChain PushNegotiatedBodyChain(WriteStream** top, int kind, const char* url,
                                        const Buffer* cachedCopy, CacheDatabase* database,
                                        int expectedLength = -1);

// The response counts as an image: a body, and a Content-Type longer than
// four bytes that starts with "image/" or "application/x-shockwave-flash"
// (any letter case).
bool IsImageContentType(const char* value, int length, int inputFraming);

// What a Location value gets back when the request carried the full-quality
// parameter: "&QFImageQuality=Full" after a query that starts at index 1 or
// later, else "?QFImageQuality=Full" (20 bytes each).
const char* LocationQualitySuffix(const char* value, int length);

#endif  // QF_HTTP_HTTP_TUNNEL_RESPONSE_H
