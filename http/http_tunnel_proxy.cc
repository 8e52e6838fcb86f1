#include "http/http_tunnel_proxy.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/url_mapping.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "core/buffer.h"
#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/pool_string.h"
#include "http/buffered_encode_write_stream.h"
#include "http/buffering_write_stream.h"
#include "http/dechunk_read_stream.h"
#include "http/http_codecs.h"
#include "http/request_filter.h"
#include "http/response_filter.h"
#include "tunnel/create_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

const char* const gImageQualityLevels[6] = {"5,4", "10,8", "20,16", "30,32", "50,64", NULL};

namespace {

const char* const kResponseRemove[] = {"X-VQ-1.0", "X-OriginalLength", "Location", "X-CRC",
                                       "X-UseCached"};
const char* const kResponseCapture[] = {"X-VQ-1.0", "X-OriginalLength", "Content-Type",
                                        "Location", "X-CRC",            "X-UseCached",
                                        "Cache-Control", "Expires"};
const char* const kRequestCapture[] = {"Content-Length"};

enum { kServiceHttp = 1, kProtocolTcp = 6 };

// The reader keeps one note per request sent and not yet answered; the bound
// on outstanding requests keeps that within what it can hold.
static_assert(HttpProxy::kMaxOutstandingRequests <= ChunkedDecodeReadStream::kMaxNotes);

HttpHeaderEntry* MakeTable(const char* const* names, int count) {
  HttpHeaderEntry* table = new HttpHeaderEntry[count];
  for (int i = 0; i < count; i++) {
    const int len = static_cast<int>(strlen(names[i]));
    table[i].name = NewString(names[i], len);
    table[i].nameLength = len;
    table[i].value = NULL;
    table[i].valueLength = 0;
    table[i].enabled = NULL;
  }
  return table;
}

HttpHeaderConfig* MakeResponseConfig() {
  HttpHeaderConfig* c = new HttpHeaderConfig();
  c->endHeader = false;  // the session ends the header itself
  c->rechunk = true;
  c->useXContentLength = true;
  c->addTable = NULL;
  c->addCount = 0;
  c->removeTable = MakeTable(kResponseRemove, 5);
  c->removeCount = 5;
  c->captureTable = MakeTable(kResponseCapture, 8);
  c->captureCount = 8;
  return c;
}

HttpRequestConfig* MakeRequestConfig() {
  HttpRequestConfig* c = new HttpRequestConfig();
  c->endHeader = false;
  c->rechunk = true;
  c->useXContentLength = false;
  c->addTable = NULL;
  c->addCount = 0;
  c->removeTable = NULL;
  c->removeCount = 0;
  c->captureTable = MakeTable(kRequestCapture, 1);
  c->captureCount = 1;
  c->absoluteUri = true;
  c->stripQuality = true;
  c->defaultScheme = "http";
  c->defaultSchemeLength = 4;
  return c;
}

// Takes a captured value out of its entry: the caller frees it.
char* TakeCaptured(HttpHeaderConfig* config, int index, int* length) {
  if (config == NULL || index >= config->captureCount) return NULL;
  HttpHeaderEntry* e = &config->captureTable[index];
  char* v = e->value;
  if (length != NULL) *length = e->valueLength;
  e->value = NULL;
  e->valueLength = 0;
  return v;
}

bool HasLineBreakOrTab(const char* s, int len) {
  for (int i = 0; i < len; i++) {
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\t') return true;
  }
  return false;
}

void WriteRawText(WriteStream* out, const char* text, int len) {
  int written = 0;
  out->WriteRaw(text, len, false, &written);
}

}  // namespace

HttpTunnelProxy::PendingRequest::~PendingRequest() { delete cachedCopy; }

HttpTunnelProxy::HttpTunnelProxy(Connection* client, Connection* tunnel,
                                 HttpTunnelProxyConfig* config)
    : negotiation(),
      streamId(config->streamId),
      tunnelOut(NULL),
      headerEncoder(NULL),
      responseKind(Idle),
      originalLength(-1),
      imageBytes(0),
      pendingRequests(new LinkedList<PendingRequest>()),
      imageQuality(config->imageQuality),
      flushedToClient(0) {
  negotiation.Reset();
  config->responseConfig = MakeResponseConfig();
  config->requestConfig = MakeRequestConfig();
  config->pipelining = 1;
  config->retainSentRequests = 0;
  config->ownsConfigs = 1;

  const TunnelStreamConfig streamConfig = {streamId, false};
  config->serverInput = new ChunkedDecodeReadStream(
      new TunnelReadStream(new ConnectionReadStream(tunnel), &streamConfig));
  const ConnectionWriteStreamOptions options = {gTunnelWriteBuffer, 0, false};
  tunnelOut = new TunnelWriteStream(new ConnectionWriteStream(tunnel, &options), &streamConfig);
  config->serverOutput = tunnelOut;

  // The request itself names its target (absolute URL and Host line).
  TunnelConnectByNamePacket open(streamId, NULL, 0, kServiceHttp, kProtocolTcp);
  tunnelOut->SendPacket(&open);

  headerEncoder = new BufferedEncodeWriteStream(tunnelOut, gTunnelEncoder0);
  Init(client, tunnel, config);
}

