/*
 * Moves bytes between a client and a server connection through one buffer per direction. A pump
 * reads the source's input chain into the buffer, then writes the buffer to the opposite output
 * chain in a loop and calls a virtual hook according to each write's status. The CanRead
 * predicates gate these writes as well as the client reads, so bytes for a backed-up side wait in
 * the buffer. An input that has ended turns the writes final, and those pass the gate. Init must
 * run before any pump, because the write loops use the buffers without a NULL check.
 */
#include "tunnel/proxy.h"

#include <cstddef>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/log.h"
#include "core/stream.h"

int32_t gClock = static_cast<int32_t>(time(0));

void SetClock(time_t now) { gClock = static_cast<int32_t>(now); }

// NULL pointers and cleared owns flags let a session be destroyed even if Init was never called.
Proxy::Proxy()
    : clientConnection(NULL),
      serverConnection(NULL),
      ownsClient(0),
      ownsServer(0),
      clientInput(NULL),
      clientOutput(NULL),
      serverInput(NULL),
      serverOutput(NULL),
      clientToServerBuffer(NULL),
      serverToClientBuffer(NULL),
      serverToClientWindow(0),
      clientToServerWindow(0),
      clientReadEnabled(0),
      serverReadEnabled(0),
      serverToClientCount(0),
      clientToServerCount(0),
      throttled(0),
      countPeriod(0),
      countStart(0) {}

// The default streams are built over the connections, so the chains must go while both connections
// still exist. Streams that came in through the config are deleted here too.
Proxy::~Proxy() {
  delete clientInput;
  delete clientOutput;
  delete serverInput;
  delete serverOutput;
  clientInput = NULL;
  clientOutput = NULL;
  serverInput = NULL;
  serverOutput = NULL;
  if (ownsClient) delete clientConnection;
  if (ownsServer) delete serverConnection;
  clientConnection = NULL;
  serverConnection = NULL;
  delete clientToServerBuffer;
  delete serverToClientBuffer;
  clientToServerBuffer = NULL;
  serverToClientBuffer = NULL;
}

void Proxy::Init(Connection* client, Connection* server, const ProxyConfig* config) {
  clientConnection = client;
  serverConnection = server;
  ownsClient = config->ownsClient;
  ownsServer = config->ownsServer;
  serverToClientWindow = config->serverToClientWindow;
  clientToServerWindow = config->clientToServerWindow;
  clientReadEnabled = 1;
  serverReadEnabled = 1;
  // A buffer that is already set is kept, and the destructor deletes it like one made here.
  if (clientToServerBuffer == NULL) {
    clientToServerBuffer = new Buffer(2 * config->serverToClientWindow);
  }
  if (serverToClientBuffer == NULL) {
    serverToClientBuffer = new Buffer(2 * config->clientToServerWindow);
  }
  // Ownership of the config's streams passes to the session. The assignment does not delete a
  // chain held before, so Init expects a session that has none yet.
  clientInput = config->clientInput;
  clientOutput = config->clientOutput;
  serverInput = config->serverInput;
  serverOutput = config->serverOutput;
  if (clientInput == NULL) clientInput = new ConnectionReadStream(client);
  if (serverInput == NULL) serverInput = new ConnectionReadStream(server);
  if (clientOutput == NULL) {
    ConnectionWriteStreamOptions options = {NULL, 2 * config->serverToClientWindow, false};
    clientOutput = new ConnectionWriteStream(client, &options);
  }
  if (serverOutput == NULL) {
    ConnectionWriteStreamOptions options = {NULL, 2 * config->clientToServerWindow, false};
    serverOutput = new ConnectionWriteStream(server, &options);
  }
  ResetServerToClientCount();
  ResetClientToServerCount();
  throttled = 0;
  countPeriod = config->countPeriod;
}

int Proxy::PumpClientToServer() {
  // A client is read only while the session may take more from it; what is
  // already buffered is still written on. Without this an upload into a
  // backed-up tunnel grows the buffer a window per pass.
  int n = 0;
  // Stays true when the read is skipped, so a paused client is not mistaken for one that has ended
  // and WriteToServer makes no final write.
  bool status = true;
  if (CanReadFromClient()) status = ReadFromClient(&n);
  WriteToServer(status);
  return n;
}

int Proxy::FlushToClient() {
  if (clientOutput == NULL || !clientOutput->IsOpen() || clientOutput->IsEmpty()) return -1;
  return clientOutput->Flush();
}

// Tunnel data must be taken when its packet is up, so the server side is
// read whenever the handler hands the turn over; the kinds turn a backed-up
// client into pause packets instead.
int Proxy::PumpServerToClient() {
  // The read does not ask CanReadFromServer, but WriteToClient does. With a backed-up client the
  // bytes therefore collect in serverToClientBuffer until a later pass may write them.
  int n = 0;
  const bool status = ReadFromServer(&n);
  WriteToClient(status);
  return n;
}

