// The command line: option and argument checks, the usage text and password
// scrambling.
//
//   qfproxy [-p] [-e mail_server] [-u ui_port] log_file log_severity
//           listen_port remote_host remote_port dbfile image_slider
//           [username] [password]
//
// ParseCommandLine checks in a fixed order and, at the first refusal, writes
// its text to standard error (the usage text, or the line naming the bad
// argument) and returns false; the caller then exits with
// kExitCommandLineRefused. Nothing else is written and nothing is started.
#ifndef QF_TUNNEL_COMMAND_LINE_H
#define QF_TUNNEL_COMMAND_LINE_H

// Exit statuses of the program.
inline constexpr int kExitCommandLineRefused = 2;
inline constexpr int kExitStartupFailed = 1;

// Every password byte is XORed with this; no UTF-8 text contains 0xFF, so no
// scrambled byte becomes a NUL.
inline constexpr unsigned char kPasswordScrambleKey = 0xFF;

// Where log records go.
enum LogTarget {
  kLogToFile = 0,    // logFile is a path opened for appending
  kLogToStdout = 1,  // "stdout" in any letter case
  kLogToStderr = 2,  // "stderr" in any letter case
};

// The checked command line. The strings point into argv (username and
// password at "" when absent); password is scrambled in place by
// ScramblePassword.
struct CommandLine {
  bool noScramble = false;           // -p
  const char* mailServer = nullptr;  // -e, NULL without it
  const char* logFile = nullptr;
  LogTarget logTarget = kLogToFile;
  int logSeverity = 0;  // LogSeverity
  long listenPort = 0;
  const char* remoteHost = nullptr;
  long remotePort = 0;
  const char* dbFile = nullptr;
  long imageSlider = 0;
  const char* username = nullptr;
  char* password = nullptr;
};

// Parses argv with getopt("pe:u:") and checks the positional arguments.
// True when the command line is accepted and *out is filled; false after the
// refusal text was written to standard error.
bool ParseCommandLine(int argc, char** argv, CommandLine* out);

// Writes the usage text to standard error; programName is basename(argv[0]).
void PrintUsage(const char* programName);

// Maps one of the eight severity words (any letter case) to its LogSeverity;
// false for anything else.
bool ParseLogSeverityWord(const char* word, int* severity);

// XORs every byte up to the NUL with kPasswordScrambleKey, in place. Called
// once, at start-up.
void ScramblePassword(char* password);

#endif  // QF_TUNNEL_COMMAND_LINE_H
