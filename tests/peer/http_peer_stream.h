// HTTP serving for the loopback tunnel server: the far end of the HTTP
// tunnel sessions, as far as tests and the demo need it.
//
// ServeHttp installs a stream factory on a PeerServer. Every stream opened
// for service 1 gets an HttpPeerStream, which
//   - decodes each coded packet of coded-stream id 0 as one request header,
//     with one decoder per tunnel connection (fresh models at every tunnel
//     connection, as the client resets its encoder at every connect);
//   - de-chunks and decodes the request body (one fresh codec per body) and
//     sends it on with the length from "X-Content-Length", or chunked;
//   - connects to the origin the absolute URL names (loopback addresses
//     only; anything else is answered with a 502 of its own), sends the
//     request in origin form without the tunnel's extension lines, and
//     returns the response on the stream in plain data packets (a response
//     framed only by the end of the connection is re-chunked, so the stream
//     can carry the next one; an answer the origin cuts short closes the
//     stream);
//   - keeps the origin connection for the stream's next request while the
//     answers are framed by length or chunking and neither side said close
//     (a request answered by the cache rules asks the origin to close), and
//     sends a request once more on a new connection when the origin closed
//     a kept one under it before answering;
//   - stops reading the origin while the client has paused the stream or
//     the tunnel has plenty queued.
// Requests of one stream are served one after the other, in order.
//
// Threads: everything runs in the server's poll loop (the codec and its pool
// are used only there): the origin connections are non-blocking sockets the
// loop watches for the stream.
#ifndef QF_TESTS_PEER_HTTP_PEER_STREAM_H
#define QF_TESTS_PEER_HTTP_PEER_STREAM_H

class PeerServer;

// Starts the process-wide pool, strings and scratch stack the codec needs
// (once; call before the server runs).
void InitHttpPeerModules();

// Serves HTTP on every stream of service 1 that server opens from now on.
void ServeHttp(PeerServer* server);

#endif  // QF_TESTS_PEER_HTTP_PEER_STREAM_H