int Proxy::FlushToServer() {
  if (serverOutput == NULL || !serverOutput->IsOpen() || serverOutput->IsEmpty()) return -1;
  return serverOutput->Flush();
}

// The window is a threshold, not a cap: with a window of 32768, 32767 pending bytes still allow
// another full window to be read, while 32768 stop it. WriteToServer uses the same test, so an
// override in a session kind changes both reading and writing.
bool Proxy::CanReadFromClient() {
  return clientOutput != NULL && serverOutput != NULL && clientOutput->IsOpen() &&
         serverOutput->GetPendingBytes() < clientToServerWindow && clientReadEnabled &&
         !clientOutput->IsClosePending() && !serverOutput->IsClosePending();
}

// Bytes in the session's buffer have already left the socket, so no descriptor event will announce
// them. They have to be checked separately from the connection.
bool Proxy::HasClientInput() {
  if (clientToServerBuffer != NULL && clientToServerBuffer->GetLength() > 0) return true;
  return clientConnection != NULL && clientConnection->HasBufferedInput();
}

bool Proxy::CanWriteToClient() {
  return clientOutput != NULL && clientOutput->IsOpen() && clientOutput->GetPendingBytes() >= 1;
}

bool Proxy::CanReadFromServer() {
  return serverOutput != NULL && clientOutput != NULL && serverOutput->IsOpen() &&
         clientOutput->IsOpen() && clientOutput->GetPendingBytes() < serverToClientWindow &&
         serverReadEnabled && !clientOutput->IsClosePending() &&
         !serverOutput->IsClosePending();
}

bool Proxy::HasServerInput() {
  if (serverToClientBuffer != NULL && serverToClientBuffer->GetLength() > 0) return true;
  return serverConnection != NULL && serverConnection->HasBufferedInput();
}

bool Proxy::CanWriteToServer() {
  return serverOutput != NULL && serverOutput->IsOpen() && serverOutput->GetPendingBytes() >= 1;
}

int Proxy::GetClientDescriptor() {
  return clientConnection != NULL ? clientConnection->GetDescriptor() : -1;
}

int Proxy::GetServerDescriptor() {
  return serverConnection != NULL ? serverConnection->GetDescriptor() : -1;
}

void Proxy::SetClientReadEnabled(bool enabled) { clientReadEnabled = enabled ? 1 : 0; }

void Proxy::SetServerReadEnabled(bool enabled) { serverReadEnabled = enabled ? 1 : 0; }

// A window of 32768 becomes 1024, and multiplying by 32 restores it. The shift drops the low five
// bits, so only multiples of 32 come back exactly: 1000 becomes 31, then 992. Each throttle needs
// exactly one matching unthrottle, or the window stays changed.
void Proxy::ThrottleServerToClient() {
  serverToClientWindow >>= 5;
  throttled = 1;
}

void Proxy::UnthrottleServerToClient() {
  serverToClientWindow *= 32;
  throttled = 0;
}

void Proxy::ResetServerToClientCount() {
  serverToClientCount = 0;
  countStart = gClock;
}

// The count is copied before the reset, so the call that closes a period still returns its total.
// With a start of 1000 and a period of 300, a call at 1299 leaves the count running and one at
// 1300 returns it and starts again from 0. Nothing but a call ends a period, so a late call covers
// a longer span.
int Proxy::GetServerToClientCount() {
  const int count = serverToClientCount;
  if (gClock - countStart >= countPeriod) ResetServerToClientCount();
  return count;
}

void Proxy::ThrottleClientToServer() {
  clientToServerWindow >>= 5;
  throttled = 1;
}

void Proxy::UnthrottleClientToServer() {
  clientToServerWindow *= 32;
  throttled = 0;
}

void Proxy::ResetClientToServerCount() {
  clientToServerCount = 0;
  countStart = gClock;
}

int Proxy::GetClientToServerCount() {
  const int count = clientToServerCount;
  if (gClock - countStart >= countPeriod) ResetClientToServerCount();
  return count;
}

bool Proxy::IsThrottled() { return throttled != 0; }

bool Proxy::SparePredicate() { return false; }

// Reads until the window is used up, the input has nothing more now, or it
// has ended. The total is the plain sum of the counts, an ended input's -1
// included.
static bool ReadWindow(ReadStream* input, Buffer* buffer, int window, int* total) {
  int sum = 0;
  int remaining = window;
  // Without an input chain the result is true with total 0, meaning nothing now rather than ended.
  bool status = true;
  if (input != NULL) {
    int got;
    do {
      // Cleared each round, so a read that leaves it untouched counts as 0 and ends the loop.
      got = 0;
      status = input->Read(buffer, remaining, &got);
      // With reads of 20000 and 12768 a window of 32768 is used up and the loop stops. A read of
      // 100 followed by -1 reports 99, so the total is not an exact byte count once the input has
      // ended.
      sum += got;
      remaining -= got;
      // A socket that came back short has nothing more now: asking again
      // would only return EAGAIN.
    } while (status && remaining > 0 && got > 0 && !input->IsDrained());
  }
  if (total != NULL) *total = sum;
  return status;
}

