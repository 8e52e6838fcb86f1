// The tunnel side shared by Pop3TunnelProxy and SmtpTunnelProxy: building
// the session's tunnel reader and writer, the open-by-address packet, the
// pause and resume packets, the read-enable hysteresis and the failure line
// for a mail server that never answered.
//
// Ownership: MakeMailTunnelStreams stores new streams in the configuration's
// server pointers; the session's chains own them from then on.
#ifndef QF_MAIL_MAIL_TUNNEL_SIDE_H
#define QF_MAIL_MAIL_TUNNEL_SIDE_H

#include <cstdint>

class Connection;
class Proxy;
class TunnelWriteStream;
class WriteStream;
struct MailProxyConfig;
struct ProxyRequest;

// The configuration of a mail tunnel session for request: the base session
// configuration, commands coded and replies plain, the stream id and the
// mail server's address and port.
void MakeMailTunnelConfig(const ProxyRequest* request, MailProxyConfig* config);

// Reader and writer of config->streamId over the tunnel connection, stored
// in config->serverInput / serverOutput; returns the writer. Then sends the
// open-by-address packet for service (2 POP3, 3 SMTP) to the mail server.
TunnelWriteStream* MakeMailTunnelStreams(Connection* tunnel, MailProxyConfig* config,
                                         uint8_t service);

// The server read flag after a look at the client's backlog: an enabled
// flag stays so below the window; a disabled one comes back below half of it.
bool NextServerReadEnabled(bool enabled, int pending, int window);

// A pause (resume false) or resume packet for the stream.
void SendFlowPacket(TunnelWriteStream* control, uint32_t streamId, bool resume);

// The base liveness rule of both mail sessions: finished when both outputs
// are closed, or one is closed and the other open and empty.
bool MailSessionFinished(WriteStream* clientOutput, WriteStream* serverOutput);

// Writes format (one %s for the dotted address, one %hu for the port) with
// the last flag to out; at most 128 bytes.
void WriteMailFailureLine(WriteStream* out, const char* format, uint32_t address,
                          uint16_t port);

// The far end has closed the stream: what the client-bound buffer still
// holds goes to the client (final writes; a filter that holds back an
// unfinished line or message reports it malformed and the session then
// passes the rest through).
void DrainMailReplies(Proxy* session);

#endif  // QF_MAIL_MAIL_TUNNEL_SIDE_H
