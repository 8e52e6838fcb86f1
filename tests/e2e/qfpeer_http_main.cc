// qfpeer_http: the loopback tunnel server serving HTTP streams, for the
// end-to-end tests and the demo.
//
//   qfpeer_http [-p] [-c] address port user password
//
// -p: the client sends the password in clear (its own -p). -c: answer the
// cache negotiation by the demo's rule (http_cache_answers.h). Port 0 picks a
// free port. Prints "listening on <address>:<port>" and runs until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/peer/http_cache_answers.h"
#include "tests/peer/http_peer_stream.h"
#include "tests/peer/peer_server.h"

static volatile sig_atomic_t gStop = 0;

static void OnSignal(int) { gStop = 1; }

int main(int argc, char** argv) {
  PeerConfig config;
  int i = 1;
  bool cacheAnswers = false;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0'; i++) {
    if (argv[i][1] == 'p') {
      config.scrambled = false;
    } else if (argv[i][1] == 'c') {
      cacheAnswers = true;
    } else {
      break;
    }
  }
  if (argc - i != 4) {
    fprintf(stderr, "usage: qfpeer_http [-p] [-c] address port user password\n");
    return 2;
  }
  config.address = argv[i];
  const long port = strtol(argv[i + 1], NULL, 10);
  if (port < 0 || port > 65535) return 2;
  config.port = static_cast<uint16_t>(port);
  config.user = argv[i + 2];
  config.password = argv[i + 3];

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  PeerServer server(config);
  if (!server.Listen()) {
    fprintf(stderr, "qfpeer_http: cannot listen on %s:%ld\n", config.address.c_str(), port);
    return 1;
  }
  ServeHttp(&server);
  if (cacheAnswers) SetHttpCacheAnswers(kCacheAnswersAuto);
  printf("listening on %s:%u\n", config.address.c_str(), server.GetPort());
  fflush(stdout);
  while (!gStop) server.Poll(200);
  return 0;
}
