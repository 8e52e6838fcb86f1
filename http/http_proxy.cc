/*
 * Carries HTTP between a client and a server connection by changing the filters stacked on two
 * output chains, serverOutput for requests and clientOutput for responses. Each direction has its
 * own phase: a header filter is on the chain while a header passes, then framing filters replace
 * it for the body, and the end of the message brings the next header filter. A request filter
 * moves to outstandingRequests when its header ends and is deleted when its response ends, so that
 * list ties the two directions together. A refused message is answered with a local page, after
 * which input is only dropped and both connections close.
 */
#include "http/http_proxy.h"

#include "core/buffer.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/pool_string.h"
#include "http/error_pages.h"
#include "http/framing_filters.h"
#include "http/header_parser.h"
#include "http/request_filter.h"
#include "http/response_filter.h"

namespace {

const char kTag[] = "H1p1Px";

// A header the parser can still take always fits into what is read.
static_assert(HttpProxy::kMaxUnsentClientBytes > HttpHeaderParser::kMaxHeader);

// The table owns its strings: name and value are freed one by one before the array, and either may
// be null in an entry.
void FreeTable(HttpHeaderEntry* table, int count) {
  if (table == nullptr) return;
  for (int i = 0; i < count; i++) {
    if (table[i].name != nullptr) FreeString(const_cast<char*>(table[i].name));
    if (table[i].value != nullptr) FreeString(table[i].value);
  }
  delete[] table;
}

void FreeTables(HttpHeaderConfig* config) {
  FreeTable(config->addTable, config->addCount);
  FreeTable(config->removeTable, config->removeCount);
  FreeTable(config->captureTable, config->captureCount);
}

// Framing filter over *chain for one side of a body: encoders frame what the
// receiver parses, decoders find the end of what arrives.
int PushFraming(WriteStream** chain, int framing, int length, bool encoder, bool closeAtEnd) {
  // Stays null for kBodyNone and any framing without a branch here; the result is then 0 and
  // *chain is unchanged.
  WriteStream* f = nullptr;
  if (framing == kBodyUntilEnd) {
    // closeAtEnd counts for an encoder only. A decoder gets false, because only the sending side
    // decides whether the connection ends with the body.
    const bool close = encoder && closeAtEnd;
    f = new CloseDelimitedWriteStream(*chain, &close);
  } else if (framing == kBodyContentLength) {
    // A negative length becomes 0 before the cast: -1 gives 0 here, where a plain cast to uint32_t
    // would give 4294967295.
    ContentLengthSetting setting = {static_cast<uint32_t>(length < 0 ? 0 : length),
                                    static_cast<uint8_t>(encoder && closeAtEnd ? 1 : 0)};
    f = new ContentLengthWriteStream(*chain, &setting);
  } else if (framing == kBodyChunked) {
    const bool close = encoder && closeAtEnd;
    if (encoder) {
      f = new ChunkedEncodeWriteStream(*chain, &close);
    } else {
      f = new ChunkedDecodeWriteStream(*chain, &close);
    }
  }
  if (f == nullptr) return 0;
  *chain = f;
  // The result is added to the caller's filter count, which tells PopFilters how many layers to
  // take off again.
  return 1;
}

}  // namespace

void FreeHttpHeaderConfig(HttpHeaderConfig* config) {
  if (config == nullptr) return;
  FreeTables(config);
  delete config;
}

// Separate from FreeHttpHeaderConfig so that the delete sees the request type; the three tables
// are freed the same way for both.
void FreeHttpRequestConfig(HttpRequestConfig* config) {
  if (config == nullptr) return;
  FreeTables(config);
  delete config;
}

// Phases start as Header, but no filter is on a chain until Init has run; the stacked filters and
// config pointers are set there.
HttpProxy::HttpProxy()
    : requestPhase(Header),
      responsePhase(Header),
      requestHeaderFilterCount(0),
      requestBodyFilterCount(0),
      responseHeaderFilterCount(0),
      responseBodyFilterCount(0),
      currentRequestFilter(nullptr),
      currentResponseFilter(nullptr),
      requestConfig(nullptr),
      responseConfig(nullptr),
      pipelining(0),
      retainSentRequests(0),
      ownsConfigs(0),
      refusedRequest(nullptr),
      localPageSent(false) {}

