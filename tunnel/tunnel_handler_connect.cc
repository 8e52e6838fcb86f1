// Making the tunnel (address by address, with the 5-second connect wait),
// the login packet, and routing of tunnel input: control packets to their
// handlers, stream data to the session that owns it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "core/circular_write_buffer.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/stream.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_handler.h"
#include "tunnel/tunnel_packet.h"
#include "tunnel/tunnel_read_stream.h"
#include "tunnel/tunnel_write_stream.h"

namespace {

enum { kMaxTunnelAddresses = 64, kControlReadSize = 32768, kConnectWaitSeconds = 5 };

// Bytes the tunnel may hold unsent in the kernel. Every session's packets
// share the tunnel in the order they were queued; without a limit a bulk
// upload fills the socket's send buffer (megabytes once it has grown) and
// every other request waits behind all of it.
const int kTunnelUnsentLimit = 65536;
// Receive size of the tunnel's read-ahead: a request's answer (headers and a
// small page) fits in one receive; larger payload reads bypass it.
const int kTunnelReadAhead = 16384;

// Waits for a non-blocking connect to finish; true when it succeeded.
bool WaitForConnect(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  fd_set writeSet;
  fd_set errorSet;
  FD_ZERO(&writeSet);
  FD_ZERO(&errorSet);
  FD_SET(fd, &writeSet);
  FD_SET(fd, &errorSet);
  timeval timeout;
  timeout.tv_sec = kConnectWaitSeconds;
  timeout.tv_usec = 0;
  if (select(fd + 1, NULL, &writeSet, &errorSet, &timeout) <= 0) return false;
  if (!FD_ISSET(fd, &writeSet)) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace

TunnelState TunnelHandler::ConnectTunnel() {
  // Every connect starts from nothing.
  if (gResetProxyCodecsHook != NULL) gResetProxyCodecsHook();
  TunnelReadStream::Reset();
  TunnelWriteStream::ClearSharedBuffer();
  CloseAllSessions();
  tunnelSocket.Close();
  delete masterReader;
  delete masterWriter;
  delete tunnel;
  masterReader = NULL;
  masterWriter = NULL;
  tunnel = NULL;
  loginWaitStart = 0;
  controlBuffer.Clear();

  uint32_t preferred = 0;
  if (config->preferredAddress != NULL && config->preferredAddress[0] != '\0') {
    preferred = inet_addr(config->preferredAddress);
    if (preferred == INADDR_NONE) preferred = 0;
  }

  uint32_t addresses[kMaxTunnelAddresses];
  int n = 0;
  if (config->remoteHost == NULL || config->remoteHost[0] == '\0') {
    Log(GetLogger(), kLogError, "CTunHnd", 441, "Hostname of remote server was not specified");
  } else {
    n = resolver(config->remoteHost, addresses, kMaxTunnelAddresses);
    if (n < 0) n = 0;
  }
  uint32_t k = 0;
  if (preferred != 0) {
    for (int i = 0; i < n; i++) {
      if (addresses[i] == preferred) k++;
    }
  }
  uint64_t attempts = 0;
  if (n > 0) attempts = k + (config->connectAttempts != 0 ? config->connectAttempts : n);

  bool connected = false;
  bool chosen = k > 0;
  uint32_t address = preferred;
  for (uint64_t i = 0; !connected && i < attempts; i++) {
    if (!chosen) {
      address = addresses[i % n];
      // The preferred address has had its own attempt.
      if (preferred != 0 && address == preferred) continue;
      chosen = true;
    }
    OnEvent(2, static_cast<int>(address), 0);
    tunnelSocket.Close();
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(config->remotePort);
    to.sin_addr.s_addr = address;
    if (tunnelSocket.Connect(&to, true, 1, -1)) connected = WaitForConnect(tunnelSocket.GetDescriptor());
    if (!connected) chosen = false;
  }

  if (!connected) {
    tunnelSocket.Close();
    OnEvent(13);
    Log(GetLogger(), kLogError, "CTunHnd", 573, "Failed to establish tunnel connection");
    return TunnelFailed;
  }

  tunnelSocket.LimitUnsentBytes(kTunnelUnsentLimit);
  // Tunnel packets are small and answer each other: without this each one
  // waits for the peer's delayed acknowledgement. The bytes are unchanged.
  tunnelSocket.SetLowDelay();
  tunnel = new Connection(&tunnelSocket, false);
  // Packet headers and small payloads are read out of one receive.
  tunnel->EnableReadAhead(kTunnelReadAhead);
  const TunnelStreamConfig master = {kMasterStreamId, true};
  masterReader = new TunnelReadStream(new ConnectionReadStream(tunnel), &master);
  ConnectionWriteStreamOptions options = {gTunnelWriteBuffer, 0, false};
  masterWriter = new TunnelWriteStream(new ConnectionWriteStream(tunnel, &options), &master);
  TunnelLoginPacket login(redirectCount, config->sessionCookie, config->userName,
                          config->password);
  masterWriter->SendPacket(&login);
  OnEvent(1, static_cast<int>(address), 0);
  return TunnelLoginSent;
}

TunnelState TunnelHandler::OnTunnelReadable() {
  OnEvent(4);
  switch (TunnelReadStream::GetState()) {
    case kTunnelReadHeader:
    case kTunnelReadControl:
    case kTunnelReadCodedId:
      return ProcessControlPackets();
    case kTunnelReadData:
    case kTunnelReadCodedData:
      DeliverStreamData();
      return state;
    default:
      return state;
  }
}

void TunnelHandler::DeliverStreamData() {
  Proxy* session = sessions.Find(TunnelReadStream::GetPacketId());
  if (session != NULL) {
    session->PumpServerToClient();
    return;
  }
  // Data of a stream without a session: the master takes any stream's data.
  int count = 0;
  if (masterReader != NULL) masterReader->Read(&controlBuffer, kControlReadSize, &count);
  controlBuffer.Clear();
}

TunnelState TunnelHandler::ProcessControlPackets() {
  int count = 0;
  masterReader->Read(&controlBuffer, kControlReadSize, &count);
  if (GetTrafficStats() != NULL) GetTrafficStats()->AddTunnelBytesReceived(count);

  bool ok = true;
  bool more = true;
  TunnelState next = state;
  while (more && ok && controlBuffer.GetLength() >= kTunnelHeaderSize) {
    char* data = NULL;
    int length = 0;
    controlBuffer.GetReadPtr(&data, &length);
    const unsigned char* header = reinterpret_cast<const unsigned char*>(data);
    if (!IsValidTunnelHeader(header)) {
      ok = false;
      break;
    }
    const int type = header[1];
    const int payload = ReadTunnelU16(header + 2);
    if (type != kTunnelData && type != kTunnelCodedData) {
      if (length < payload + kTunnelHeaderSize) break;  // wait for the rest
      // A control packet too short for its handler is a protocol error:
      // nothing is read past the packet.
      if (payload < GetTunnelMinimumPayload(type)) {
        ok = false;
        break;
      }
    } else if (type == kTunnelCodedData && length < kTunnelHeaderSize + kTunnelCodedIdSize) {
      break;
    }
    int consume = payload + kTunnelHeaderSize;
    switch (type) {
      case kTunnelKeepalive:
      case kTunnelReserved:
        break;
      case kTunnelCloseStream:
        ok = OnStreamClosed();
        break;
      case kTunnelData:
        consume = kTunnelHeaderSize;
        // An empty data packet is complete at its header: step over it.
        if (payload > 0) more = false;
        break;
      case kTunnelCodedData:
        consume = kTunnelHeaderSize + kTunnelCodedIdSize;
        more = false;
        break;
      case kTunnelLoginReply:
        ok = OnLoginReply();
        next = ok ? TunnelEstablished : TunnelFailed;
        break;
      case kTunnelRedirect:
        ok = OnRedirect();
        next = TunnelRedirected;
        break;
      case kTunnelResume:
        OnStreamResume();
        break;
      case kTunnelPause:
        OnStreamPause();
        break;
      case kTunnelServerClose:
        ok = OnServerClose();
        next = TunnelFailed;
        break;
      default:  // 2, 3 and 7 are sent only by the client
        ok = false;
        break;
    }
    if (!ok) break;
    controlBuffer.Consume(consume);
  }
  if (!ok && MasterWriterOpen()) {
    controlBuffer.Clear();
    masterWriter->Close();
  }
  return next;
}

static uint32_t FrontStreamId(Buffer* buffer) {
  char* data = NULL;
  int n = 0;
  buffer->GetReadPtr(&data, &n);
  return ReadTunnelU32(reinterpret_cast<const unsigned char*>(data) + 4);
}

static const unsigned char* FrontPayload(Buffer* buffer, int* payloadLength) {
  char* data = NULL;
  int n = 0;
  buffer->GetReadPtr(&data, &n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  *payloadLength = ReadTunnelU16(p + 2);
  return p + kTunnelHeaderSize;
}

bool TunnelHandler::OnStreamClosed() {
  Proxy* session = sessions.Find(FrontStreamId(&controlBuffer));
  if (session == NULL) return true;
  if (session->GetServerOutput() != NULL) session->GetServerOutput()->Close();
  bool status = true;
  if (session->GetServerInput() != NULL) {
    int count = 0;
    status = session->GetServerInput()->Read(session->GetServerToClientBuffer(), -1, &count);
  }
  session->WriteToClient(status);
  return true;
}

bool TunnelHandler::OnLoginReply() {
  int length = 0;
  const unsigned char* payload = FrontPayload(&controlBuffer, &length);
  // The text of this reply only: a server that keeps answering must not grow
  // the buffer without bound.
  serverText.Clear();
  if (length > kTunnelLoginReplyFixedSize) {
    serverText.Append(reinterpret_cast<const char*>(payload) + kTunnelLoginReplyFixedSize,
                      length - kTunnelLoginReplyFixedSize);
    serverText.Append("", 1);
    OnEvent(27);
  }
  redirectCount = 0;
  const uint32_t status = ReadTunnelU32(payload);
  switch (status) {
    case 0:
      break;
    case 1:
      Log(GetLogger(), kLogNotice, "CTunHnd", 1052, "Server indicates a minor version mismatch");
      OnEvent(16);
      break;
    case 2:
      Log(GetLogger(), kLogError, "CTunHnd", 1071, "Server indicates a major version mismatch");
      OnEvent(17);
      return false;
    case 3:
      Log(GetLogger(), kLogError, "CTunHnd", 1077, "Server indicates denial due to IP address ACL");
      OnEvent(18);
      return false;
    case 4:
      Log(GetLogger(), kLogError, "CTunHnd", 1088, "Server indicates invalid authentication");
      OnEvent(14);
      return false;
    case 5:
      Log(GetLogger(), kLogError, "CTunHnd", 1082,
          "Server indicates that the user exceeded the concurrent session limit");
      OnEvent(24);
      return false;
    case 6:
      OnEvent(20);
      return false;
    default:
      Log(GetLogger(), kLogError, "CTunHnd", 1099, "Server returned an unrecognized error");
      OnEvent(19);
      return false;
  }
  if (config->sessionCookie != NULL) memcpy(config->sessionCookie, payload + 12, 16);
  OnEvent(0);
  return true;
}

bool TunnelHandler::OnRedirect() {
  redirectCount++;
  if (MasterWriterOpen()) masterWriter->Close();
  int length = 0;
  const unsigned char* payload = FrontPayload(&controlBuffer, &length);
  in_addr address;
  memcpy(&address.s_addr, payload, 4);
  if (config->preferredAddress != NULL) {
    const char* text = inet_ntoa(address);
    strncpy(config->preferredAddress, text, 15);
    config->preferredAddress[15] = '\0';
  }
  return true;
}

bool TunnelHandler::OnStreamResume() {
  Proxy* session = sessions.Find(FrontStreamId(&controlBuffer));
  if (session != NULL) session->SetClientReadEnabled(true);
  return true;
}

bool TunnelHandler::OnStreamPause() {
  Proxy* session = sessions.Find(FrontStreamId(&controlBuffer));
  if (session != NULL) session->SetClientReadEnabled(false);
  return true;
}

bool TunnelHandler::OnServerClose() {
  int length = 0;
  const unsigned char* payload = FrontPayload(&controlBuffer, &length);
  if (ReadTunnelU32(payload) == 0) OnEvent(21);
  return false;
}
