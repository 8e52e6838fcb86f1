// qfpeer: the loopback tunnel server as a program.
//
//   qfpeer [-p] [-s status] [-t text] address port user password
//
// -p: the client sends the password in clear (its own -p); otherwise the
// password arrives scrambled. -s: answer every login with this status.
// -t: the login reply's text. Port 0 picks a free port. The chosen port is
// printed as "listening on <address>:<port>". Runs until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/peer/peer_server.h"

static volatile sig_atomic_t gStop = 0;

static void OnSignal(int) { gStop = 1; }

static int Usage() {
  fprintf(stderr, "usage: qfpeer [-p] [-s status] [-t text] address port user password\n");
  return 2;
}

int main(int argc, char** argv) {
  PeerConfig config;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    if (strcmp(argv[i], "-p") == 0) {
      config.scrambled = false;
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
  const long port = strtol(argv[i + 1], NULL, 10);
  if (port < 0 || port > 65535) return Usage();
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
  printf("listening on %s:%u\n", config.address.c_str(), server.GetPort());
  fflush(stdout);
  while (!gStop) server.Poll(200);
  return 0;
}