HttpProxy::~HttpProxy() {
  // The filter lists and chains are destroyed after this body, so a filter's destructor must not
  // read the configs it was given.
  if (ownsConfigs) {
    FreeHttpRequestConfig(requestConfig);
    FreeHttpHeaderConfig(responseConfig);
    requestConfig = nullptr;
    responseConfig = nullptr;
  }
  // The three lists delete their filters as members; the chains (with the
  // current header filters) go with the Proxy destructor.
}

// Fills in the streams the config leaves null, writing them into the config itself, so this must
// come before Proxy::Init receives it. Streams supplied by the caller are kept.
void HttpProxy::Init(Connection* client, Connection* server, HttpProxyConfig* config) {
  if (config->clientInput == nullptr) config->clientInput = new ConnectionReadStream(client);
  if (config->serverInput == nullptr) config->serverInput = new ConnectionReadStream(server);
  if (config->clientOutput == nullptr) {
    ConnectionWriteStreamOptions options = {nullptr, 2 * config->serverToClientWindow, false};
    config->clientOutput = new ConnectionWriteStream(client, &options);
  }
  if (config->serverOutput == nullptr) {
    // Twice the window of the direction carried, as for the client side: a clientToServerWindow of
    // 4096 gives 8192. The last option follows retainSentRequests, which also governs the
    // MarkPacket, ReleasePacket and Rewind calls on this stream.
    ConnectionWriteStreamOptions options = {nullptr, 2 * config->clientToServerWindow,
                                            config->retainSentRequests != 0};
    config->serverOutput = new ConnectionWriteStream(server, &options);
  }
  Proxy::Init(client, server, config);
  // Must be zero before the setup calls below, since each starts by popping as many body filters
  // as its count says.
  requestHeaderFilterCount = requestBodyFilterCount = 0;
  responseHeaderFilterCount = responseBodyFilterCount = 0;
  requestConfig = config->requestConfig;
  responseConfig = config->responseConfig;
  pipelining = config->pipelining;
  retainSentRequests = config->retainSentRequests;
  ownsConfigs = config->ownsConfigs;
  // Needs the configs stored above, because the header filters are created with them. The request
  // side goes first: it creates the first filter pair and leaves the response half for the next
  // line to pick up.
  requestPhase = SetupRequestHeader();
  responsePhase = SetupResponseHeader();
}

// ---- Filter hooks

void HttpProxy::PopFilters(WriteStream** chain, int* count) {
  // Takes filters off the top until the count is used up or the top is no LayeredWriteStream,
  // which protects the connection stream at the bottom. The inner chain is detached before the
  // filter is deleted and becomes the new chain.
  for (; *count > 0; --*count) {
    LayeredWriteStream* top = dynamic_cast<LayeredWriteStream*>(*chain);
    if (top == nullptr) break;
    WriteStream* rest = top->DetachInner();
    delete top;
    *chain = rest;
  }
  *count = 0;
}

void HttpProxy::PopRequestBodyFilters() { PopFilters(&serverOutput, &requestBodyFilterCount); }

// This and the other Extra and Late hooks add nothing here. A replacement must return exactly how
// many filters it pushed, or later pops would remove too few or too many.
int HttpProxy::PushExtraRequestHeaderFilters() { return 0; }

