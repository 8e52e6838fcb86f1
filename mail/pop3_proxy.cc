/*
 * Drives a POP3 session by swapping the filter on top of each write chain as commands and replies
 * complete. Commands and replies advance separately, and the reply filter's queue of expected
 * kinds ties them together. Each push raises a layer count that the matching pop runs down to
 * zero, so a filter added without counting it would stay on the chain. Init has to run before the
 * hooks, because it makes the line filters they use.
 */
#include "mail/pop3_proxy.h"

#include <new>

#include "core/connection.h"
#include "core/stream.h"
#include "mail/line_filters.h"
#include "mail/mail_download_filter.h"
#include "mail/mail_message_filter.h"
#include "mail/mail_tunnel_side.h"
#include "mail/session_filters.h"
#include "tunnel/create_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_write_stream.h"

// ---- Pop3Proxy ----

Pop3Proxy::Pop3Proxy()
    : requestState(0),
      replyState(0),
      serverLayers(0),
      clientLayers(0),
      commandFilter(NULL),
      replyFilter(NULL) {}

// A side in state 2 has already lost its filters and is skipped. The pops come before the deletes
// because a line filter belongs to the session, not to the chain it is linked into. The virtual
// calls made here reach Pop3Proxy's own versions, since any derived part is already gone.
Pop3Proxy::~Pop3Proxy() {
  if (requestState == 0) PopRequestFilters();
  if (replyState == 0) {
    PopReplyFilters();
  } else if (replyState == 1) {
    PopMailFilters();
  }
  delete commandFilter;
  delete replyFilter;
}

void Pop3Proxy::Init(Connection* client, Connection* server, const MailProxyConfig* config) {
  Proxy::Init(client, server, config);
  commandFilter = new Pop3LineFilter(NULL, 0, config->compressCommands != 0);
  PushRequestFilter();
  replyFilter = new Pop3LineFilter(NULL, 1, config->compressReplies != 0);
  PushReplyFilter();
  requestState = 0;
  replyState = 0;
}

void Pop3Proxy::PushRequestFilter() {
  // The old top must be handed to the filter before serverOutput is overwritten, or the rest of
  // the chain would be lost.
  commandFilter->InsertLayer(serverOutput);
  serverOutput = commandFilter;
  serverLayers++;
}

void Pop3Proxy::PopRequestFilters() {
  PopSessionFilters(&serverOutput, &serverLayers, commandFilter);
}

void Pop3Proxy::PushReplyFilter() {
  replyFilter->InsertLayer(clientOutput);
  clientOutput = replyFilter;
  clientLayers++;
}

void Pop3Proxy::PopReplyFilters() {
  PopSessionFilters(&clientOutput, &clientLayers, replyFilter);
}

void Pop3Proxy::PushMailFilter() {
  const ReceivedInfo none = {0, NULL, NULL, NULL, NULL};
  MailMessageFilter* filter = new (std::nothrow) MailMessageFilter(clientOutput, &none);
  // A failed allocation leaves chain and count as they were, so the later PopMailFilters finds no
  // layer to remove.
  if (filter == NULL) return;
  clientOutput = filter;
  clientLayers++;
}

void Pop3Proxy::PopMailFilters() {
  PopSessionFilters(&clientOutput, &clientLayers, NULL);
}

bool Pop3Proxy::IsAlive() { return !MailSessionFinished(clientOutput, serverOutput); }

void Pop3Proxy::OnRequestEnd() {
  if (requestState == 2) return;
  // Queued even while a mail filter is on the chain: replyFilter exists for the whole session,
  // attached or not, so a command sent during a download still records its reply kind.
  replyFilter->PushExpectedReply(commandFilter->GetReplyKind());
  if (replyState == 2) {
    PushReplyFilter();
    replyState = 0;
  }
}

void Pop3Proxy::PassEverythingThrough() {
  // The test makes OnRequestPassThrough run once per session, however often this is called.
  if (requestState != 2) {
    PopRequestFilters();
    requestState = 2;
    OnRequestPassThrough();
  }
  PassRepliesThrough();
}

void Pop3Proxy::OnRequestMalformed() {
  PassEverythingThrough();
}

void Pop3Proxy::OnRequestFatal() {
  if (clientOutput != NULL) clientOutput->Close();
  if (serverOutput != NULL) serverOutput->Close();
}

void Pop3Proxy::OnResponseEnd() {
  if (replyState == 0) {
    if (replyFilter->GetAnsweredKind() == Pop3LineFilter::kStartTls) {
      // TLS follows on both sides: nothing may hold its records.
      PassEverythingThrough();
      return;
    }
    // The reply filter has to leave before the mail filter goes on, because PopMailFilters keeps
    // nothing and would delete it along with the mail filter.
    PopReplyFilters();
    PushMailFilter();
    replyState = 1;
  } else if (replyState == 1) {
    PopMailFilters();
    PushReplyFilter();
    replyState = 0;
  }
}

void Pop3Proxy::OnResponseMalformed() { PassRepliesThrough(); }

void Pop3Proxy::PassRepliesThrough() {
  if (replyState == 0) {
    PopReplyFilters();
  } else if (replyState == 1) {
    PopMailFilters();
  }
  replyState = 2;
}

void Pop3Proxy::OnResponseFatal() { OnRequestFatal(); }

// ---- Pop3TunnelProxy ----

Pop3TunnelProxy::Pop3TunnelProxy(Connection* client, Connection* tunnel, ProxyConfig* config)
    : MailTunnelProxy<Pop3Proxy>(tunnel, config, kTunnelServicePop3,
                                 "-ERR Failed to connect to POP3 server at %s:%hu\r\n") {
  // The cast is valid only if config points to a MailProxyConfig, as it does in
  // MakePop3TunnelProxy.
  Init(client, tunnel, static_cast<MailProxyConfig*>(config));
}

Pop3TunnelProxy::~Pop3TunnelProxy() {}

void Pop3TunnelProxy::PushMailFilter() {
  const ReceivedInfo none = {0, NULL, NULL, NULL, NULL};
  MailDownloadFilter* filter = new (std::nothrow) MailDownloadFilter(clientOutput, &none);
  if (filter == NULL) return;
  filter->SetClientWindow(serverToClientWindow);
  clientOutput = filter;
  clientLayers++;
}

void Pop3TunnelProxy::PopMailFilters() { Pop3Proxy::PopMailFilters(); }

Proxy* MakePop3TunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel) {
  MailProxyConfig config;
  MakeMailTunnelConfig(request, &config);
  return new (std::nothrow) Pop3TunnelProxy(client, tunnel, &config);
}
