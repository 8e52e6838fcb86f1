// Mail relaying for the loopback tunnel server: the far end of the POP3 and
// SMTP tunnel sessions.
//
// ServeMail installs a stream factory on a PeerServer. Every stream opened by
// address for service 2 (POP3) or 3 (SMTP) gets a MailPeerStream, which
//   - connects to the mail server the open packet names (the stream is closed
//     when that fails, or when the server sends nothing within the greeting
//     time-out, so that the client gets its failure line);
//   - decodes coded packets with its own decoders of ids 1 and 2 (one pair
//     per tunnel connection: the client resets its encoders at every
//     connect) and passes commands on to the server;
//   - SMTP: after a final 354 reply the client's upload form of the message
//     is restored (coded sections decoded, escaped bzip2 bodies unescaped
//     and decompressed, the "\r\n" packet after each such body dropped)
//     before it reaches the server;
//   - POP3: replies go down as plain data packets, and a message that
//     follows a positive reply to RETR or TOP goes down in the wire form
//     the client's download filter restores: headers and structure lines
//     coded with id 1, text with id 2, binary bodies as escaped bzip2 in
//     plain packets followed by a "\r\n" packet, the end line coded with
//     id 1;
//   - after an accepted STLS or STARTTLS both directions are relayed as
//     they are;
//   - stops reading the server while the client has paused the stream.
// Streams of other services go to the fallback factory.
//
// Threads: every stream has a worker thread that reads its mail server; all
// codec and pool use of this module happens under one module mutex, and
// packets go out through PeerServer::SendRaw (in order, from any thread).
#ifndef QF_TESTS_PEER_MAIL_PEER_STREAM_H
#define QF_TESTS_PEER_MAIL_PEER_STREAM_H

#include "tests/peer/peer_server.h"

struct MailPeerOptions {
  int greetingTimeoutMs = 10000;  // close the stream when no greeting came
  int connectTimeoutMs = 5000;
};

void ServeMail(PeerServer* server, const MailPeerOptions& options = MailPeerOptions(),
               PeerStreamFactory fallback = nullptr);

#endif  // QF_TESTS_PEER_MAIL_PEER_STREAM_H
