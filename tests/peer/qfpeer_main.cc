// qfpeer: the loopback tunnel server as a program, for the end-to-end tests,
// the benchmarks and the demo.
//
//   qfpeer [-p] [-c] [-s status] [-t text] address port user password
//
// It checks the login, then serves the streams the proxy opens: HTTP streams
// are fetched from the origin their requests name, mail streams are relayed
// to the mail server they name.
// -p: the client sends the password in clear (its own -p); otherwise the
// password arrives scrambled. -c: answer the cache negotiation by the demo's
// rule. -s: answer every login with this status. -t: the login reply's text.
// Port 0 picks a free port. The chosen port is printed as
// "listening on <address>:<port>". Runs until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/peer/http_cache_answers.h"
#include "tests/peer/http_peer_stream.h"
#include "tests/peer/mail_peer_stream.h"
#include "tests/peer/peer_server.h"

static volatile sig_atomic_t gStop = 0;

static void OnSignal(int) { gStop = 1; }

static int Usage() {
  fprintf(stderr, "usage: qfpeer [-p] [-c] [-s status] [-t text] address port user password\n");
  return 2;
}

int main(int argc, char** argv) {
  PeerConfig config;
  config.recordPackets = false;  // nobody reads the records of the program
  bool cacheAnswers = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    if (strcmp(argv[i], "-p") == 0) {
      config.scrambled = false;
    } else if (strcmp(argv[i], "-c") == 0) {
      cacheAnswers = true;
    } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      config.forcedStatus = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      config.text = argv[++i];
    } else {
      return Usage();
    }
  }
  if (argc - i != 4) return Usage();
  config.address = argv[i];
  char* end = NULL;
  const long port = strtol(argv[i + 1], &end, 10);
  if (*argv[i + 1] == '\0' || *end != '\0' || port < 0 || port > 65535) return Usage();
  config.port = static_cast<uint16_t>(port);
  config.user = argv[i + 2];
  config.password = argv[i + 3];

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  PeerServer server(config);
  if (!server.Listen()) {
    fprintf(stderr, "qfpeer: cannot listen on %s:%ld\n", config.address.c_str(), port);
    return 1;
  }
  // Mail streams go to the mail relay; every other stream to HTTP serving.
  ServeHttp(&server);
  ServeMail(&server, MailPeerOptions(), server.GetStreamFactory());
  if (cacheAnswers) SetHttpCacheAnswers(kCacheAnswersAuto);
  printf("listening on %s:%u\n", config.address.c_str(), server.GetPort());
  fflush(stdout);
  while (!gStop) server.Poll(200);
  return 0;
}