// Filters are created in linked pairs by whichever direction needs one first; the other half waits
// in the spare list of its own direction. Both lists are first in, first out, so with three
// pipelined requests the second response filter taken is the partner of the second request filter.
int HttpProxy::PushRequestHeaderFilter() {
  HttpRequestFilter* request = spareRequestFilters.RemoveFirst();
  if (request == nullptr) {
    request = new HttpRequestFilter(serverOutput, requestConfig);
    HttpResponseFilter* response = new HttpResponseFilter(nullptr, responseConfig);
    request->SetResponseFilter(response);
    response->SetRequestFilter(request);
    spareResponseFilters.Append(response);
  } else {
    // A spare was built with no inner stream, so it is put on top of the current chain only now.
    request->InsertLayer(serverOutput);
  }
  serverOutput = request;
  currentRequestFilter = request;
  return 1;
}

int HttpProxy::PushLateRequestHeaderFilters() { return 0; }

// Removes the header layers and keeps the topmost HttpRequestFilter, deleting the others. Returns
// null when none was found; callers treat that as a message without a body.
HttpRequestFilter* HttpProxy::PopRequestHeaderFilters() {
  HttpRequestFilter* request = nullptr;
  for (; requestHeaderFilterCount > 0; --requestHeaderFilterCount) {
    LayeredWriteStream* top = dynamic_cast<LayeredWriteStream*>(serverOutput);
    if (top == nullptr) break;
    serverOutput = top->DetachInner();
    HttpRequestFilter* r = dynamic_cast<HttpRequestFilter*>(top);
    if (r != nullptr && request == nullptr) {
      request = r;
    } else {
      delete top;
    }
  }
  requestHeaderFilterCount = 0;
  currentRequestFilter = nullptr;
  // The list owns the filter from here on. It is added at the end of the header, not of the body,
  // so a response that arrives while the body is still being sent finds its request.
  if (request != nullptr) outstandingRequests.Append(request);
  return request;
}

// Pushed before the decoder and so lies beneath it: body bytes pass the decoder, then the extra
// filters, then this encoder. A request body does not ask for a close at its end.
int HttpProxy::PushRequestBodyEncoder(HttpRequestFilter* filter) {
  return PushFraming(&serverOutput, filter->GetOutputFraming(), filter->GetContentLength(), true,
                     false);
}

int HttpProxy::PushExtraRequestBodyFilters(HttpRequestFilter*) { return 0; }

int HttpProxy::PushRequestBodyDecoder(HttpRequestFilter* filter) {
  return PushFraming(&serverOutput, filter->GetInputFraming(), filter->GetContentLength(), false,
                     false);
}

void HttpProxy::PopResponseBodyFilters() { PopFilters(&clientOutput, &responseBodyFilterCount); }

int HttpProxy::PushExtraResponseHeaderFilters() { return 0; }

// Mirror of PushRequestHeaderFilter: takes the oldest spare, or creates a pair and leaves the
// request half for the request side.
int HttpProxy::PushResponseHeaderFilter() {
  HttpResponseFilter* response = spareResponseFilters.RemoveFirst();
  if (response == nullptr) {
    response = new HttpResponseFilter(clientOutput, responseConfig);
    HttpRequestFilter* request = new HttpRequestFilter(nullptr, requestConfig);
    response->SetRequestFilter(request);
    request->SetResponseFilter(response);
    spareRequestFilters.Append(request);
  } else {
    response->InsertLayer(clientOutput);
  }
  clientOutput = response;
  currentResponseFilter = response;
  return 1;
}

int HttpProxy::PushLateResponseHeaderFilters() { return 0; }

// Works like PopRequestHeaderFilters, except that the filter goes into no list: the caller owns
// it, and SetupResponseBody deletes it.
HttpResponseFilter* HttpProxy::PopResponseHeaderFilters() {
  HttpResponseFilter* response = nullptr;
  for (; responseHeaderFilterCount > 0; --responseHeaderFilterCount) {
    LayeredWriteStream* top = dynamic_cast<LayeredWriteStream*>(clientOutput);
    if (top == nullptr) break;
    clientOutput = top->DetachInner();
    HttpResponseFilter* r = dynamic_cast<HttpResponseFilter*>(top);
    if (r != nullptr && response == nullptr) {
      response = r;
    } else {
      delete top;
    }
  }
  responseHeaderFilterCount = 0;
  currentResponseFilter = nullptr;
  return response;
}

