/*
 * Supplies the plain functions behind a mail tunnel session: they fill its configuration, stack
 * its tunnel streams, and decide on flow control and on when the session is over.
 * MakeMailTunnelConfig must run before MakeMailTunnelStreams, which reads the stream id and
 * address from the configuration and stores the new streams back into it. The writer it returns is
 * the one SendFlowPacket later uses for pause and resume.
 */
#include "mail/mail_tunnel_side.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/stream.h"
#include "mail/mail_proxy_config.h"
#include "tunnel/create_proxy.h"
#include "tunnel/proxy.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

void MakeMailTunnelConfig(const ProxyRequest* request, MailProxyConfig* config) {
  // Clearing comes first, since it would wipe whatever CreateProxyBaseConfig sets.
  memset(static_cast<void*>(config), 0, sizeof *config);
  CreateProxyBaseConfig(config);
  config->compressCommands = 1;
  config->compressReplies = 0;
  config->streamId = request->streamId;
  config->mailAddress = request->mailAddress;
  config->mailPort = request->mailPort;
}

TunnelWriteStream* MakeMailTunnelStreams(Connection* tunnel, MailProxyConfig* config,
                                         uint8_t service) {
  const TunnelStreamConfig streamConfig = {config->streamId, false};
  config->serverInput = new TunnelReadStream(new ConnectionReadStream(tunnel), &streamConfig);
  const ConnectionWriteStreamOptions options = {gTunnelWriteBuffer, 0, false};
  TunnelWriteStream* writer =
      new TunnelWriteStream(new ConnectionWriteStream(tunnel, &options), &streamConfig);
  config->serverOutput = writer;
  TunnelConnectPacket open(config->streamId, config->mailAddress, config->mailPort, service,
                           kTunnelProtocolTcp);
  // The open packet goes out before the writer is returned, so it precedes any mail data on this
  // stream.
  writer->SendPacket(&open);
  return writer;
}

// Two thresholds keep the flag from flipping around one value. With a window of 1000, reading
// stops at 1000 pending bytes and resumes at 499 or fewer.
bool NextServerReadEnabled(bool enabled, int pending, int window) {
  if (enabled) return pending < window;
  return pending < (window >> 1);
}

void SendFlowPacket(TunnelWriteStream* control, uint32_t streamId, bool resume) {
  if (control == NULL) return;
  TunnelPacket packet(resume ? kTunnelResume : kTunnelPause, streamId, 0);
  control->SendPacket(&packet);
}

bool MailSessionFinished(WriteStream* clientOutput, WriteStream* serverOutput) {
  const bool clientOpen = clientOutput != NULL && clientOutput->IsOpen();
  const bool serverOpen = serverOutput != NULL && serverOutput->IsOpen();
  if (!clientOpen && !serverOpen) return true;
  // The test above has ruled out both sides being closed, so here serverOutput is open and not
  // null; the next line relies on the same for clientOutput.
  if (!clientOpen && serverOutput->IsEmpty()) return true;
  if (!serverOpen && clientOutput->IsEmpty()) return true;
  return false;
}

void WriteMailFailureLine(WriteStream* out, const char* format, uint32_t address,
                          uint16_t port) {
  char line[128];
  in_addr a;
  a.s_addr = address;
  int n = snprintf(line, sizeof line, format, inet_ntoa(a), port);
  if (n < 0) return;
  // snprintf returns the length the full text would have had. For 150 it stored 127 characters and
  // a terminator, so n becomes 127 and the terminator is not sent.
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  int written = 0;
  out->Write(line, n, true, &written);
}

void DrainMailReplies(Proxy* session) {
  // Each round either writes everything or moves the top filter aside.
  for (int round = 0; round < 4; round++) {
    // The output is fetched afresh each round because a write may have changed the top of the
    // chain. Four rounds bound the loop if the buffer never empties.
    WriteStream* out = session->GetClientOutput();
    if (out == NULL || !out->IsOpen()) return;
    if (session->GetServerToClientBuffer()->GetLength() == 0) return;
    session->WriteToClient(0);
  }
}
