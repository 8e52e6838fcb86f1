/*
 * Switches the filters of an SMTP session, where the reply side decides when a message begins. A
 * 354 swaps the command filter for a mail filter on the server-bound chain, and the end of the
 * message swaps it back unless another 354 was counted meanwhile. Requests therefore depend on
 * replies being parsed: when the reply side goes into pass-through, the request side follows. The
 * reverse does not hold, so a request that fails to parse leaves the reply filter in place.
 */
#include "mail/smtp_proxy.h"

#include <new>

#include "core/connection.h"
#include "core/log.h"
#include "core/stream.h"
#include "mail/line_filters.h"
#include "mail/mail_message_filter.h"
#include "mail/mail_tunnel_side.h"
#include "mail/session_filters.h"
#include "mail/mail_upload_filter.h"
#include "tunnel/create_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_write_stream.h"

// ---- SmtpProxy ----

SmtpProxy::SmtpProxy()
    : requestState(0),
      replyState(0),
      serverLayers(0),
      clientLayers(0),
      commandFilter(NULL),
      replyFilter(NULL),
      pending354(0) {}

// Takes off whatever the current states say is still attached, so that both line filters are out
// of their chains before they are deleted. If Init never ran, the layer counts are 0 and the
// pointers NULL, and nothing happens.
SmtpProxy::~SmtpProxy() {
  if (requestState == 0) {
    PopRequestFilters();
  } else if (requestState == 1) {
    PopMailFilters();
  }
  if (replyState == 0) PopReplyFilters();
  delete commandFilter;
  delete replyFilter;
}

void SmtpProxy::Init(Connection* client, Connection* server, const MailProxyConfig* config) {
  Proxy::Init(client, server, config);
  commandFilter = new SmtpLineFilter(NULL, 0, config->compressCommands != 0);
  PushRequestFilter();
  replyFilter = new SmtpLineFilter(NULL, 1, config->compressReplies != 0);
  PushReplyFilter();
  requestState = 0;
  replyState = 0;
}

void SmtpProxy::PushRequestFilter() {
  commandFilter->InsertLayer(serverOutput);
  serverOutput = commandFilter;
  serverLayers++;
}

void SmtpProxy::PopRequestFilters() {
  PopSessionFilters(&serverOutput, &serverLayers, commandFilter);
}

void SmtpProxy::PushMailFilter() {
  const ReceivedInfo none = {0, NULL, NULL, NULL, NULL};
  MailMessageFilter* filter = new (std::nothrow) MailMessageFilter(serverOutput, &none);
  // Without memory the chain and serverLayers stay unchanged, yet the callers still enter state 1;
  // the pop at the message's end then has no layer to take off.
  if (filter == NULL) return;
  serverOutput = filter;
  serverLayers++;
}

void SmtpProxy::PopMailFilters() {
  // Written out instead of calling PopSessionFilters because each layer may need finishing first.
  // The dynamic_cast gives NULL for a plain MailMessageFilter, which is just removed. No filter is
  // kept, so the command filter must not be on the chain here.
  while (serverLayers > 0) {
    // A binary body still open gets its stream end and line end before
    // the filter leaves the chain (once detached it can no longer write).
    MailUploadFilter* upload = dynamic_cast<MailUploadFilter*>(serverOutput);
    if (upload != NULL) upload->FinishBinaryBody();
    PopSessionFilter(&serverOutput, NULL);
    serverLayers--;
  }
}

void SmtpProxy::PushReplyFilter() {
  replyFilter->InsertLayer(clientOutput);
  clientOutput = replyFilter;
  clientLayers++;
}

void SmtpProxy::PopReplyFilters() {
  PopSessionFilters(&clientOutput, &clientLayers, replyFilter);
}

bool SmtpProxy::IsAlive() { return !MailSessionFinished(clientOutput, serverOutput); }

