/*
 * Builds the session that serves one client socket over the tunnel. CreateProxy wraps the socket
 * in a Connection and passes it, with a ProxyRequest, to the maker found in a table indexed by
 * service number. RegisterProxyKind changes that table, and slot 0 yields no session until a maker
 * is registered there.
 */
#include "tunnel/create_proxy.h"

#include <cstddef>
#include <new>

#include "core/connection.h"
#include "core/log.h"
#include "core/socket.h"
#include "http/http_tunnel_proxy.h"
#include "mail/pop3_proxy.h"
#include "mail/smtp_proxy.h"

int* gImageQuality = NULL;

namespace {

// The session kind of each service; filled by RegisterProxyKind. Kinds that
// are always present can be named here directly.
ProxyMaker gProxyMakers[kProxyServiceSlots] = {NULL, MakeHttpTunnelProxy, MakePop3TunnelProxy,
                                                  MakeSmtpTunnelProxy};

}  // namespace

void CreateProxyBaseConfig(ProxyConfig* config) {
  config->serverToClientWindow = 32768;
  config->clientToServerWindow = 32768;
  config->ownsClient = 1;
  config->ownsServer = 0;
  config->clientInput = NULL;
  config->clientOutput = NULL;
  config->serverInput = NULL;
  config->serverOutput = NULL;
  config->countPeriod = 300;
}

// Returns the previous maker so that a caller can put it back. NULL can mean a bad service number
// or a slot that was empty.
ProxyMaker RegisterProxyKind(int service, ProxyMaker maker) {
  if (service < 0 || service >= kProxyServiceSlots) return NULL;
  ProxyMaker old = gProxyMakers[service];
  gProxyMakers[service] = maker;
  return old;
}

Proxy* CreateProxy(int** imageQuality, int service, uint32_t streamId, Socket* client,
                   Connection* tunnel, uint32_t mailAddress, uint16_t mailPort) {
  if (imageQuality == NULL || *imageQuality == NULL || client == NULL || tunnel == NULL) {
    Log(GetLogger(), kLogInfo, "cpf", 196, "Invalid arguments passed to CreateProxy");
    // CreateProxy owns the client socket from the start, even when it refuses; callers must not
    // delete it after a NULL result.
    delete client;
    return NULL;
  }
  Connection* connection = new (std::nothrow) Connection(client, true);
  if (connection == NULL) {
    Log(GetLogger(), kLogError, "cpf", 205, "Insufficient memory to create Connection object");
    delete client;
    return NULL;
  }
  ProxyMaker maker =
      (service >= 0 && service < kProxyServiceSlots) ? gProxyMakers[service] : NULL;
  if (maker == NULL) {
    delete connection;  // and with it the client socket
    return NULL;
  }
  ProxyRequest request = {service, streamId, *imageQuality, mailAddress, mailPort};
  Proxy* session = maker(&request, connection, tunnel);
  // A maker that returns NULL must leave the connection alone, because it is deleted here. The
  // tunnel is not deleted on any path.
  if (session == NULL) delete connection;
  return session;
}