bool Proxy::ReadFromClient(int* total) { return ReadFromClientAtMost(clientToServerWindow, total); }

bool Proxy::ReadFromClientAtMost(int max, int* total) {
  // The drain methods pass -1 to Read as their limit for taking everything, so a negative max must
  // not get that far.
  if (max <= 0) {
    if (total != NULL) *total = 0;
    return true;
  }
  return ReadWindow(clientInput, clientToServerBuffer, max, total);
}

bool Proxy::ReadFromServer(int* total) {
  return ReadWindow(serverInput, serverToClientBuffer, serverToClientWindow, total);
}

void Proxy::WriteToServer(int readStatus) {
  // A read status of false arrives as 0 and means that the source has ended.
  const bool final = (readStatus == 0);
  for (;;) {
    char* data = NULL;
    int n = 0;
    clientToServerBuffer->GetReadPtr(&data, &n);
    // The hooks may replace the chain: read the top again every round.
    WriteStream* out = serverOutput;
    if (out == NULL) return;
    // A final write goes out even with an empty buffer, because the output still has to learn of
    // the end, and it ignores the window. Other writes need bytes and room. The test is repeated
    // every round, since a write or a hook can change the pending bytes or the state of the chain.
    if (!((final && out->IsOpen()) || (CanReadFromClient() && n > 0))) return;
    int written = 0;
    const int status = out->Write(data, n, final, &written);
    // Consumed before the hooks run, so a hook that rebuilds the chain finds only the bytes that
    // have not been written yet.
    if (written > 0) {
      clientToServerBuffer->Consume(written);
      clientToServerCount += written;
    }
    if (status == 0) {
      OnRequestEnd();
    } else if (status == 2) {
      Log(GetLogger(), kLogInfo, "Px", 532, "Malformed error writing from client to server");
      OnRequestMalformed();
    } else if (status != 1) {
      Log(GetLogger(), kLogInfo, "Px", 538, "Fatal error writing from client to server");
      OnRequestFatal();
    }
    // Without progress the same bytes would be offered again forever. They stay buffered for the
    // next pass.
    if (written == 0) return;
    // A final write that emptied the buffer was the last one: the layers
    // must not see the last flag a second time.
    if (final && clientToServerBuffer->GetLength() == 0) return;
  }
}

// Works like WriteToServer in the other direction: CanReadFromServer is the gate, and the response
// hooks may replace clientOutput between rounds.
void Proxy::WriteToClient(int readStatus) {
  const bool final = (readStatus == 0);
  for (;;) {
    char* data = NULL;
    int n = 0;
    serverToClientBuffer->GetReadPtr(&data, &n);
    WriteStream* out = clientOutput;
    if (out == NULL) return;
    if (!((final && out->IsOpen()) || (CanReadFromServer() && n > 0))) return;
    int written = 0;
    const int status = out->Write(data, n, final, &written);
    if (written > 0) {
      serverToClientBuffer->Consume(written);
      serverToClientCount += written;
    }
    if (status == 0) {
      OnResponseEnd();
    } else if (status == 2) {
      Log(GetLogger(), kLogInfo, "Px", 665, "Malformed error writing from server to client");
      OnResponseMalformed();
    } else if (status != 1) {
      Log(GetLogger(), kLogInfo, "Px", 671, "Fatal error writing from server to client");
      OnResponseFatal();
    }
    if (written == 0) return;
    if (final && serverToClientBuffer->GetLength() == 0) return;
  }
}

bool Proxy::HasWorkReady() {
  if (HasServerInput() && CanReadFromServer()) return true;
  return HasClientInput() && CanReadFromClient();
}

// Reads with the limit -1 instead of the window and without asking CanReadFromClient, so a paused
// client or a full window does not hold the read back.
void Proxy::DrainClientToServer() {
  if (clientOutput != NULL) clientOutput->Close();
  int n = 0;
  bool status = true;
  if (clientInput != NULL) status = clientInput->Read(clientToServerBuffer, -1, &n);
  WriteToServer(status);
}

void Proxy::DrainServerToClient() {
  if (serverOutput != NULL) serverOutput->Close();
  int n = 0;
  bool status = true;
  if (serverInput != NULL) status = serverInput->Read(serverToClientBuffer, -1, &n);
  WriteToClient(status);
}
