// MailTunnelProxy: what Pop3TunnelProxy and SmtpTunnelProxy add alike to
// their session (Session is Pop3Proxy or SmtpProxy).
//
//   construction      stream id and mail server address from the
//                     MailProxyConfig, the tunnel streams made and the open
//                     packet sent for the service; the derived class then
//                     calls Session::Init with the tunnel connection
//   state             0 connecting (the client is not read until the
//                     server's first bytes arrive), 1 connected, 2 the
//                     failure line has been written
//   IsAlive           drains the client-bound side once the far end closed;
//                     a session that ends while connecting writes the
//                     failure line (failureFormat) and lives on until it is
//                     sent
//   pumps and flushes the session's own, counted in the traffic counters
//   CanReadFromServer pause and resume packets as the client's backlog
//                     crosses its window
//   request hooks     malformed and fatal take effect only when connected;
//                     pass-through sends data packets of type 3 from then on
//
// Ownership: as Session; control is the bottom of the server-bound chain and
// not owned separately.
#ifndef QF_MAIL_MAIL_TUNNEL_PROXY_H
#define QF_MAIL_MAIL_TUNNEL_PROXY_H

#include <cstdint>

class Connection;
class TunnelWriteStream;
struct ProxyConfig;

template <class Session>
class MailTunnelProxy : public Session {
 public:
  // service: 2 POP3, 3 SMTP. failureFormat: one %s for the dotted address,
  // one %hu for the port; a static string.
  MailTunnelProxy(Connection* tunnel, ProxyConfig* config, uint8_t service,
                  const char* failureFormat);
  ~MailTunnelProxy() override;

  int PumpClientToServer() override;
  int FlushToClient() override;
  int PumpServerToClient() override;
  int FlushToServer() override;
  bool IsAlive() override;
  bool CanReadFromClient() override;
  bool CanReadFromServer() override;
  void SetServerReadEnabled(bool enabled) override;
  void OnRequestMalformed() override;
  void OnRequestFatal() override;
  bool ReadFromServer(int* total) override;

  // 0 connecting, 1 connected, 2 failure line written.
  int GetState() const { return state; }

 protected:
  void OnRequestPassThrough() override;

 private:
  int32_t state;
  uint32_t streamId;
  uint32_t mailAddress;
  uint16_t mailPort;
  TunnelWriteStream* control;
  const char* failureFormat;
};

#endif  // QF_MAIL_MAIL_TUNNEL_PROXY_H
