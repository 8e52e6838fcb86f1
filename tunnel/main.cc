// qfproxy: the client-side accelerating proxy.
#include "tunnel/command_line.h"

int main(int argc, char** argv) {
  CommandLine commandLine;
  if (!ParseCommandLine(argc, argv, &commandLine)) return kExitCommandLineRefused;
  if (!commandLine.noScramble) ScramblePassword(commandLine.password);
  return 0;
}
