/*
 * Runs a mail session whose server side is a stream inside a tunnel. Construction opens that
 * stream, and the first bytes read back through ReadFromServer turn connecting into connected.
 * Until then PumpClientToServer and CanReadFromClient hold the client off, and IsAlive can still
 * replace a silent end with a failure line. The same state and the control writer are shared by
 * flow control, the request hooks and the switch to plain packets.
 */
#include "mail/mail_tunnel_proxy.h"

#include "core/stream.h"
#include "mail/mail_proxy_config.h"
#include "mail/mail_tunnel_side.h"
#include "mail/pop3_proxy.h"
#include "mail/smtp_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_write_stream.h"

template <class Session>
MailTunnelProxy<Session>::MailTunnelProxy(Connection* tunnel, ProxyConfig* config,
                                          uint8_t service, const char* failureFormat)
    : state(0),
      streamId(0),
      mailAddress(0),
      mailPort(0),
      control(NULL),
      failureFormat(failureFormat) {
  // The cast is unchecked, so the caller must pass a config that really is a MailProxyConfig.
  MailProxyConfig* mail = static_cast<MailProxyConfig*>(config);
  streamId = mail->streamId;
  mailAddress = mail->mailAddress;
  mailPort = mail->mailPort;
  // This also sends the open packet, so building the object already starts the connection to the
  // mail server.
  control = MakeMailTunnelStreams(tunnel, mail, service);
}

template <class Session>
MailTunnelProxy<Session>::~MailTunnelProxy() {}

template <class Session>
void MailTunnelProxy<Session>::OnRequestPassThrough() {
  if (control != NULL) control->SetPacketType(kTunnelData, 3);
}

template <class Session>
int MailTunnelProxy<Session>::PumpClientToServer() {
  // Returning 0 before the base pump leaves early client bytes unread rather than dropped.
  if (state == 0) return 0;
  const int n = Proxy::PumpClientToServer();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddClientBytesRead(n);
  return n;
}

template <class Session>
int MailTunnelProxy<Session>::FlushToClient() {
  const int n = Proxy::FlushToClient();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddClientBytesWritten(n);
  return n;
}

template <class Session>
int MailTunnelProxy<Session>::PumpServerToClient() {
  const int n = Proxy::PumpServerToClient();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesReceived(n);
  return n;
}

template <class Session>
int MailTunnelProxy<Session>::FlushToServer() {
  const int n = Proxy::FlushToServer();
  if (n > 0 && GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesSent(n);
  return n;
}

template <class Session>
bool MailTunnelProxy<Session>::IsAlive() {
  // Draining comes before the liveness test, so replies still buffered are not mistaken for a
  // session with nothing left to do.
  if (this->serverOutput != NULL && !this->serverOutput->IsOpen()) DrainMailReplies(this);
  const bool finished = !Session::IsAlive();
  if (finished && state == 0 && this->clientOutput != NULL && this->clientOutput->IsOpen()) {
    WriteMailFailureLine(this->clientOutput, failureFormat, mailAddress, mailPort);
    // State 2 keeps this branch from running again, so the line is written once; returning true
    // gives the caller another turn to flush it.
    state = 2;
    return true;
  }
  return !finished;
}

template <class Session>
bool MailTunnelProxy<Session>::CanReadFromClient() {
  if (state == 0) return false;
  return Proxy::CanReadFromClient();
}

template <class Session>
bool MailTunnelProxy<Session>::CanReadFromServer() {
  if (state == 2) return false;
  if (this->clientOutput != NULL) {
    // Runs at each poll with the current backlog; the setter below turns that into a packet just
    // when the answer changes.
    SetServerReadEnabled(NextServerReadEnabled(this->serverReadEnabled != 0,
                                               this->clientOutput->GetPendingBytes(),
                                               this->serverToClientWindow));
  }
  return Proxy::CanReadFromServer();
}

template <class Session>
void MailTunnelProxy<Session>::SetServerReadEnabled(bool enabled) {
  // The comparison needs the old flag, so it stands before the base call. The far end is told to
  // stop or go on at the moment this side does.
  if (enabled != (this->serverReadEnabled != 0)) SendFlowPacket(control, streamId, enabled);
  Proxy::SetServerReadEnabled(enabled);
}

template <class Session>
void MailTunnelProxy<Session>::OnRequestMalformed() {
  if (state == 1) Session::OnRequestMalformed();
}

template <class Session>
void MailTunnelProxy<Session>::OnRequestFatal() {
  if (state == 1) Session::OnRequestFatal();
}

template <class Session>
bool MailTunnelProxy<Session>::ReadFromServer(int* total) {
  const bool status = Proxy::ReadFromServer(total);
  // State 2 is left alone, so bytes arriving after the failure line cannot make the session
  // connected.
  if (state == 0 && *total > 0) state = 1;
  return status;
}

// The member bodies live in this source file, so a further session type needs its own
// instantiation here to link.
template class MailTunnelProxy<Pop3Proxy>;
template class MailTunnelProxy<SmtpProxy>;
