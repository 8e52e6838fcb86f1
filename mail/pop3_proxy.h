// Pop3Proxy and Pop3TunnelProxy: the POP3 session and its tunnel kind.
//
// Pop3Proxy knows the turns of POP3 and which filter sits on top of each
// write chain:
//   server-bound  request state 0: the command filter (Pop3LineFilter mode 0)
//                 2: pass-through (after a command that did not parse, or
//                    after STLS was accepted)
//   client-bound  reply state 0: the reply filter (Pop3LineFilter mode 1)
//                 1: a mail filter, for the message of a RETR or TOP
//                 2: pass-through (a reply that did not parse; the next
//                    complete command brings the reply filter back)
// Hooks: OnRequestEnd (a command line went on) queues the reply kind the
// command expects; OnResponseEnd switches between the reply filter and the
// mail filter; the malformed hooks move sides into pass-through; the fatal
// hooks close both outputs.
//
// Pop3TunnelProxy adds the tunnel stream to the mail server: the open packet
// at construction, a connecting state (the client is not read until the
// server's first bytes arrive), the "-ERR Failed to connect..." line for a
// server that never answered, pause and resume packets as the client's
// backlog crosses its window, the download filter for retrieved messages and
// the traffic counters.
//
// Ownership: the session owns its chains (Proxy) and both line filters, which
// it detaches from a chain before the chain is deleted. The control stream
// is the bottom of the server-bound chain and not owned separately.
#ifndef QF_MAIL_POP3_PROXY_H
#define QF_MAIL_POP3_PROXY_H

#include <cstdint>

#include "mail/mail_proxy_config.h"
#include "mail/mail_tunnel_proxy.h"
#include "tunnel/proxy.h"

class Connection;
class Pop3LineFilter;
class TunnelWriteStream;

class Pop3Proxy : public Proxy {
 public:
  Pop3Proxy();
  ~Pop3Proxy() override;

  bool IsAlive() override;
  bool IsStreamingRequestBody() override { return false; }
  bool IsAwaitingResponse() override { return false; }
  void OnRequestEnd() override;
  void OnRequestMalformed() override;
  void OnRequestFatal() override;
  void OnResponseEnd() override;
  void OnResponseMalformed() override;
  void OnResponseFatal() override;

  virtual void PushRequestFilter();
  virtual void PopRequestFilters();
  virtual void PopMailFilters();
  virtual void PushReplyFilter();
  virtual void PopReplyFilters();
  virtual void PushMailFilter();

  // Proxy::Init, then both line filters made and pushed.
  void Init(Connection* client, Connection* server, const MailProxyConfig* config);

  int GetRequestState() const { return requestState; }
  int GetReplyState() const { return replyState; }
  Pop3LineFilter* GetCommandFilter() const { return commandFilter; }
  Pop3LineFilter* GetReplyFilter() const { return replyFilter; }

 protected:
  // The server-bound side has just gone into pass-through.
  virtual void OnRequestPassThrough() {}
  // Both sides to pass-through for the rest of the session.
  void PassEverythingThrough();
  // Takes every filter off the reply side and passes it through from then on.
  void PassRepliesThrough();

  int32_t requestState;
  int32_t replyState;
  int32_t serverLayers;
  int32_t clientLayers;
  Pop3LineFilter* commandFilter;
  Pop3LineFilter* replyFilter;
};

// The tunnel side (connecting state, failure line, pause and resume,
// counters) is MailTunnelProxy's; this kind adds the download filter.
class Pop3TunnelProxy : public MailTunnelProxy<Pop3Proxy> {
 public:
  Pop3TunnelProxy(Connection* client, Connection* tunnel, ProxyConfig* config);
  ~Pop3TunnelProxy() override;

  void PushMailFilter() override;
  void PopMailFilters() override;
};

// The factory's maker for service 2.
struct ProxyRequest;
Proxy* MakePop3TunnelProxy(const ProxyRequest* request, Connection* client, Connection* tunnel);

#endif  // QF_MAIL_POP3_PROXY_H