HttpTunnelProxy::~HttpTunnelProxy() {
  if (requestPhase == Header) {
    HttpRequestFilter* f = PopRequestHeaderFilters();
    (void)f;  // queued in outstandingRequests, deleted with the lists
  } else if (requestPhase == Body) {
    PopRequestBodyFilters();
  }
  if (responsePhase == Header) {
    delete PopResponseHeaderFilters();
  } else if (responsePhase == Body) {
    PopResponseBodyFilters();
  }
  if (headerEncoder != NULL) {
    // Still the chain top when no request filter was ever pushed on it.
    if (serverOutput == headerEncoder) serverOutput = tunnelOut;
    headerEncoder->DetachInner();
    delete headerEncoder;
    headerEncoder = NULL;
  }
  delete pendingRequests;
  pendingRequests = NULL;
}

int HttpTunnelProxy::PushExtraRequestHeaderFilters() {
  // headerEncoder sits on tunnelOut for the whole session.
  serverOutput = headerEncoder;
  return 1;
}

Buffer* HttpTunnelProxy::WriteTunnelLines(HttpRequestFilter* filter, const char* contentLength,
                                          int contentLengthSize) {
  (void)contentLength;
  (void)contentLengthSize;
  const char* url = filter->GetAbsoluteUrl();
  const int urlLen = static_cast<int>(strlen(url));
  Buffer* copy = NULL;
  char* objectPath = NULL;
  uint32_t objectLength = 0;
  char* cachePath = UrlToCachePath(url, urlLen);
  if (cachePath != NULL) {
    const char* dot = strrchr(cachePath, '.');
    const char* ext = dot != NULL ? dot + 1 : cachePath + strlen(cachePath);
    const int extLen = static_cast<int>(strlen(ext));
    CacheDatabase* db = GetCacheDatabase();
    if (db != NULL && !HasLineBreakOrTab(ext, extLen)) {
      copy = db->Lookup(url, urlLen, ext, extLen, &objectPath, &objectLength);
    }
    CacheFree(cachePath);
  }
  // A path that would break the negotiation line is never sent: the request
  // then asks for a new object.
  if (copy != NULL && objectPath != NULL &&
      !HasLineBreakOrTab(objectPath, static_cast<int>(StringLength(objectPath)))) {
    CacheNegotiationHeader::WriteQueryUpdate(headerEncoder, objectPath,
                                             static_cast<int>(StringLength(objectPath)),
                                             static_cast<long>(objectLength), false);
  } else {
    delete copy;
    copy = NULL;
    CacheNegotiationHeader::WriteQueryNew(headerEncoder, false);
  }
  if (objectPath != NULL) FreeString(objectPath);

  const int level = imageQuality != NULL ? *imageQuality : 5;
  const char* levelText = (level >= 0 && level <= 5) ? gImageQualityLevels[level] : NULL;
  if (levelText != NULL && !filter->HadQualityParameter()) {
    WriteRawText(headerEncoder, "X-ImageOptimizer: ", 18);
    WriteRawText(headerEncoder, levelText, static_cast<int>(strlen(levelText)));
    WriteRawText(headerEncoder, "\r\n", 2);
  }
  // The length the header filter parsed, only for a body framed by length.
  if (filter->GetInputFraming() == kBodyContentLength && filter->GetContentLength() > 0) {
    char line[48];
    const int n = snprintf(line, sizeof line, "X-Content-Length: %d\r\n",
                           static_cast<int>(filter->GetContentLength()));
    WriteRawText(headerEncoder, line, n);
  }
  return copy;
}

