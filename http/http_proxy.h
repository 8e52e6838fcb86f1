// HttpProxy: the HTTP/1.x session machine of one browser connection, on the
// Proxy session base.
//
// Two message machines, one per direction. The request side writes the
// client's bytes into the server write chain, the response side the
// server's bytes into the client write chain. Each side parses a message
// header with a header filter pushed on top of its chain, swaps it for body
// framing filters for the body and returns to header phase at the message's
// end. Request filters whose responses have not ended wait in
// outstandingRequests (FIFO), so each response is matched with its request
// in order (pipelining).
//
// Filter pairs: every request filter is made with a response filter and the
// two point at each other; the response filter that parses a response
// follows the version and keep-alive of the request it answers. A request
// filter lives until its response has ended, its partner until it has read
// one response header; filters are never reused.
//
// Phases (HttpPhase), per side:
//   Header       a header filter is on the chain (pass-through of everything
//                else is the default: no body filters)
//   Body         the body filters of the current message are on the chain
//   PassThrough  the header could not be parsed; the message goes on
//                unchanged until it ends or a message of the other side ends
//
// Refusals and local pages:
// - A refused request (400 / 405) never reaches the server and is never
//   queued as outstanding. With nothing outstanding the page is written to
//   the client at once; with requests outstanding the client is no longer
//   read, the earlier responses are answered, then the page goes out. After
//   a page both outputs are closed (the client's once drained) and nothing
//   else reaches the client.
// - A refused response header with exactly one request outstanding is
//   answered with the 502 page the same way; with two or more, the newest
//   request's keep-alive is turned off, the header counts as a response
//   without body and the client connection closes after what is queued.
// - A response with no request outstanding closes both sides before any of
//   it reaches the client.
// A message without a body (input or output framing 0: HEAD, 204, 304, a
// zero length) keeps no body filters; its response filter is deleted at the
// end of its header like every other.
// Pages are written whole and unfiltered below the header filter, after the
// bytes already queued for the client.
//
// Subclass hooks (sixteen, after the Proxy operations): each Push* returns
// the number of filters it pushed onto the chain top; Pop* take them off
// again. A subclass that replaces ReadFromClient or ReadFromServer calls the
// HttpProxy version (it discards input once the session is finishing).
//
// Ownership: the session owns the filters in its three lists and, with
// ownsConfigs, both configurations: the records and their tables are freed
// with FreeHttpHeaderConfig (see below). Filters on a chain are owned by the
// chain (the Proxy deletes the chains).
#ifndef QF_HTTP_HTTP_PROXY_H
#define QF_HTTP_HTTP_PROXY_H

#include <cstdint>

#include "core/linked_list.h"
#include "tunnel/proxy.h"

class Buffer;
class HttpHeaderWriteStream;
class HttpRequestFilter;
class HttpResponseFilter;
struct HttpHeaderConfig;
struct HttpRequestConfig;

enum HttpPhase {
  Header = 0,
  Body = 1,
  PassThrough = 2,
};

// Page codes of HttpProxy::SendErrorPage (they match the request filter's
// error codes 2 and 3).
enum HttpErrorPage {
  kHttpPageBadRequest = 2,        // "HTTP/1.0 400 Bad Request"
  kHttpPageMethodNotAllowed = 3,  // "HTTP/1.0 405 Method Not Allowed"
  kHttpPageBadGateway = 4,        // "HTTP/1.0 502 Bad Gateway"
};

// ProxyConfig of the HTTP sessions; subclasses append their own fields.
struct HttpProxyConfig : ProxyConfig {
  HttpHeaderConfig* responseConfig;
  HttpRequestConfig* requestConfig;
  uint8_t pipelining;          // the client may be read with requests outstanding
  uint8_t retainSentRequests;  // keep sent requests for a resend after a reconnect
  uint8_t ownsConfigs;         // the session frees both configurations
};

// Frees an owned configuration: every non-NULL name and value of its add,
// remove and capture tables (pool strings, FreeString), the tables (arrays
// from new[]) and the record itself (from new; pass the most derived type's
// record, the destructor is not virtual: use the two overloads).
void FreeHttpHeaderConfig(HttpHeaderConfig* config);
void FreeHttpRequestConfig(HttpRequestConfig* config);

class HttpProxy : public Proxy {
 public:
  // Requests whose responses have not ended (pipelined ones included): at
  // this many no further request header is taken from the client until a
  // response ends, so a client that sends requests and reads no answer holds
  // a bounded amount of the proxy.
  static constexpr int kMaxOutstandingRequests = 32;
  // Client bytes read but not yet taken by the request side; above this the
  // client is not read (more than the largest header the parser takes).
  static constexpr int kMaxUnsentClientBytes = 32768;

  // Empty lists, no current filters, no configurations; Init does the rest.
  HttpProxy();
  // With ownsConfigs frees both configurations; deletes every filter of the
  // three lists; then the Proxy destructor (chains, connections, buffers).
  ~HttpProxy() override;