// Without keep-alive towards the client, the encoder is told to close at the end of the body.
int HttpProxy::PushResponseBodyEncoder(HttpResponseFilter* filter) {
  return PushFraming(&clientOutput, filter->GetOutputFraming(), filter->GetContentLength(), true,
                     filter->GetOutputKeepAlive() == 0);
}

int HttpProxy::PushExtraResponseBodyFilters(HttpResponseFilter*) { return 0; }

int HttpProxy::PushResponseBodyDecoder(HttpResponseFilter* filter) {
  return PushFraming(&clientOutput, filter->GetInputFraming(), filter->GetContentLength(), false,
                     false);
}

// ---- Phase changes

int HttpProxy::SetupRequestHeader() {
  // Body filters of the previous message must go first, or the new header would be framed as body
  // data. Of the layers then pushed, the late ones end up on top and see the bytes first.
  PopRequestBodyFilters();
  requestHeaderFilterCount = PushExtraRequestHeaderFilters();
  requestHeaderFilterCount += PushRequestHeaderFilter();
  requestHeaderFilterCount += PushLateRequestHeaderFilters();
  return Header;
}

// Swaps the header filters for body filters and returns the next phase. Header means there is no
// body, and OnRequestEnd then finishes the request at once.
int HttpProxy::SetupRequestBody() {
  HttpRequestFilter* f = PopRequestHeaderFilters();
  if (f == nullptr) return Header;
  int phase = Body;
  if (f->GetErrorCode() != 0) {
    Log(GetLogger(), kLogInfo, kTag, 977,
        "Malformed HTTP request header, switching to PassThrough mode");
    // The body is still carried with whatever framing the filter reports; the phase only records
    // that the header could not be used normally.
    phase = PassThrough;
  }
  requestBodyFilterCount = PushRequestBodyEncoder(f);
  requestBodyFilterCount += PushExtraRequestBodyFilters(f);
  // No body: the filters just pushed go with the next header setup.
  if (f->GetInputFraming() == kBodyNone || f->GetOutputFraming() == kBodyNone) return Header;
  requestBodyFilterCount += PushRequestBodyDecoder(f);
  return phase;
}

int HttpProxy::SetupResponseHeader() {
  PopResponseBodyFilters();
  responseHeaderFilterCount = PushExtraResponseHeaderFilters();
  responseHeaderFilterCount += PushResponseHeaderFilter();
  responseHeaderFilterCount += PushLateResponseHeaderFilters();
  return Header;
}

// Response counterpart of SetupRequestBody. It also ends the life of the response filter, so
// whatever is needed from it must be read before the delete.
int HttpProxy::SetupResponseBody() {
  HttpResponseFilter* f = PopResponseHeaderFilters();
  if (f == nullptr) return Header;
  int phase = Body;
  if (f->GetErrorCode() != 0) {
    Log(GetLogger(), kLogInfo, kTag, 1386,
        "Malformed HTTP response header, switching to PassThrough mode");
    phase = PassThrough;
  }
  responseBodyFilterCount = PushResponseBodyEncoder(f);
  responseBodyFilterCount += PushExtraResponseBodyFilters(f);
  if (f->GetInputFraming() == kBodyNone || f->GetOutputFraming() == kBodyNone) {
    // No body, whatever length fields the response carried.
    if (f->GetOutputKeepAlive() == 0) clientOutput->Close();
    // Overrides PassThrough too: with no body to carry, the response is already complete.
    phase = Header;
  } else {
    responseBodyFilterCount += PushResponseBodyDecoder(f);
  }
  // The partner request filter stays until its response ends; it must not
  // point at the filter that goes now.
  HttpHeaderWriteStream* request = f->GetPairedFilter();
  // The link is cleared only if it still points back at this filter, so a partner linked elsewhere
  // is left alone.
  if (request != nullptr && request->GetPairedFilter() == f) request->SetPairedFilter(nullptr);
  delete f;
  return phase;
}

