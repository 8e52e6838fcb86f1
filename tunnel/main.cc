// qfproxy: the client-side accelerating proxy.
#include "tunnel/command_line.h"
#include "tunnel/startup.h"

// A refused command line exits here, before any log, module or listener is set up.
int main(int argc, char** argv) {
  CommandLine commandLine;
  if (!ParseCommandLine(argc, argv, &commandLine)) return kExitCommandLineRefused;
  return RunProxy(&commandLine);
}