  // Proxy operations replaced here.
  // Dead when neither output is open; when the client output is closed and
  // the server output open and drained; when the client output is open and
  // drained and the server output closed (unless retaining and a response
  // is still due); when the server output is closed with a request still to
  // answer and nothing left for the client (retaining: reconnect and resend
  // instead).
  bool IsAlive() override;
  // Proxy's rule, and: pipelining, or idle, or the body of the only
  // outstanding request is being forwarded; in header phase only while
  // fewer than kMaxOutstandingRequests are outstanding. After a refusal:
  // while the client output is open, and what is read is dropped.
  bool CanReadFromClient() override;
  bool HasClientInput() override;
  // Request side in Body and client reads enabled.
  bool IsStreamingRequestBody() override;
  // Server reads enabled and a complete request waits for its answer.
  bool IsAwaitingResponse() override;
  // Reads at most one window, and only while the client-to-server buffer
  // holds less than kMaxUnsentClientBytes. After a refusal or a local page
  // the bytes read are dropped.
  bool ReadFromClient(int* total) override;
  bool ReadFromServer(int* total) override;
  void OnRequestEnd() override;
  void OnRequestMalformed() override;
  void OnRequestFatal() override;
  void OnResponseEnd() override;
  void OnResponseMalformed() override;
  void OnResponseFatal() override;

  // The sixteen hooks. Pushes return the number of filters pushed; pops
  // take them off with DetachInner and delete what they do not return.
  virtual void PopRequestBodyFilters();
  virtual int PushExtraRequestHeaderFilters();  // 0
  virtual int PushRequestHeaderFilter();         // 1: the request filter
  virtual int PushLateRequestHeaderFilters();    // 0
  // Takes the header filters off; the request filter is appended to
  // outstandingRequests and returned, any other is deleted.
  virtual HttpRequestFilter* PopRequestHeaderFilters();
  virtual int PushRequestBodyEncoder(HttpRequestFilter* filter);  // by output framing
  virtual int PushExtraRequestBodyFilters(HttpRequestFilter* filter);  // 0
  virtual int PushRequestBodyDecoder(HttpRequestFilter* filter);  // by input framing
  virtual void PopResponseBodyFilters();
  virtual int PushExtraResponseHeaderFilters();  // 0
  virtual int PushResponseHeaderFilter();         // 1: the response filter
  virtual int PushLateResponseHeaderFilters();    // 0
  // Takes the header filters off; returns the response filter (the caller
  // deletes it), deletes any other.
  virtual HttpResponseFilter* PopResponseHeaderFilters();
  virtual int PushResponseBodyEncoder(HttpResponseFilter* filter);
  virtual int PushExtraResponseBodyFilters(HttpResponseFilter* filter);  // 0
  virtual int PushResponseBodyDecoder(HttpResponseFilter* filter);

  // Missing streams are made (the server writer retains with
  // retainSentRequests), Proxy::Init, then both sides start in Header.
  void Init(Connection* client, Connection* server, HttpProxyConfig* config);

  // Appends the page for code (HttpErrorPage): its head, detail (a pool
  // string, whole length) when not NULL, and the common tail.
  static void SendErrorPage(Buffer* out, int code, const char* detail);

  // Phase changes; each returns the side's new phase.
  int SetupRequestHeader();
  int SetupRequestBody();
  int SetupResponseHeader();
  int SetupResponseBody();

  // Inspection, for subclasses and tests.
  int GetRequestPhase() const { return requestPhase; }
  int GetResponsePhase() const { return responsePhase; }
  int GetOutstandingCount() const { return outstandingRequests.GetCount(); }
  int GetSpareRequestCount() const { return spareRequestFilters.GetCount(); }
  int GetSpareResponseCount() const { return spareResponseFilters.GetCount(); }
  HttpRequestFilter* GetCurrentRequestFilter() const { return currentRequestFilter; }
  HttpResponseFilter* GetCurrentResponseFilter() const { return currentResponseFilter; }
  // A refused request waits for the earlier responses (its page is due).
  bool HasRefusedRequest() const { return refusedRequest != nullptr; }
  // A local page has been written; the session is finishing.
  bool HasSentLocalPage() const { return localPageSent; }

 protected:
  LinkedList<HttpRequestFilter> outstandingRequests;
  LinkedList<HttpRequestFilter> spareRequestFilters;
  LinkedList<HttpResponseFilter> spareResponseFilters;
  int requestPhase;
  int responsePhase;
  int requestHeaderFilterCount;
  int requestBodyFilterCount;
  int responseHeaderFilterCount;
  int responseBodyFilterCount;
  HttpRequestFilter* currentRequestFilter;
  HttpResponseFilter* currentResponseFilter;
  HttpRequestConfig* requestConfig;
  HttpHeaderConfig* responseConfig;
  uint8_t pipelining;
  uint8_t retainSentRequests;
  uint8_t ownsConfigs;

 private:
  // The client-reading rule of CanReadFromClient and HasClientInput, past
  // the base's conditions.
  bool TakesClientBytes() const;
  // Takes count filters off the top of *chain and deletes each.
  static void PopFilters(WriteStream** chain, int* count);
  // Writes the page below the header filter, then closes both outputs and
  // drops whatever else is buffered for either side.
  void AnswerLocally(int code, const char* detail);
  // A request header was refused: page now, or after the earlier responses.
  void RefuseRequest();
  // Sends the refused request's page once nothing is outstanding.
  void SendDuePage();

  // The refused request waiting for its page: it stays on top of the server
  // chain (owned there), never outstanding.
  HttpRequestFilter* refusedRequest;
  bool localPageSent;
};

#endif  // QF_HTTP_HTTP_PROXY_H