// ---- Ends of messages

void HttpProxy::OnRequestEnd() {
  // Called at the end of a header and again at the end of a body. A request with a body returns
  // below on the first call with phase Body, and the second call sets Header and finishes it; one
  // without a body finishes in the first call.
  requestPhase = requestPhase == Header ? SetupRequestBody() : Header;
  if (requestPhase != Header) return;
  if (responsePhase == PassThrough) {
    Log(GetLogger(), kLogInfo, kTag, 526,
        "End of HTTP request detected, switching response-side out of PassThrough mode");
    responsePhase = SetupResponseHeader();
  }
  requestPhase = SetupRequestHeader();
  // One mark per request finished here, matched by the ReleasePacket for its response in
  // OnResponseEnd.
  if (retainSentRequests) serverOutput->MarkPacket();
}

void HttpProxy::OnResponseEnd() {
  // A response needs a request whose header has ended. With none waiting, it cannot be assigned to
  // anything, so both sides close.
  if (outstandingRequests.GetCount() == 0) {
    Log(GetLogger(), kLogError, kTag, 632,
        "Received an HTTP response before finishing a request header, closing connections");
    clientOutput->Close();
    serverOutput->Close();
    return;
  }
  // Saved because requestPhase may be changed below, while the packet handling still needs the old
  // value.
  const int p = requestPhase;
  responsePhase = responsePhase == Header ? SetupResponseBody() : Header;
  if (responsePhase != Header) return;
  if (requestPhase == PassThrough) {
    Log(GetLogger(), kLogInfo, kTag, 682,
        "End of HTTP response detected, switching request-side out of PassThrough mode");
    requestPhase = SetupRequestHeader();
  }
  responsePhase = SetupResponseHeader();
  // Responses come in request order, so the oldest waiting request is the one just answered.
  delete outstandingRequests.RemoveFirst();
  if (retainSentRequests) {
    // A request still in PassThrough has not reached the mark in OnRequestEnd, so it is marked
    // here to give ReleasePacket its counterpart.
    if (p == PassThrough) serverOutput->MarkPacket();
    serverOutput->ReleasePacket();
  }
  // A refused request may have been waiting for this response; its page goes out once no earlier
  // request is left.
  SendDuePage();
}

// A bad header can still be answered with a page. In a body, part of the message may already be on
// its way, so both connections close; in PassThrough the report is ignored.
void HttpProxy::OnRequestMalformed() {
  if (requestPhase == Header) {
    RefuseRequest();
  } else if (requestPhase == Body) {
    OnRequestFatal();
  }
}

void HttpProxy::OnResponseMalformed() {
  if (responsePhase == Header) {
    // With exactly one request waiting, the client gets a bad gateway page in place of the
    // response. With more, the refused response is ended as described below. With none,
    // OnResponseEnd logs and closes both sides.
    const int outstanding = outstandingRequests.GetCount();
    if (outstanding == 1) {
      AnswerLocally(kHttpPageBadGateway,
                    currentResponseFilter != nullptr ? currentResponseFilter->GetErrorDetail()
                                                     : nullptr);
      return;
    }
    if (outstanding >= 2) {
      // The refused header counts as a bodiless answer without keep-alive:
      // the client connection closes after what is queued, and nothing of
      // the header may follow it.
      outstandingRequests.Last()->SetInputKeepAlive(0);
      clientOutput->Close();
    }
    OnResponseEnd();
  } else if (responsePhase == Body) {
    OnResponseFatal();
  }
}

void HttpProxy::OnRequestFatal() {
  clientOutput->Close();
  serverOutput->Close();
}

void HttpProxy::OnResponseFatal() {
  clientOutput->Close();
  serverOutput->Close();
}

// ---- Refusals and local pages