HttpRequestFilter* HttpTunnelProxy::PopRequestHeaderFilters() {
  int contentLengthSize = 0;
  char* contentLength = TakeCaptured(requestConfig, 0, &contentLengthSize);
  HttpRequestFilter* filter = currentRequestFilter;
  bool completed = false;
  Buffer* copy = NULL;
  if (filter != NULL && requestHeaderFilterCount >= 2 &&
      static_cast<WriteStream*>(filter) == serverOutput && filter->GetInner() == headerEncoder) {
    // Put the request filter straight onto tunnelOut; headerEncoder keeps
    // pointing at tunnelOut without being on the chain.
    filter->DetachInner();
    filter->InsertLayer(tunnelOut);
    requestHeaderFilterCount--;
    if (filter->GetErrorCode() == 0 && filter->GetAbsoluteUrl() != NULL) {
      copy = WriteTunnelLines(filter, contentLength, contentLengthSize);
      completed = true;
    }
  } else if (serverOutput == headerEncoder) {
    // Nothing was pushed over it (the push failed): only take it off.
    serverOutput = tunnelOut;
    requestHeaderFilterCount--;
    filter = NULL;
  }
  PendingRequest* pending = new PendingRequest();
  pending->cachedCopy = copy;
  pendingRequests->Append(pending);
  // Every request that went to the server gets its reply in order; the
  // reader must know which of them answer a HEAD (no body whatever the
  // reply's length fields say). A HEAD request marks its response filter
  // with no input body before any reply arrives. A refused request sent
  // nothing; a header passed on unchanged is read by its reply alone.
  if (filter != NULL && (filter->GetErrorCode() == 0 || filter->GetErrorCode() == 1)) {
    ChunkedDecodeReadStream* reader = dynamic_cast<ChunkedDecodeReadStream*>(serverInput);
    const HttpHeaderWriteStream* response = filter->GetPairedFilter();
    const bool head = filter->GetErrorCode() == 0 && response != NULL &&
                      response->GetInputFraming() == kBodyNone;
    if (reader != NULL) reader->NoteRequest(head);
  }
  if (completed) {
    int written = 0;
    headerEncoder->WriteRaw("\r\n", 2, true, &written);
    headerEncoder->EndPacket();
  }
  if (contentLength != NULL) FreeString(contentLength);
  if (requestHeaderFilterCount <= 0) {
    requestHeaderFilterCount = 0;
    return filter;
  }
  return HttpProxy::PopRequestHeaderFilters();
}

int HttpTunnelProxy::PushExtraRequestBodyFilters(HttpRequestFilter* filter) {
  if (filter == NULL || filter->GetErrorCode() != 0 || filter->GetInputFraming() == kBodyNone) {
    return 0;
  }
  CompressWriteStream* codec = new CompressWriteStream(NULL, &kBodyCodecConfig);
  codec->InsertLayer(serverOutput);
  BufferingWriteStream* buffering = new BufferingWriteStream(NULL, true);
  buffering->InsertLayer(codec);
  serverOutput = buffering;
  return 2;
}

bool HttpTunnelProxy::CanReadFromServer() {
  const int window = serverToClientWindow;
  int pending = clientOutput != NULL ? clientOutput->GetPendingBytes() : 0;
  // What the browser can take now is sent before the window is judged:
  // one full packet fills the window, and a browser that reads must not be
  // paused for the bytes it is about to receive.
  if (clientOutput != NULL && pending > 0 && pending >= (serverReadEnabled ? window : window / 2)) {
    const int sent = FlushToClient();
    if (sent > 0) flushedToClient += sent;
    pending = clientOutput->GetPendingBytes();
  }
  if (serverReadEnabled) {
    SetServerReadEnabled(pending < window);
  } else {
    SetServerReadEnabled(pending < window / 2);
  }
  return Proxy::CanReadFromServer();
}

void HttpTunnelProxy::SendFlowPacket(int type) {
  if (tunnelOut == NULL) return;
  TunnelPacket packet(static_cast<uint8_t>(type), streamId, 0);
  tunnelOut->SendPacket(&packet);
}

void HttpTunnelProxy::SetServerReadEnabled(bool enabled) {
  const bool was = serverReadEnabled != 0;
  if (was && !enabled) SendFlowPacket(kTunnelPause);
  if (!was && enabled) SendFlowPacket(kTunnelResume);
  Proxy::SetServerReadEnabled(enabled);
}

int HttpTunnelProxy::PumpClientToServer() {
  const int n = HttpProxy::PumpClientToServer();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddClientBytesRead(n);
  return n;
}

int HttpTunnelProxy::FlushToServer() {
  const int n = HttpProxy::FlushToServer();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesSent(n);
  return n;
}

int HttpTunnelProxy::PumpServerToClient() {
  const int n = HttpProxy::PumpServerToClient();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesReceived(n);
  return n;
}

// The response side is in http_tunnel_response.cc.

void MakeHttpTunnelProxyConfig(const ProxyRequest* request, HttpTunnelProxyConfig* config) {
  memset(static_cast<void*>(config), 0, sizeof *config);
  CreateProxyBaseConfig(config);
  config->streamId = request->streamId;
  config->imageQuality = request->imageQuality;
}

Proxy* MakeHttpTunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel) {
  HttpTunnelProxyConfig config;
  MakeHttpTunnelProxyConfig(request, &config);
  return new (std::nothrow) HttpTunnelProxy(client, tunnel, &config);
}
