// End to end through the real program: POP3 and SMTP clients (poplib, mpop,
// smtplib, swaks) on the proxy's ports 110 and 25, the loopback tunnel
// server relaying mail, Dovecot serving a mailbox and an aiosmtpd sink
// receiving, all inside a private network namespace so that the mail ports
// are free and the mail servers can listen on 127.0.0.2.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peer/mail_peer_stream.h"
#include "tests/peer/peer_server.h"

namespace {

const char kMailAddress[] = "127.0.0.2";
const char kUser[] = "alice";
const char kPassword[] = "s3cret";

// Tests for execute permission and not mere existence, as it is used on programs about to be run.
bool Exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A port listening on addr (hex form of /proc/net/tcp, e.g. "0100007F").
bool Listening(const char* hexAddress, int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[32];
  snprintf(want, sizeof want, "%s:%04X", hexAddress, port);
  while (std::getline(f, line)) {
    // 0A is the kernel's code for the LISTEN state, so an established connection on the same port
    // does not count.
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

bool WaitListening(const char* hexAddress, int port) {
  // 200 tries 25 ms apart give a server about 5 seconds to start.
  for (int i = 0; i < 200; i++) {
    if (Listening(hexAddress, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Starts argv as a child in its own process group, output to logPath.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child leads its own group, so Stop can signal it together with any processes it starts.
  setpgid(0, 0);
  // Asks the kernel to send SIGTERM if the parent dies, so that a crashed test run does not leave
  // servers behind. The setting survives an ordinary execv.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv does not search PATH, so args[0] has to be a full path.
  execv(argv[0], argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process, which must not run or be flushed twice.
  _exit(127);
}

void Stop(pid_t* pid) {
  // Makes a second call harmless: pid is -1 after the first, and kill with a group of 1 or 0 would
  // hit far more than the child. The last test relies on this, as the suite teardown stops the
  // same servers again.
  if (*pid <= 0) return;
  // A negative pid addresses the whole process group made in Spawn.
  kill(-*pid, SIGTERM);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

// The result includes the "." and ".." entries, so it is two above the true number and serves only
// for comparing two calls. It is -1 if the process is gone.
int CountDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

std::string Base64Lines(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t a = static_cast<unsigned char>(data[i]);
    const uint32_t b = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    const uint32_t c = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
    // Three bytes form 24 bits, read out as four 6-bit indexes. A lone "M" (0x4D) gives v =
    // 0x4D0000, indexes 19 and 16, and so "TQ==".
    const uint32_t v = (a << 16) | (b << 8) | c;
    line += t[(v >> 18) & 63];
    line += t[(v >> 12) & 63];
    line += i + 1 < data.size() ? t[(v >> 6) & 63] : '=';
    line += i + 2 < data.size() ? t[v & 63] : '=';
    // line grows by four at a time, so it is cut at exactly 76 characters, which hold 57 input
    // bytes.
    if (line.size() >= 76) {
      out += line + "\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

// The dots are the point of this body: a line with a single dot ends a message in POP3 and SMTP,
// so a sender must double leading dots and the receiver must undo it. ".leading dot" travels as
// "..leading dot".
std::string TextMessage() {
  return "From: Alice <alice@test>\nTo: bob@test\nSubject: plain text\n"
         "Message-ID: <1@test>\nContent-Type: text/plain; charset=us-ascii\n\n"
         "Hello Bob,\n\n.\n..two dots\n.leading dot\n. \nend of text\n";
}

std::string HtmlMessage() {
  std::string html;
  for (int i = 0; i < 300; i++) html += "<p>Paragraph " + std::to_string(i) + " of the page</p>\n";
  return "From: alice@test\nTo: bob@test\nSubject: html\nMIME-Version: 1.0\n"
         "Content-Type: multipart/alternative; boundary=\"alt-1\"\n\n"
         "This is a multi-part message.\n--alt-1\nContent-Type: text/plain\n\nThe text part.\n"
         "--alt-1\nContent-Type: text/html; charset=utf-8\n\n<html><body>\n" + html +
         "</body></html>\n--alt-1--\nepilogue\n";
}

std::string AttachmentMessage(size_t bytes) {
  // The fixed seed yields the same bytes on each run, and random data hardly compresses beyond
  // what base64 added.
  std::mt19937 rng(16);
  std::string blob(bytes, '\0');
  for (char& c : blob) c = static_cast<char>(rng());
  return "From: alice@test\nTo: bob@test\nSubject: attachment\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"mix-2\"\n\n--mix-2\n"
         "Content-Type: text/plain\n\nSee the attachment.\n.\n--mix-2\n"
         "Content-Type: application/octet-stream; name=\"blob.bin\"\n"
         "Content-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"blob.bin\"\n\n" +
         Base64Lines(blob) + "--mix-2\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
         Base64Lines(blob.substr(0, 5000)) + "--mix-2--\n";
}

class MailEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checked first, before anything is created, so a machine without the tools skips the suite
    // with nothing to clean up.
    if (geteuid() != 0 || !Exists("/usr/sbin/dovecot") || !Exists("/usr/bin/swaks") ||
        !Exists("/usr/bin/mpop") || system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) {
      skipReason = "needs root, dovecot-pop3d, swaks, mpop and python3-aiosmtpd";
      return;
    }
    // The new namespace applies to this thread and to children and threads it makes later, so this
    // must precede every Spawn and the tunnel server. Loopback starts out down in it and has to be
    // brought up.
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
      skipReason = "cannot make a private network namespace";
      return;
    }
    char dir[] = "/tmp/qf-mail-e2e-XXXXXX";
    work = mkdtemp(dir);
    // mkdtemp creates the folder with mode 0700, which would shut those users out.
    chmod(work.c_str(), 0755);  // the mail servers' own users read in here
    source = QF_SOURCE_DIR;
    const std::string maildir = work + "/home/alice/Maildir";
    // Parents stand before their children, because mkdir makes one level at a time. cur, new and
    // tmp are the three folders a Maildir must have.
    for (const char* sub : {"", "/home", "/home/alice", "/home/alice/Maildir", "/home/alice/Maildir/cur",
                            "/home/alice/Maildir/new", "/home/alice/Maildir/tmp", "/run", "/state",
                            "/sink"}) {
      mkdir((work + sub).c_str(), 0755);
    }
    WriteFile(maildir + "/new/1.text", TextMessage());
    WriteFile(maildir + "/new/2.html", HtmlMessage());
    WriteFile(maildir + "/new/3.attachment", AttachmentMessage(2 * 1024 * 1024));
    WriteFile(work + "/upload.eml", AttachmentMessage(300 * 1024));
    WriteFile(work + "/passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
    WriteFile(work + "/dovecot.conf",
              "base_dir = " + work + "/run\nstate_dir = " + work + "/state\nlog_path = " + work +
                  "/dovecot.log\nprotocols = pop3\nlisten = " + kMailAddress +
                  "\nssl = no\ndisable_plaintext_auth = no\nfirst_valid_uid = 1\n"
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
                  work + "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" +
                  work + "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
                  "service pop3-login {\n  inet_listener pop3 {\n    address = " + kMailAddress +
                  "\n    port = 110\n  }\n}\nservice anvil {\n  chroot =\n}\n");
    // Has to follow the writing of the messages: they were created by root, and Dovecot opens the
    // mailbox as uid 65534, the user set in the userdb above.
    if (system(("chown -R 65534:65534 " + work + "/home").c_str()) != 0) {
      skipReason = "cannot hand the mailbox to nobody";
      return;
    }
    // -F keeps Dovecot in the foreground, so the pid from Spawn remains the one to stop.
    dovecot = Spawn({"/usr/sbin/dovecot", "-F", "-c", work + "/dovecot.conf"}, work + "/dovecot.out");
    sink = Spawn({"/usr/bin/python3", source + "/tests/e2e/mail_e2e_sink.py", kMailAddress, work + "/sink"},
                 work + "/sink.out");
    // Waiting for the ports matters because Spawn returns as soon as the process is forked, before
    // the server can accept anyone.
    ASSERT_TRUE(WaitListening("0200007F", 110)) << "dovecot did not start";
    ASSERT_TRUE(WaitListening("0200007F", 25)) << "the SMTP sink did not start";

    PeerConfig c;
    c.user = kUser;
    c.password = kPassword;
    peer = new PeerServer(c);
    // Listen comes first because the proxy's command line below needs the port from GetPort.
    ASSERT_TRUE(peer->Listen());
    MailPeerOptions options;
    options.greetingTimeoutMs = 3000;
    ServeMail(peer, options);
    peer->Start();

    // The proxy gets the same user and password as the tunnel server's configuration above, and
    // the mail server address that the clients' sessions are meant for.
    proxy = Spawn({QF_BINARY_DIR "/tunnel/qfproxy", "-e", kMailAddress, work + "/qfproxy.log", "info",
                   "18080", "127.0.0.1", std::to_string(peer->GetPort()), work + "/qfd.db", "3",
                   kUser, kPassword},
                  work + "/qfproxy.out");
    ASSERT_TRUE(WaitListening("0100007F", 110)) << "qfproxy did not listen on 110";
    ASSERT_TRUE(WaitListening("0100007F", 25)) << "qfproxy did not listen on 25";
  }

  static void TearDownTestSuite() {
    // The proxy goes first, while its tunnel server still exists; the mail servers behind that
    // follow last.
    Stop(&proxy);
    if (peer != nullptr) {
      peer->Stop();
      delete peer;
      peer = nullptr;
    }
    Stop(&sink);
    Stop(&dovecot);
    // work stays empty when the suite was skipped early, so nothing is removed then. Setting
    // QF_KEEP_E2E keeps the logs and messages for a look after a failure.
    if (!work.empty() && getenv("QF_KEEP_E2E") == nullptr) {
      if (system(("rm -rf " + work).c_str()) != 0) fprintf(stderr, "could not remove %s\n", work.c_str());
    }
  }

  void SetUp() override {
    // The suite setup only records the reason; the skip itself is raised here, before each test.
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  // Runs the client script; its last output line on failure.
  static int Client(const std::string& args, std::string* output) {
    const std::string cmd = "/usr/bin/python3 " + source + "/tests/e2e/mail_e2e_clients.py " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    return pclose(p);
  }

  static std::string Maildir() { return work + "/home/alice/Maildir"; }

  // These are static because one set of servers is shared by all tests of the suite, started and
  // stopped by the static functions above.
  inline static std::string skipReason;
  inline static std::string work;
  inline static std::string source;
  inline static pid_t dovecot = -1;
  inline static pid_t sink = -1;
  inline static pid_t proxy = -1;
  inline static PeerServer* peer = nullptr;
};

TEST_F(MailEndToEnd, Pop3ClientsRetrieveEveryMessageByteForByte) {
  std::string out;
  EXPECT_EQ(Client("pop3 " + Maildir() + " " + kUser + " " + kPassword, &out), 0) << out;
  out.clear();
  EXPECT_EQ(Client(std::string("mpop ") + Maildir() + " " + kUser + " " + kPassword + " " + work, &out), 0)
      << out;
  // Commands went coded, and the attachment came down as bzip2 in plain
  // packets: far fewer bytes than its base64 text.
  EXPECT_GT(peer->CountPackets(6), 0);
}

TEST_F(MailEndToEnd, SmtpClientsSubmitMessagesByteForByte) {
  std::string out;
  EXPECT_EQ(Client("smtp " + work + "/upload.eml " + work + "/sink", &out), 0) << out;
  out.clear();
  EXPECT_EQ(Client("swaks " + work + "/upload.eml " + work + "/sink " + kMailAddress, &out), 0) << out;
}

TEST_F(MailEndToEnd, ManySessionsLeaveNothingBehind) {
  // One session first, so that descriptors opened once (log, cache) count.
  std::string out;
  ASSERT_EQ(Client(std::string("loop 2 ") + kUser + " " + kPassword, &out), 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken after a pause, so that descriptors of the warm-up sessions have time to close and do not
  // inflate the baseline.
  const int before = CountDescriptors(proxy);
  // The counter runs over the life of the tunnel server, so earlier sessions have to be
  // subtracted.
  const int closesBefore = peer->CountPackets(4);
  out.clear();
  ASSERT_EQ(Client(std::string("loop 200 ") + kUser + " " + kPassword, &out), 0) << out;
  // Every session closed its tunnel stream once, and the descriptors are back.
  EXPECT_TRUE(peer->WaitFor([&] { return peer->CountPackets(4) - closesBefore >= 200; }, 10000));
  int after = -1;
  // The proxy may close descriptors a little after the client has finished, so the count gets up
  // to about 5 seconds to settle. Both a leak and a count below the baseline fail the check.
  for (int i = 0; i < 100; i++) {
    after = CountDescriptors(proxy);
    if (after == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, before);
}

TEST_F(MailEndToEnd, SilentMailServerGivesTheFailureLine) {
  // The real servers make way for listeners that never answer.
  Stop(&sink);
  // Neither server is started again, so a test that needs them has to stand before this one.
  Stop(&dovecot);
  const int pop3 = socket(AF_INET, SOCK_STREAM, 0);
  const int smtp = socket(AF_INET, SOCK_STREAM, 0);
  for (int fd : {pop3, smtp}) {
    int on = 1;
    // Earlier sessions can leave connections in TIME_WAIT on these ports, and without this option
    // bind could fail with the address in use.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kMailAddress, &a.sin_addr);
  a.sin_port = htons(110);
  ASSERT_EQ(bind(pop3, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(25);
  ASSERT_EQ(bind(smtp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept is never called, yet the kernel completes connections up to the backlog. The tunnel
  // server therefore connects normally and then waits for a greeting that does not come.
  ASSERT_EQ(listen(pop3, 4), 0);
  ASSERT_EQ(listen(smtp, 4), 0);
  std::string out;
  EXPECT_EQ(Client(std::string("fail-pop3 ") + kMailAddress, &out), 0) << out;
  out.clear();
  EXPECT_EQ(Client(std::string("fail-smtp ") + kMailAddress, &out), 0) << out;
  close(pop3);
  close(smtp);
  // Nothing listens at all: refused at once, the same line.
  out.clear();
  // With the sockets closed the connection is refused at once, so this covers the connect failure
  // where the two runs above covered the missing greeting.
  EXPECT_EQ(Client(std::string("fail-pop3 ") + kMailAddress, &out), 0) << out;
}

}  // namespace