void HttpProxy::RefuseRequest() {
  HttpRequestFilter* request = currentRequestFilter;
  if (request == nullptr) return;
  // Only a reference: the filter stays on the serverOutput chain, which owns it, and does not
  // enter outstandingRequests.
  refusedRequest = request;
  // Nothing the client sends after a refused header is carried.
  clientToServerBuffer->Clear();
  // Its partner must never answer a later response.
  HttpResponseFilter* partner = request->GetResponseFilter();
  // The partner is found here only if the response side has not taken it yet. If it is already the
  // current response filter, the loop ends without a match and it stays on its chain.
  spareResponseFilters.Reset();
  for (HttpResponseFilter* r = spareResponseFilters.Next(); r != nullptr;
       r = spareResponseFilters.Next()) {
    if (r == partner) {
      // Leaves the list before it is deleted, and the request's link to it is cleared, so neither
      // keeps a dangling pointer.
      spareResponseFilters.RemoveCurrent();
      request->SetPairedFilter(nullptr);
      delete r;
      break;
    }
  }
  SendDuePage();
}

// Sends the refusal page at most once, and only after the responses to earlier requests. If the
// third request is refused while two are waiting, the calls from OnResponseEnd find 1, then 0, and
// the second one sends it.
void HttpProxy::SendDuePage() {
  if (refusedRequest == nullptr || localPageSent || outstandingRequests.GetCount() > 0) return;
  const int code = refusedRequest->GetErrorCode() == HttpHeaderWriteStream::kErrorMethod
                       ? kHttpPageMethodNotAllowed
                       : kHttpPageBadRequest;
  AnswerLocally(code, refusedRequest->GetErrorDetail());
}

void HttpProxy::AnswerLocally(int code, const char* detail) {
  // Set even if no page can be written: from here on, both read methods drop what arrives and
  // IsAlive waits only for the client output to drain.
  localPageSent = true;
  // A client connection that an earlier response is closing (or that a
  // body runs to the end of) cannot take a page after it.
  if (clientOutput->IsOpen() && !clientOutput->IsClosePending()) {
    Buffer page(1024);
    SendErrorPage(&page, code, detail);
    char* bytes = nullptr;
    int n = 0;
    page.GetReadPtr(&bytes, &n);
    int written = 0;
    // Unfiltered, below the header filter on top, after what is queued.
    clientOutput->WritePlain(bytes, n, true, &written);
  }
  clientOutput->Close();
  serverOutput->Close();
  clientToServerBuffer->Clear();
  serverToClientBuffer->Clear();
}

// Builds the page in out without sending it: head for the code, optional detail, common tail. A
// code without a head of its own gets the bad request one.
void HttpProxy::SendErrorPage(Buffer* out, int code, const char* detail) {
  int length = 0;
  const char* head = HttpErrorPageHead(code, &length);
  if (head == nullptr) head = HttpErrorPageHead(kHttpPageBadRequest, &length);
  out->Append(head, length);
  if (detail != nullptr) out->Append(detail, static_cast<int>(StringLength(detail)));
  out->Append(kHttpErrorPageTail, kHttpErrorPageTailLength);
}

// ---- Predicates

bool HttpProxy::CanReadFromClient() {
  if (refusedRequest != nullptr || localPageSent) {
    // Read only to drop: unread input would turn the close after the page
    // into a reset that can cost the browser the page.
    return clientOutput != nullptr && clientOutput->IsOpen();
  }
  return Proxy::CanReadFromClient() && TakesClientBytes();
}

bool HttpProxy::HasClientInput() {
  // Unlike CanReadFromClient, this turns false after a refusal: bytes may still be read from the
  // socket, but none are passed to the filters.
  if (refusedRequest != nullptr || localPageSent) return false;
  return Proxy::HasClientInput() && TakesClientBytes();
}

bool HttpProxy::TakesClientBytes() const {
  const int outstanding = outstandingRequests.GetCount();
  // Every request header taken adds one to the requests waiting for their
  // responses: at the bound, the next header waits until a response ends.
  if (requestPhase == Header && outstanding >= kMaxOutstandingRequests) return false;
  // Without pipelining, a new header needs both directions idle, and a body passes only for the
  // single waiting request. After a GET the state is Header with one outstanding, so further bytes
  // wait until its response ends.
  return pipelining || (requestPhase == Header && responsePhase == Header && outstanding == 0) ||
         (requestPhase == Body && outstanding == 1);
}

