// Log dispatch: record format, thresholds, removal of flagged writers and
// the fallbacks used when no writer is registered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"

namespace {

// Keeps every message it is given, with its severity; counts its deletion.
struct RecordingWriter : LogWriter {
  // Both pointers are borrowed. The destructor touches deaths but not out, so a vector may go out
  // of scope before the logger that holds this writer, while the counter must outlive it.
  RecordingWriter(int threshold, std::vector<std::string>* out, int* deaths = nullptr)
      : LogWriter(threshold), out(out), deaths(deaths) {}
  ~RecordingWriter() override {
    if (deaths) ++*deaths;
  }
  void Write(int severity, const char* format, va_list arguments, const char* tag,
             int line) override {
    // vsnprintf cuts a longer message to 255 characters plus the terminator, so tests that compare
    // whole records need short ones.
    char text[256];
    vsnprintf(text, sizeof text, format, arguments);
    out->push_back(std::to_string(severity) + " " + tag + "." + std::to_string(line) + " " +
                   text);
  }
  std::vector<std::string>* out;
  int* deaths;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

// The process id in the name keeps test processes that run at the same time off each other's
// files.
std::string TempPath(const char* name) {
  return std::string(testing::TempDir()) + name + std::to_string(getpid());
}

// The day of the month is padded with a space, not a zero, so the 4th appears as " 4"; hence the
// blank in the first class of that pair.
const char kAsctime[] =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

TEST(LogTest, FileRecordFormat) {
  const std::string path = TempPath("qf_log_record");
  unlink(path.c_str());
  {
    // The file starts with a line of its own, so the match below also proves that the writer
    // appends instead of truncating.
    FILE* pre = fopen(path.c_str(), "w");
    fputs("earlier line\n", pre);
    fclose(pre);
  }
  Logger logger;
  logger.AddWriter(new LogFileWriter(path.c_str(), kLogNotice));
  Log(&logger, kLogNotice, "CmdCx", 381, "Automatic reconnection after tunnel was dropped");
  // Outside text is an argument, never the format.
  Log(&logger, kLogError, "sock", 7, "%s", "100% %s %n");
  // The file writer flushes each record at once: it is there before it closes.
  const std::string text = ReadFile(path);
  logger.RemoveAllWriters();

  const std::string pid = std::to_string(getpid());
  // regex_match must consume the whole file, so an extra, missing or reordered record fails the
  // test, not just a malformed one.
  std::regex want(std::string("earlier line\n") + kAsctime + " CmdCx\\.381\\[" + pid +
                  "\\]: Automatic reconnection after tunnel was dropped\n" + kAsctime +
                  " sock\\.7\\[" + pid + "\\]: 100% %s %n\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  unlink(path.c_str());
}

TEST(LogTest, ThresholdsPerWriter) {
  std::vector<std::string> low, high;
  Logger logger;
  logger.AddWriter(new RecordingWriter(kLogDebug, &low));
  logger.AddWriter(new RecordingWriter(kLogWarning, &high));
  Log(&logger, kLogInfo, "Px", 1, "n=%d", 1);
  Log(&logger, kLogWarning, "Px", 2, "n=%d", 2);
  Log(&logger, kLogEmergency, "Px", 3, "n=%d", 3);
  // A threshold is inclusive: the warning (3) reaches the writer set to kLogWarning, while the
  // info record (1) stops at the debug writer.
  EXPECT_EQ(low, (std::vector<std::string>{"1 Px.1 n=1", "3 Px.2 n=2", "7 Px.3 n=3"}));
  EXPECT_EQ(high, (std::vector<std::string>{"3 Px.2 n=2", "7 Px.3 n=3"}));
  logger.RemoveAllWriters();
  EXPECT_EQ(logger.count, 0u);
}

TEST(LogTest, FlaggedWritersAreDeletedAndTheRestServed) {
  std::vector<std::string> first, second, third;
  int deaths = 0;
  Logger logger;
  logger.AddWriter(new RecordingWriter(kLogDebug, &first, &deaths));
  logger.AddWriter(new RecordingWriter(kLogDebug, &second, &deaths));
  LogWriter* survivor = new RecordingWriter(kLogDebug, &third, &deaths);
  logger.AddWriter(survivor);
  // Two neighbours are flagged on purpose: if removing the first shifted the second into its slot
  // and the loop then moved on, the second would be missed.
  logger.writers[0]->removed = true;
  logger.writers[1]->removed = true;
  // Setting the flag deletes nothing by itself; this call drops the flagged writers and then
  // serves the one left.
  Log(&logger, kLogInfo, "CTunHnd", 9, "after removal");
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(logger.count, 1u);
  EXPECT_EQ(logger.writers[0], survivor);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third, (std::vector<std::string>{"1 CTunHnd.9 after removal"}));

  // Every writer flagged: the record is written nowhere, not to a fallback.
  logger.MarkAllWritersRemoved();
  std::vector<std::string> fallback;
  delete logger.syslogFallback;
  logger.syslogFallback = new RecordingWriter(kLogDebug, &fallback);
  Log(&logger, kLogError, "CTunHnd", 10, "lost");
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(logger.count, 0u);
  EXPECT_TRUE(fallback.empty());
}

// Runs fn with file descriptor 2 replaced by fd, then puts it back.
template <typename Fn>
void WithStderr(int fd, Fn fn) {
  // Flushing before each switch sends buffered text to the descriptor it was written for; without
  // the second flush, output of fn could land on the restored stderr.
  fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
}

TEST(LogTest, FallbackToTerminalStderr) {
  // The slave side of a pseudo-terminal counts as a terminal, so the test needs no real one.
  // O_NOCTTY keeps it from becoming the controlling terminal of the process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  std::vector<std::string> syslogged;
  Logger logger;
  delete logger.syslogFallback;
  logger.syslogFallback = new RecordingWriter(kLogDebug, &syslogged);
  WithStderr(slave, [&] {
    Log(&logger, kLogWarning, "TunRS", 5, "below the fallback threshold");
    Log(&logger, kLogError, "TunRS", 6, "value %d", 42);
  });
  close(slave);

  std::string got;
  char chunk[512];
  ssize_t n;
  // Without O_NONBLOCK, the read after the last byte could wait for more output instead of ending
  // the loop.
  fcntl(master, F_SETFL, O_NONBLOCK);
  while ((n = read(master, chunk, sizeof chunk)) > 0) got.append(chunk, n);
  close(master);
  // The terminal turns "\n" into "\r\n".
  std::regex want(std::string(kAsctime) + " TunRS\\.6\\[" + std::to_string(getpid()) +
                  "\\]: value 42\r?\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  EXPECT_TRUE(syslogged.empty());
}

TEST(LogTest, FallbackToSystemLogWhenStderrIsNoTerminal) {
  const std::string path = TempPath("qf_log_stderr");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> syslogged;
  Logger logger;
  delete logger.syslogFallback;
  // A regular file is no terminal, so records go to this writer. Its own threshold applies: the
  // warning (3) is dropped and the critical record (5) is kept.
  logger.syslogFallback = new RecordingWriter(kLogError, &syslogged);
  WithStderr(fd, [&] {
    Log(&logger, kLogWarning, "hhp", 1, "dropped");
    Log(&logger, kLogCritical, "hhp", 2, "kept");
  });
  close(fd);
  EXPECT_EQ(syslogged, (std::vector<std::string>{"5 hhp.2 kept"}));
  EXPECT_EQ(ReadFile(path), "");
  unlink(path.c_str());
}

// Turns a plain argument list into the va_list that FormatSyslogMessage takes, and passes its
// returned length through.
int Format(char* buf, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = FormatSyslogMessage(buf, format, arguments);
  va_end(arguments);
  return n;
}

TEST(LogTest, SystemLogMessagesAreCutAt8191) {
  static char buf[kSyslogMessageSize];
  const std::string exact(8191, 'a');
  EXPECT_EQ(Format(buf, "%s", exact.c_str()), 8191);
  EXPECT_EQ(std::string(buf), exact);

  // One character too many costs four: the text is cut to 8188 and "..." fills it up to 8191, so a
  // cut message is as long as the longest uncut one.
  const std::string over(8192, 'b');
  EXPECT_EQ(Format(buf, "%s", over.c_str()), 8191);
  EXPECT_EQ(std::string(buf), std::string(8188, 'b') + "...");
}

TEST(LogDeathTest, UnopenableLogFileEndsTheProcess) {
  // EXPECT_EXIT runs the constructor in a child process, so its exit does not end the test run.
  // The anchors require this message to be all that the child prints to stderr.
  EXPECT_EXIT(LogFileWriter("/nonexistent-dir/qf.log", kLogInfo), testing::ExitedWithCode(255),
              "^Error: Could not open log file /nonexistent-dir/qf.log for writing\n$");
}

}  // namespace
