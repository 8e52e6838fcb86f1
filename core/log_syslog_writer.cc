/*
 * Formats each record into a fixed stack buffer and sends it to syslog under a converted priority.
 */
#include <syslog.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/log.h"

int FormatSyslogMessage(char* buf, const char* format, va_list arguments) {
  const int n = vsnprintf(buf, kSyslogMessageSize, format, arguments);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if (n >= kSyslogMessageSize) {
    // The four bytes are three dots and the NUL, placed at 8188 to 8191.
    memcpy(buf + kSyslogMessageSize - 4, "...", 4);
    return kSyslogMessageSize - 1;
  }
  return n;
}

LogSyslogWriter::LogSyslogWriter(int facility, int threshold) : LogWriter(threshold) {
  openlog(NULL, LOG_PID | LOG_NDELAY, facility);
}

LogSyslogWriter::~LogSyslogWriter() { closelog(); }

void LogSyslogWriter::Write(int severity, const char* format, va_list arguments,
                            const char* tag, int line) {
  char message[kSyslogMessageSize];
  FormatSyslogMessage(message, format, arguments);
  // System-log priorities count down to the most urgent: severity 4 becomes 3 (LOG_ERR) and 7
  // becomes 0. Clamping keeps odd severities out of the facility bits.
  int priority = 7 - severity;
  if (priority < 0) priority = 0;
  if (priority > 7) priority = 7;
  syslog(priority, "%s.%d: %s", tag, line, message);
}