bool HttpProxy::IsStreamingRequestBody() { return requestPhase == Body && clientReadEnabled; }

bool HttpProxy::IsAwaitingResponse() {
  const int outstanding = outstandingRequests.GetCount();
  // With two or more outstanding, at least the oldest is fully sent. A single one counts only in
  // phase Header, since in Body the client is still sending it.
  return serverReadEnabled && (outstanding >= 2 || (outstanding == 1 && requestPhase == Header));
}

bool HttpProxy::ReadFromClient(int* total) {
  // Bytes the request side has not taken yet count against the bound, so a
  // client that sends faster than its requests are taken is read no further
  // (a header is at most a few KiB: one always fits).
  int room = kMaxUnsentClientBytes - clientToServerBuffer->GetLength();
  // The smaller of free room and window is read: with 3000 bytes free and a window of 4096, at
  // most 3000.
  if (room > clientToServerWindow) room = clientToServerWindow;
  const bool status = ReadFromClientAtMost(room, total);
  if (refusedRequest != nullptr || localPageSent) clientToServerBuffer->Clear();
  return status;
}

bool HttpProxy::ReadFromServer(int* total) {
  // Reads first and judges afterwards, so unwanted bytes are taken off the connection and
  // discarded before any filter sees them.
  const bool status = Proxy::ReadFromServer(total);
  if (localPageSent) {
    serverToClientBuffer->Clear();
  } else if (serverToClientBuffer->GetLength() > 0 && responsePhase == Header &&
             outstandingRequests.GetCount() == 0) {
    // Nothing was asked: none of it may reach the client.
    serverToClientBuffer->Clear();
    // If the client side is already closing, the bytes are dropped without a log entry or another
    // close.
    if (clientOutput->IsOpen() && !clientOutput->IsClosePending()) {
      Log(GetLogger(), kLogError, kTag, 632,
          "Received an HTTP response before finishing a request header, closing connections");
      clientOutput->Close();
      serverOutput->Close();
    }
  }
  return status;
}

// Tells whether the session still has work, but is no pure query: its last step may reconnect to
// the server.
bool HttpProxy::IsAlive() {
  const bool clientOpen = clientOutput != nullptr && clientOutput->IsOpen();
  const bool serverOpen = serverOutput != nullptr && serverOutput->IsOpen();
  // Drained means open and empty; a closed output is not drained, so the tests below keep the two
  // cases apart.
  const bool clientDrained = clientOpen && clientOutput->IsEmpty();
  const bool serverDrained = serverOpen && serverOutput->IsEmpty();
  // After a local page only the page is left to send.
  if (localPageSent) return clientOpen && !clientDrained;
  if (!clientOpen && !serverOpen) return false;
  // With the client gone, the session lasts only until the queued request bytes have left for the
  // server.
  if (!clientOpen && serverDrained) return false;
  if (clientDrained && !serverOpen) {
    const bool responseDue = serverToClientBuffer->GetLength() > 0 || responsePhase == Header;
    // Server closed and nothing queued for the client: the session goes on only if sent requests
    // are retained, the request side is not in PassThrough, and response bytes are buffered or a
    // response header is still expected.
    if (!(retainSentRequests && requestPhase != PassThrough && responseDue)) return false;
  }
  // The server closed with nothing left to deliver from it, while requests are unsent or
  // unanswered. Retained requests make a retry possible: the connection is reopened first, then
  // the output goes back to send them again.
  if (!serverOpen && serverToClientBuffer->GetLength() == 0 &&
      (clientToServerBuffer->GetLength() > 0 || outstandingRequests.GetCount() > 0)) {
    if (!retainSentRequests) return false;
    serverConnection->TryReconnect();
    serverOutput->Rewind();
  }
  return true;
}
