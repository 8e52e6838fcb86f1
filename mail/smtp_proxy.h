// SmtpProxy and SmtpTunnelProxy: the SMTP session and its tunnel kind.
//
// SmtpProxy knows the turns of SMTP and which filter sits on top of each
// write chain:
//   server-bound  request state 0: the command filter (SmtpLineFilter mode 0)
//                 1: a mail filter, for the message after a final 354 reply
//                 2: pass-through (a command or message that did not parse;
//                    the next final 354 puts a mail filter back)
//   client-bound  reply state 0: the reply filter (SmtpLineFilter mode 1)
//                 2: pass-through (a reply that did not parse, or after
//                    STARTTLS was accepted: then both sides for good)
// Hooks: OnResponseEnd (a final 354 passed) switches the server-bound side
// to a mail filter, or counts a 354 that came while a message was still
// being sent; OnRequestEnd (the message ended) switches back, or on to the
// next message; the malformed hooks move sides into pass-through; the fatal
// hooks close both outputs.
//
// SmtpTunnelProxy adds the tunnel stream to the mail server: the open packet
// at construction, a connecting state (the client is not read until the
// server's first bytes arrive), the "554 Failed to connect..." line for a
// server that never answered, pause and resume packets as the client's
// backlog crosses its window, the upload filter for submitted messages and
// the traffic counters.
//
// Ownership: the session owns its chains (Proxy) and both line filters, which
// it detaches from a chain before the chain is deleted. The control stream
// is the bottom of the server-bound chain and not owned separately.
#ifndef QF_MAIL_SMTP_PROXY_H
#define QF_MAIL_SMTP_PROXY_H

#include <cstdint>

#include "mail/mail_proxy_config.h"
#include "mail/mail_tunnel_proxy.h"
#include "tunnel/proxy.h"

class Connection;
class SmtpLineFilter;
class TunnelWriteStream;

class SmtpProxy : public Proxy {
 public:
  SmtpProxy();
  ~SmtpProxy() override;

  bool IsAlive() override;
  bool IsStreamingRequestBody() override { return false; }
  bool IsAwaitingResponse() override { return false; }
  void OnRequestEnd() override;
  void OnRequestMalformed() override;
  void OnRequestFatal() override;
  void OnResponseEnd() override;
  void OnResponseMalformed() override;
  void OnResponseFatal() override;

  // Proxy::Init, then both line filters made and pushed.
  virtual void Init(Connection* client, Connection* server, const MailProxyConfig* config);
  virtual void PushRequestFilter();
  virtual void PopRequestFilters();
  virtual void PushMailFilter();
  virtual void PopMailFilters();
  virtual void PushReplyFilter();
  virtual void PopReplyFilters();

  int GetRequestState() const { return requestState; }
  int GetReplyState() const { return replyState; }
  SmtpLineFilter* GetCommandFilter() const { return commandFilter; }
  SmtpLineFilter* GetReplyFilter() const { return replyFilter; }
  int GetPending354() const { return pending354; }

 protected:
  // The server-bound side has just gone into pass-through.
  virtual void OnRequestPassThrough() {}
  // Both sides to pass-through for the rest of the session.
  void PassEverythingThrough();
  // Takes every filter off the request side and passes it through from then on.
  void PassRequestsThrough();

  int32_t requestState;
  int32_t replyState;
  int32_t serverLayers;
  int32_t clientLayers;
  SmtpLineFilter* commandFilter;
  SmtpLineFilter* replyFilter;
  int32_t pending354;
};

// The tunnel side (connecting state, failure line, pause and resume,
// counters) is MailTunnelProxy's; this kind adds the upload filter.
class SmtpTunnelProxy : public MailTunnelProxy<SmtpProxy> {
 public:
  SmtpTunnelProxy(Connection* client, Connection* tunnel, ProxyConfig* config);
  ~SmtpTunnelProxy() override;

  void PushMailFilter() override;
  void PopMailFilters() override;
};

// The factory's maker for service 3.
struct ProxyRequest;
Proxy* MakeSmtpTunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel);

#endif  // QF_MAIL_SMTP_PROXY_H