void SmtpProxy::PassEverythingThrough() {
  // The reply side is popped only on the first call, but the request side is always handled, as it
  // may have taken a mail filter since.
  if (replyState != 2) {
    PopReplyFilters();
    replyState = 2;
  }
  PassRequestsThrough();
}

void SmtpProxy::OnResponseEnd() {
  if (replyState != 0) return;
  if (replyFilter->IsStartTls()) {
    // TLS follows on both sides: nothing may hold its records.
    PassEverythingThrough();
    return;
  }
  if (requestState == 0) {
    PopRequestFilters();
    PushMailFilter();
    requestState = 1;
  } else if (requestState == 2) {
    // In state 2 the command filter is already off the chain, so there is nothing to pop before
    // the push.
    PushMailFilter();
    requestState = 1;
  } else {
    Log(GetLogger(), kLogNotice, "p3p", 186,
        "A 354 SMTP response was received while an email was still being sent");
    // With two 354 replies in a row, the first enters state 1 and the second raises pending354 to
    // 1. The first message's end then pushes a fresh mail filter and lowers it to 0, staying in
    // state 1; the second message's end restores the command filter.
    pending354++;
  }
}

void SmtpProxy::OnRequestEnd() {
  if (requestState == 0) {
    // The command filter ends a unit only at STARTTLS: its reply decides.
    if (commandFilter->IsStartTls()) replyFilter->ExpectStartTls(true);
    return;
  }
  if (requestState != 1) return;
  // Even when another message follows, the old filter is removed and a new one pushed, so no
  // parsing state carries over between messages.
  PopMailFilters();
  if (pending354 > 0) {
    PushMailFilter();
    pending354--;
    return;
  }
  PushRequestFilter();
  requestState = 0;
}

void SmtpProxy::OnRequestMalformed() { PassRequestsThrough(); }

void SmtpProxy::PassRequestsThrough() {
  if (requestState == 0) {
    PopRequestFilters();
  } else if (requestState == 1) {
    PopMailFilters();
  }
  // OnRequestPassThrough is called on each entry into state 2, not on repeated calls while already
  // there. A later 354 can leave the state, so it may run more than once per session.
  if (requestState != 2) {
    requestState = 2;
    OnRequestPassThrough();
  }
}

void SmtpProxy::OnRequestFatal() {
  if (clientOutput != NULL) clientOutput->Close();
  if (serverOutput != NULL) serverOutput->Close();
}

void SmtpProxy::OnResponseMalformed() {
  // Both sides are released, because OnResponseEnd ignores replies in state 2 and no 354 could
  // move the request side to a mail filter any more.
  if (replyState == 2) return;
  PassEverythingThrough();
}

void SmtpProxy::OnResponseFatal() { OnRequestFatal(); }

// ---- SmtpTunnelProxy ----

SmtpTunnelProxy::SmtpTunnelProxy(Connection* client, Connection* tunnel, ProxyConfig* config)
    : MailTunnelProxy<SmtpProxy>(tunnel, config, kTunnelServiceSmtp,
                                 "554 Failed to connect to SMTP server at %s:%hu\r\n") {
  Init(client, tunnel, static_cast<MailProxyConfig*>(config));
}

SmtpTunnelProxy::~SmtpTunnelProxy() {}

void SmtpTunnelProxy::PushMailFilter() {
  const ReceivedInfo none = {0, NULL, NULL, NULL, NULL};
  MailUploadFilter* filter = new (std::nothrow) MailUploadFilter(serverOutput, &none);
  if (filter == NULL) return;
  serverOutput = filter;
  serverLayers++;
}

void SmtpTunnelProxy::PopMailFilters() { SmtpProxy::PopMailFilters(); }

Proxy* MakeSmtpTunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel) {
  MailProxyConfig config;
  MakeMailTunnelConfig(request, &config);
  return new (std::nothrow) SmtpTunnelProxy(client, tunnel, &config);
}
