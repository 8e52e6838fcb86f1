/*
 * Turns argv into a checked CommandLine and holds the usage text and the password scrambling.
 * ParseCommandLine takes the options first, then checks the positional arguments from left to
 * right and stops at the first bad one with a message on standard error. The strings it stores are
 * pointers into argv, not copies, so argv must outlive the result. It only records the choice not
 * to scramble; ScramblePassword is a separate step for the caller, and it changes the password
 * where it lies.
 */
#include "tunnel/command_line.h"

#include <getopt.h>
#include <libgen.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/text_utils.h"

namespace {

// Example host names shown by the usage text.
constexpr const char* kExampleTunnelHost = "tunnel.example.com";
constexpr const char* kExampleMailHost = "mail.example.com";

// The position is the severity number, from debug at 0 to emergency at 7, so the order must not
// change.
constexpr const char* kSeverityWords[] = {"debug",    "info",  "notice", "warning",
                                          "error",    "critical", "alert", "emergency"};

// A writable array instead of a literal, because the password field is a plain char pointer that
// ScramblePassword may be given.
char gEmptyPassword[1] = "";

// basename() may modify its argument, so it works on a copy.
void PrintUsageFor(const char* argv0) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", argv0 != NULL ? argv0 : "qfproxy");
  PrintUsage(basename(copy));
}

bool IsPort(const char* text, long* out) { return ParseLongInRange(text, 1, 65535, out); }

}  // namespace

void PrintUsage(const char* name) {
  const char* t = kExampleTunnelHost;
  fprintf(stderr, "Usage:\n\n");
  fprintf(stderr,
          "%s [-p] [-e mail_server] [-u ui_port] log_file log_severity listen_port "
          "remote_host remote_port dbfile image_slider [username] [password]\n\n",
          name);
  fprintf(stderr, "\t-p : Disables password scrambling\n");
  fprintf(stderr, "\t-e : Enables POP3/SMTP and sets the destination mail server\n");
  fprintf(stderr, "\t-u : Sets the remote port for the UI\n\n");
  fprintf(stderr, "Examples:\n");
  fprintf(stderr, "\t%s stdout error 5500 %s 7000 qfd.db 2\n", name, t);
  fprintf(stderr, "\t%s stdout error 5500 %s 7000 qfd.db 1 joeuser\n", name, t);
  fprintf(stderr, "\t%s stdout error 5500 %s 7000 qfd.db 3 joeuser TypeHere\n\n", name, t);
  fprintf(stderr, "\t%s -p stdout error 5500 %s 7000 qfd.db 3 joeuser TypeHere\n\n", name, t);
  fprintf(stderr, "\t%s -e %s stdout error 5500 %s 7000 qfd.db 3\n\n", name,
          kExampleMailHost, t);
  fprintf(stderr, "\t%s -u 6500 stdout error 5500 %s 7000 qfd.db 3\n", name, t);
}

// Leaves *severity untouched when no word matches. The bound of 8 must follow the length of the
// table.
bool ParseLogSeverityWord(const char* word, int* severity) {
  for (int i = 0; i < 8; i++) {
    if (strcasecmp(word, kSeverityWords[i]) == 0) {
      *severity = i;
      return true;
    }
  }
  return false;
}

// Resets *out before anything else, so a second run keeps nothing from the first. After a refusal
// *out may be partly filled and should not be used.
bool ParseCommandLine(int argc, char** argv, CommandLine* out) {
  *out = CommandLine();
  const char* argv0 = argc > 0 ? argv[0] : NULL;

  optind = 0;  // full re-initialisation, so the parser can run more than once
  int c;
  while ((c = getopt(argc, argv, "pe:u:")) != -1) {
    if (c == 'p') {
      out->noScramble = true;
    } else if (c == 'e') {
      out->mailServer = optarg;
    } else {
      // -u, an unknown option or a missing option argument
      PrintUsageFor(argv0);
      return false;
    }
  }

  const int positional = argc - optind;
  // Seven arguments are required; the user name and the password are optional. With -p and eight
  // others argc is 10 and optind 2, which leaves 8: a user name but no password.
  if (positional < 7 || positional > 9) {
    PrintUsageFor(argv0);
    return false;
  }
  char** a = argv + optind;

  out->logFile = a[0];
  if (strcasecmp(a[0], "stdout") == 0) {
    out->logTarget = kLogToStdout;
  } else if (strcasecmp(a[0], "stderr") == 0) {
    out->logTarget = kLogToStderr;
  } else {
    out->logTarget = kLogToFile;
  }

  if (!ParseLogSeverityWord(a[1], &out->logSeverity)) {
    fprintf(stderr, "log_severity must be one of:\n");
    for (const char* w : kSeverityWords) fprintf(stderr, "\t%s\n", w);
    return false;
  }
  if (!IsPort(a[2], &out->listenPort)) {
    fprintf(stderr, "\"listen_port\" must be an integer between 1 and 65535\n");
    return false;
  }
  out->remoteHost = a[3];
  if (!IsPort(a[4], &out->remotePort)) {
    fprintf(stderr, "\"remote_port\" must be an integer between 1 and 65535\n");
    return false;
  }
  out->dbFile = a[5];
  if (!ParseLongInRange(a[6], 0, 5, &out->imageSlider)) {
    fprintf(stderr, "\"image_slider\" must be an integer between 0 and 5\n");
    return false;
  }
  out->username = positional >= 8 ? a[7] : "";
  out->password = positional >= 9 ? a[8] : gEmptyPassword;

  // Scrambling would turn a 0xFF byte into a NUL and cut the password short.
  if (!out->noScramble && strchr(out->password, static_cast<char>(kPasswordScrambleKey))) {
    fprintf(stderr, "\"password\" contains a byte that cannot be sent\n");
    return false;
  }
  return true;
}

// Flips every bit, so 'a' (0x61) becomes 0x9E, and a second call restores the original text. It
// must therefore run exactly once on a password.
void ScramblePassword(char* password) {
  if (password == NULL) return;
  for (; *password != '\0'; password++) {
    *password = static_cast<char>(static_cast<unsigned char>(*password) ^ kPasswordScrambleKey);
  }
}
