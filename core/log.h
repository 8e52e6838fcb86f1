// Logging: one process-wide dispatcher (the Logger behind GetLogger) hands
// every record to each registered LogWriter whose threshold the record's
// severity reaches.
//
// Call sites: Log(GetLogger(), severity, "Tag", callSite, "format", args...).
// The format is always a literal of the caller; outside text goes in as an
// argument (the format attribute makes the compiler check this).
//
// With no writer registered, a record goes to the standard-error fallback
// when standard error is a terminal, else to the system-log fallback; both
// take severity 4 (error) and above.
//
// Ownership: the Logger owns its two fallbacks. Registered writers are
// deleted by Log once flagged `removed`, and by RemoveAllWriters; the Logger
// destructor leaves them alone.
#ifndef QF_CORE_LOG_H
#define QF_CORE_LOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/object.h"

// Higher is more severe.
enum LogSeverity {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogNotice = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogCritical = 5,
  kLogAlert = 6,
  kLogEmergency = 7,
};

class LogWriter : public Object {
 public:
  explicit LogWriter(int threshold) : threshold(threshold), removed(false) {}
  ~LogWriter() override = default;
  // Writes one record; failures lose the record and are not reported.
  virtual void Write(int severity, const char* format, va_list arguments, const char* tag,
                     int line) = 0;

  int threshold;  // lowest severity taken
  bool removed;   // the next Log call deletes the writer
};

// Records "<asctime without newline> <tag>.<line>[<pid>]: <message>\n",
// flushed at once. The severity is not written.
class LogFileWriter : public LogWriter {
 public:
  // Opens path for appending and owns it. When it cannot be opened, writes
  // "Error: Could not open log file <path> for writing\n" to standard error
  // and ends the process with exit(-1) (status 255).
  LogFileWriter(const char* path, int threshold);
  // Uses an open stream (stdout, stderr) without owning it.
  LogFileWriter(FILE* file, int threshold);
  ~LogFileWriter() override;
  void Write(int severity, const char* format, va_list arguments, const char* tag,
             int line) override;

  FILE* file;
  bool ownsFile;
};

// Sends "<tag>.<line>: <message>" to the system logger at priority
// 7 - severity; messages of 8192 bytes or more are cut to 8188 and "...".
class LogSyslogWriter : public LogWriter {
 public:
  // openlog(NULL, LOG_PID | LOG_NDELAY, facility).
  LogSyslogWriter(int facility, int threshold);
  ~LogSyslogWriter() override;  // closelog
  void Write(int severity, const char* format, va_list arguments, const char* tag,
             int line) override;
};

// Formats a system-log message into buf (8192 bytes), cutting an overlong
// one to its first 8188 characters and "..."; returns the text's length.
inline constexpr int kSyslogMessageSize = 8192;
int FormatSyslogMessage(char* buf, const char* format, va_list arguments);

class Logger {
 public:
  static constexpr int kMaxWriters = 16;

  // No writers; makes the syslog fallback (user facility) and the stderr
  // fallback, both at threshold 4.
  Logger();
  // Deletes the two fallbacks only.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores writer in the next free slot (at most kMaxWriters; a writer
  // beyond that is deleted and not registered). The logger deletes it later.
  void AddWriter(LogWriter* writer);
  // Deletes every registered writer.
  void RemoveAllWriters();
  // Flags every registered writer, so the next Log deletes them.
  void MarkAllWritersRemoved();

  LogWriter* writers[kMaxWriters];
  uint32_t count;
  LogWriter* syslogFallback;
  LogWriter* stderrFallback;
};

// The process-wide logger.
Logger* GetLogger();

void Log(Logger* logger, int severity, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogV(Logger* logger, int severity, const char* tag, int line, const char* format,
          va_list arguments) __attribute__((format(printf, 5, 0)));

#endif  // QF_CORE_LOG_H
