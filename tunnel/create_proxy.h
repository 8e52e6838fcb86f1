// CreateProxy: the session factory. Turns an accepted client socket into the
// tunnel session of the listener's service.
//
// Services: 1 HTTP, 2 POP3, 3 SMTP. Each kind is a ProxyMaker in the
// factory's table; a kind is added by registering its maker for its service
// (RegisterProxyKind, e.g. from the module start-up) or by naming it in the
// built-in table of create_proxy.cc. A service without a maker gets no
// session: its connection is closed.
//
// Ownership: on success the session owns a new Connection that owns the
// client socket. On NULL the client socket has been deleted (when one was
// given) and the caller must not touch it again.
#ifndef QF_TUNNEL_CREATE_PROXY_H
#define QF_TUNNEL_CREATE_PROXY_H

#include <cstdint>

#include "tunnel/proxy.h"

class Socket;

enum { kProxyServiceHttp = 1, kProxyServicePop3 = 2, kProxyServiceSmtp = 3 };
enum { kProxyServiceSlots = 8 };

// The image level of image_slider; NULL until the modules are started.
extern int* gImageQuality;

// What the factory knows of one new session, besides its two connections.
struct ProxyRequest {
  int service;
  uint32_t streamId;
  int* imageQuality;     // the value gImageQuality points to (never NULL)
  uint32_t mailAddress;  // IPv4, network order; 0 for HTTP
  uint16_t mailPort;     // host order; 0 for HTTP
};

// Builds the session over client (owned by the session) and tunnel (not
// owned); fills the ProxyConfig of its kind from CreateProxyBaseConfig.
// NULL when the session cannot be made; the factory then deletes client.
typedef Proxy* (*ProxyMaker)(const ProxyRequest* request, Connection* client,
                             Connection* tunnel);

// The base settings every session gets: windows 32768/32768, owns the client
// connection, not the server one, no ready-made streams, 300-second period.
void CreateProxyBaseConfig(ProxyConfig* config);

// Sets (or, with NULL, clears) the maker of a service in 0..7; returns the
// one it replaces.
ProxyMaker RegisterProxyKind(int service, ProxyMaker maker);

// NULL with the info record "cpf" 196 "Invalid arguments passed to
// CreateProxy" when imageQuality or *imageQuality, client or tunnel is NULL;
// NULL (connection closed) for a service without a maker.
Proxy* CreateProxy(int** imageQuality, int service, uint32_t streamId, Socket* client,
                   Connection* tunnel, uint32_t mailAddress, uint16_t mailPort);

#endif  // QF_TUNNEL_CREATE_PROXY_H
