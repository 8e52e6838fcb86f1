// HttpTunnelProxy: the HTTP session of one browser connection whose server
// side is one stream of the tunnel.
//
// Requests: each request header is collected below the request filter by a
// BufferedEncodeWriteStream and leaves as one coded packet (coded-stream id
// 0, the shared gTunnelEncoder0), completed by the session with
//   "X-VQ-1.0: Query New" or "X-VQ-1.0: Query Update\t<path>\t<length>"
//   "X-ImageOptimizer: <level text>"   (unless level 5 or full quality)
//   "X-Content-Length: <length>"       (a body framed by a length above 0)
// and the blank line. A request body travels compressed by a fresh codec
// filter and chunked, in plain data packets. A refused request sends
// nothing; a header that could not be parsed went out unchanged.
//
// Responses: the session's de-chunking reader and the response filter carry
// each response to the browser; the session ends the header itself, with
// the server's "Location" line as the last line (given the full-quality
// parameter back when the request carried it) and the blank line. One
// PendingRequest is taken per response header, in request order. By the
// server's "X-VQ-1.0" command the body is decoded, rebuilt from the cached
// copy and stored again, stored as received and decoded, or passed on
// unchanged (http_tunnel_response.h); the writes towards the browser feed
// the response statistics.
//
// Flow control: when the browser falls a full server-to-client window
// behind, one pause packet (type 11) goes to the server; when it has caught
// up to half a window, one resume packet (type 10).
//
// Ownership: the session owns headerEncoder (detached from the tunnel
// writer before it is deleted), the pending-request FIFO with every cached
// copy, and both header configurations (ownsConfigs). The tunnel connection
// is the handler's. tunnelOut is the bottom layer of the server write chain
// (owned by the chain).
#ifndef QF_HTTP_HTTP_TUNNEL_PROXY_H
#define QF_HTTP_HTTP_TUNNEL_PROXY_H

#include <cstdint>

#include "core/linked_list.h"
#include "core/object.h"
#include "http/cache_negotiation.h"
#include "http/http_proxy.h"

class BufferedEncodeWriteStream;
class TunnelWriteStream;
struct ProxyRequest;

// The ProxyConfig of an HTTP tunnel session.
struct HttpTunnelProxyConfig : HttpProxyConfig {
  uint32_t streamId;
  int* imageQuality;
};

// Image-quality texts by image level 0..5; NULL: no image line.
extern const char* const gImageQualityLevels[6];

class HttpTunnelProxy : public HttpProxy {
 public:
  enum ResponseKind { Cached = 0, Image = 1, Idle = 2 };

  // One ended request header, waiting for its response.
  struct PendingRequest : public Object {
    PendingRequest() : cachedCopy(nullptr) {}
    ~PendingRequest() override;
    Buffer* cachedCopy;  // nearest cached object, or NULL; owned
  };

  // Builds the two header configurations and the tunnel streams, sends the
  // open packet and calls Init. The config's base and HTTP fields are
  // filled by the caller (CreateProxy) or here (configurations).
  HttpTunnelProxy(Connection* client, Connection* tunnel, HttpTunnelProxyConfig* config);
  ~HttpTunnelProxy() override;

  int PumpClientToServer() override;
  int PumpServerToClient() override;
  int FlushToServer() override;
  // Flushes towards the browser first when the window would keep or turn
  // the server paused, then judges the window (pause and resume packets).
  bool CanReadFromServer() override;
  // Sends pause (on to off) or resume (off to on), then stores the flag.
  void SetServerReadEnabled(bool enabled) override;

  // headerEncoder becomes the server chain top; 1.
  int PushExtraRequestHeaderFilters() override;
  // Completes and sends the header (see above), queues one PendingRequest.
  HttpRequestFilter* PopRequestHeaderFilters() override;
  // A body: BufferingWriteStream (pass-through) over a fresh
  // CompressWriteStream; 2. No body or an error code: 0.
  int PushExtraRequestBodyFilters(HttpRequestFilter* filter) override;
  // Takes the captured fields out, writes the Location line and the blank
  // line and ends the header unit (not for a header passed on unchanged or
  // a closing client); returns the response filter.
  HttpResponseFilter* PopResponseHeaderFilters() override;
  // Takes the oldest PendingRequest off and pushes the body chain of the
  // response's cache command: 0 to 3 filters.
  int PushExtraResponseBodyFilters(HttpResponseFilter* filter) override;
  // responseKind back to Idle, then the body filters come off.
  void PopResponseBodyFilters() override;
  // Proxy's write, then the response statistics of what it moved.
  void WriteToClient(int readStatus) override;

  uint32_t GetStreamId() const { return streamId; }
  int GetPendingRequestCount() const { return pendingRequests->GetCount(); }
  int GetResponseKind() const { return responseKind; }
  TunnelWriteStream* GetTunnelOut() const { return tunnelOut; }

 protected:
  CacheNegotiationHeader negotiation;
  uint32_t streamId;
  TunnelWriteStream* tunnelOut;
  BufferedEncodeWriteStream* headerEncoder;
  int responseKind;
  int originalLength;
  int imageBytes;
  LinkedList<PendingRequest>* pendingRequests;
  int* imageQuality;
  // Bytes that CanReadFromServer flushed to the browser; WriteToClient
  // counts them among the bytes it queued.
  int flushedToClient;

 private:
  // Writes the negotiation, image and length lines into headerEncoder;
  // returns the cached copy found (or NULL).
  Buffer* WriteTunnelLines(HttpRequestFilter* filter, const char* contentLength,
                           int contentLengthSize);
  void SendFlowPacket(int type);
};

// Fills config (all of it) for the session a request opens.
void MakeHttpTunnelProxyConfig(const ProxyRequest* request, HttpTunnelProxyConfig* config);

// The factory's maker for service 1 (HTTP).
Proxy* MakeHttpTunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel);

#endif  // QF_HTTP_HTTP_TUNNEL_PROXY_H
