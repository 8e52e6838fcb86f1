// The command line of qfproxy: refusals with their exact standard-error
// bytes and exit statuses, run against the built program, and the parsed
// values of accepted command lines.
#include "tunnel/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the command line of the proxy from two sides. The program cases start the built binary
// through RunProgram and compare its exit status and both output streams, while the in-process
// cases call ParseCommandLine through Parsed, or ScramblePassword directly, and look at the
// values. The refusal texts serve twice: as the exact expected output of rejected lines, and as
// strings that must be absent for accepted ones. In a RunResult, a status of 0 or more is the
// child's exit code, -1 means that setup failed before the fork or that a signal ended the child,
// and -2 that the working folder could not be removed.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with argv[0] = "/opt/qf/bin/qfproxy" (the usage
// text shows only its base name) in a fresh working folder and collects both
// output streams. An accepted command line starts the proxy, which never
// exits on its own: after killAfterMs it is killed (status -1).
RunResult RunProgram(const std::vector<std::string>& args, int killAfterMs = 0) {
  RunResult r;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
  char dir[] = "/tmp/qfcmdline.XXXXXX";
  if (mkdtemp(dir) == nullptr) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit on failure, so it never returns into the test code and does not
    // flush output buffers copied from the parent by fork.
    if (chdir(dir) != 0) _exit(127);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // execv wants mutable, null-terminated pointers. They point into name and copy, so both must
    // stay unchanged until the call.
    std::vector<char*> argv;
    std::string name = "/opt/qf/bin/qfproxy";
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QF_BINARY_DIR "/tunnel/qfproxy", argv.data());
    _exit(127);
  }
  // The parent gives up its write ends, because read reports end of file only once no writer is
  // left. Otherwise the loop below would not see the child finish.
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes are watched together, so a child that fills one of them is not left blocked while
  // the parent waits on the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // This is the wait for one poll, not for the whole run: each piece of output starts it again.
  // With 700 the kill comes after 700 ms of silence.
  const int waitMs = killAfterMs > 0 ? killAfterMs : 10000;
  bool killed = false;
  while (open > 0) {
    // The first silence in kill mode ends the child and goes round again, so that output still in
    // the pipes is collected up to end of file. A second one gives up.
    if (poll(fds, 2, waitMs) <= 0) {
      if (killAfterMs <= 0 || killed) break;
      kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    for (int i = 0; i < 2; i++) {
      // A pipe whose writer has gone without leaving data may report only POLLHUP, so that flag
      // has to lead to the read that returns 0. Entries set to -1 are ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Reached when both streams closed before the silence ran out. A child that has already exited
  // is still unreaped here, so the signal changes nothing and its exit status, such as 2 for a
  // refusal, survives.
  if (killAfterMs > 0 && !killed) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The folder goes only after waitpid, when the child can no longer create files in it.
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) r.status = -2;
  return r;
}

const char kUsage[] =
    "Usage:\n\n"
    "qfproxy [-p] [-e mail_server] [-u ui_port] log_file log_severity listen_port remote_host "
    "remote_port dbfile image_slider [username] [password]\n\n"
    "\t-p : Disables password scrambling\n"
    "\t-e : Enables POP3/SMTP and sets the destination mail server\n"
    "\t-u : Sets the remote port for the UI\n\n"
    "Examples:\n"
    "\tqfproxy stdout error 5500 tunnel.example.com 7000 qfd.db 2\n"
    "\tqfproxy stdout error 5500 tunnel.example.com 7000 qfd.db 1 joeuser\n"
    "\tqfproxy stdout error 5500 tunnel.example.com 7000 qfd.db 3 joeuser TypeHere\n\n"
    "\tqfproxy -p stdout error 5500 tunnel.example.com 7000 qfd.db 3 joeuser TypeHere\n\n"
    "\tqfproxy -e mail.example.com stdout error 5500 tunnel.example.com 7000 qfd.db 3\n\n"
    "\tqfproxy -u 6500 stdout error 5500 tunnel.example.com 7000 qfd.db 3\n";

const char kSeverityLines[] =
    "log_severity must be one of:\n\tdebug\n\tinfo\n\tnotice\n\twarning\n\terror\n"
    "\tcritical\n\talert\n\temergency\n";
// One text covers a value below the range (0), one above it (65536) and one that is no number
// ("abc").
const char kListenPort[] = "\"listen_port\" must be an integer between 1 and 65535\n";
const char kRemotePort[] = "\"remote_port\" must be an integer between 1 and 65535\n";
const char kImageSlider[] = "\"image_slider\" must be an integer between 0 and 5\n";
// Scrambling flips all bits of a byte, so 0xFF would become 0 and end the NUL-terminated password
// early. With -p nothing is scrambled and the same password is accepted.
const char kPassword[] = "\"password\" contains a byte that cannot be sent\n";

TEST(CommandLineProgramTest, RefusalsAndAcceptedLines) {
  const std::string usage = kUsage;
  // The whole of standard error is compared, so an extra line fails a case too. Between the
  // options and the end, 7 to 9 arguments are needed: the cases with 6 and with 10 get the usage
  // text. Checks run in the order severity, listen port, remote port, image slider, so a line with
  // several bad values shows which one comes first.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{}, usage, 2},
      {{"stdout", "error", "5500", "h", "7000", "db"}, usage, 2},
      {{"stdout", "error", "5500", "h", "7000", "db", "2", "u", "p", "extra"}, usage, 2},
      {{"-u", "6500", "stdout", "error", "5500", "h", "7000", "db", "3"}, usage, 2},
      {{"-x", "stdout", "error", "5500", "h", "7000", "db", "3"},
       "/opt/qf/bin/qfproxy: invalid option -- 'x'\n" + usage, 2},
      {{"stdout", "error", "5500", "h", "7000", "db", "3", "-e"},
       "/opt/qf/bin/qfproxy: option requires an argument -- 'e'\n" + usage, 2},
      {{"stdout", "verbose", "5500", "h", "7000", "db", "3"}, kSeverityLines, 2},
      // The first failing check is the only one reported.
      {{"stdout", "loud", "0", "h", "0", "db", "9"}, kSeverityLines, 2},
      {{"stdout", "error", "0", "h", "0", "db", "9"}, kListenPort, 2},
      {{"stdout", "error", "65536", "h", "7000", "db", "3"}, kListenPort, 2},
      {{"stdout", "error", "abc", "h", "7000", "db", "3"}, kListenPort, 2},
      {{"stdout", "error", "5500", "h", "", "db", "3"}, kRemotePort, 2},
      {{"stdout", "error", "5500", "h", "70000", "db", "3"}, kRemotePort, 2},
      {{"stdout", "error", "5500", "h", "7000", "db", "6"}, kImageSlider, 2},
      // Without "--" getopt would take "-1" for an option.
      {{"--", "stdout", "error", "5500", "h", "7000", "db", "-1"}, kImageSlider, 2},
      {{"stdout", "error", "5500", "h", "7000", "db", "3", "joe", "pa\xFFss"}, kPassword, 2},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets keep empty arguments visible in a failure message.
    for (const std::string& a : c.args) line += " [" + a + "]";
    const RunResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

// Accepted command lines pass the checks and start the proxy: no refusal
// text, and no refusal status before the program is stopped.
TEST(CommandLineProgramTest, AcceptedLinesStartTheProxy) {
  // Each line has a listen port of its own, 47311 to 47314; 0xB8D0 is 47312. The second line also
  // shows an octal remote port, 011 for 9, and names in mixed case.
  const std::vector<std::vector<std::string>> accepted = {
      {"-p", "stderr", "emergency", "47311", "127.0.0.1", "9", "db", "3", "joe", "pa\xFFss"},
      {"STDERR", "EmErGeNcY", "0xB8D0", "127.0.0.1", "011", "db", "5"},
      {"-e", "mail", "stderr", "emergency", "47313", "127.0.0.1", "65535", "db", "0", "joe", "pw"},
      // getopt moves options that follow the arguments to the front.
      {"stderr", "emergency", "47314", "127.0.0.1", "9", "db", "3", "-p"},
  };
  for (const std::vector<std::string>& args : accepted) {
    std::string line;
    for (const std::string& a : args) line += " [" + a + "]";
    const RunResult r = RunProgram(args, 700);
    // A proxy that was still running gives -1. Only 2, the refusal status, is ruled out.
    EXPECT_NE(r.status, 2) << line;
    for (const char* refusal : {kUsage, kSeverityLines, kListenPort, kRemotePort, kImageSlider,
                                kPassword}) {
      EXPECT_EQ(r.err.find(refusal), std::string::npos) << line;
    }
  }
}

// In-process parse of an argument vector.
struct Parsed {
  // The strings are all in place before their addresses are taken, since a later insert could move
  // them. The vector imitates what main gets: program name first, a null pointer last, and a count
  // that leaves out the null. A copy of this object would still point into the original's strings.
  explicit Parsed(std::vector<std::string> args) : storage(std::move(args)) {
    storage.insert(storage.begin(), "qfproxy");
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ok = ParseCommandLine(static_cast<int>(storage.size()), argv.data(), &cl);
  }
  std::vector<std::string> storage;
  std::vector<char*> argv;
  CommandLine cl;
  bool ok = false;
};

TEST(CommandLineTest, AcceptedValues) {
  // Ports follow the C prefixes: 0x1F90 is 8080 and octal 010 is 8. Left-out credentials come back
  // as empty strings, while a left-out mail server is a null pointer.
  Parsed a({"STDOUT", "DeBuG", "0x1F90", "tunnel", "010", "q.db", "5"});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.cl.logTarget, kLogToStdout);
  EXPECT_EQ(a.cl.logSeverity, 0);
  EXPECT_EQ(a.cl.listenPort, 8080);
  EXPECT_EQ(a.cl.remotePort, 8);
  EXPECT_STREQ(a.cl.remoteHost, "tunnel");
  EXPECT_STREQ(a.cl.dbFile, "q.db");
  EXPECT_EQ(a.cl.imageSlider, 5);
  EXPECT_STREQ(a.cl.username, "");
  EXPECT_STREQ(a.cl.password, "");
  EXPECT_FALSE(a.cl.noScramble);
  EXPECT_EQ(a.cl.mailServer, nullptr);

  // The last of two -e options wins, and "12abc" yields 12 because reading stops at the first
  // character that is no digit.
  Parsed b({"-e", "old", "-e", "mail.local", "-p", "Stderr", "Emergency", "12abc", "h", "7000",
            "d", "0", "joe", "secret"});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.cl.logTarget, kLogToStderr);
  EXPECT_EQ(b.cl.logSeverity, 7);
  EXPECT_EQ(b.cl.listenPort, 12);
  EXPECT_STREQ(b.cl.mailServer, "mail.local");
  EXPECT_TRUE(b.cl.noScramble);
  EXPECT_STREQ(b.cl.username, "joe");
  EXPECT_STREQ(b.cl.password, "secret");

  // Only the exact names select a standard stream, so "stdout2" is a file. This parse follows one
  // with options, so it also fails if the position of that scan carries over.
  Parsed c({"stdout2", "warning", "1", "h", "1", "d", "1"});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.cl.logTarget, kLogToFile);
  EXPECT_STREQ(c.cl.logFile, "stdout2");
  EXPECT_EQ(c.cl.logSeverity, 3);
}

TEST(CommandLineTest, ScramblingIsAnInvolutionWithoutNuls) {
  char password[] = "TypeHere\x01\x7F\x80\xFE";
  ScramblePassword(password);
  // Every byte is XORed with 0xFF, for example 0x01 becomes 0xFE and 0x7F becomes 0x80. Doing it
  // twice restores the text.
  const unsigned char want[] = {'T' ^ 0xFF, 'y' ^ 0xFF, 'p' ^ 0xFF, 'e' ^ 0xFF, 'H' ^ 0xFF,
                                'e' ^ 0xFF, 'r' ^ 0xFF, 'e' ^ 0xFF, 0xFE, 0x80, 0x7F, 0x01};
  // The length comes first: it shows that no byte turned into NUL, and it keeps the memcmp inside
  // the password.
  ASSERT_EQ(strlen(password), sizeof want);
  EXPECT_EQ(memcmp(password, want, sizeof want), 0);
  ScramblePassword(password);
  EXPECT_STREQ(password, "TypeHere\x01\x7F\x80\xFE");
  char empty[] = "";
  ScramblePassword(empty);
  EXPECT_STREQ(empty, "");
}

}  // namespace
