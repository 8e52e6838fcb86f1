/*
 * Passes each record from Log through LogV to the writers held in the Logger's array, or to one of
 * two built-in fallbacks while that array is empty. Slots 0 to count - 1 hold the registered
 * writers without gaps, and adding, flagging, deleting and writing all depend on that. Flagging a
 * writer only marks it; LogV deletes marked writers before it hands out the record.
 */
#include "core/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstddef>

namespace {
Logger gLogger;
}  // namespace

Logger* GetLogger() { return &gLogger; }

Logger::Logger() : count(0), syslogFallback(NULL), stderrFallback(NULL) {
  for (int i = 0; i < kMaxWriters; i++) writers[i] = NULL;
  syslogFallback = new LogSyslogWriter(LOG_USER, kLogError);
  stderrFallback = new LogFileWriter(stderr, kLogError);
}

Logger::~Logger() {
  delete syslogFallback;
  syslogFallback = NULL;
  delete stderrFallback;
  stderrFallback = NULL;
}

void Logger::AddWriter(LogWriter* writer) {
  if (writer == NULL) return;
  if (count >= static_cast<uint32_t>(kMaxWriters)) {
    delete writer;
    return;
  }
  writers[count++] = writer;
}

void Logger::RemoveAllWriters() {
  for (uint32_t i = 0; i < count; i++) {
    delete writers[i];
    writers[i] = NULL;
  }
  count = 0;
}

void Logger::MarkAllWritersRemoved() {
  for (uint32_t i = 0; i < count; i++) writers[i]->removed = true;
}

void LogV(Logger* logger, int severity, const char* tag, int line, const char* format,
          va_list arguments) {
  if (logger == NULL) return;
  if (logger->count == 0) {
    LogWriter* fallback = NULL;
    if (logger->stderrFallback != NULL && isatty(fileno(stderr))) {
      fallback = logger->stderrFallback;
    } else if (logger->syslogFallback != NULL) {
      fallback = logger->syslogFallback;
    }
    if (fallback != NULL && severity >= fallback->threshold) {
      va_list copy;
      va_copy(copy, arguments);
      fallback->Write(severity, format, copy, tag, line);
      va_end(copy);
    }
    return;
  }
  // Drop flagged writers; the last writer moves into the freed slot and is
  // looked at before the index advances.
  for (uint32_t i = 0; i < logger->count; i++) {
    // With writers A, B, C and both A and C flagged, slot 0 takes C, then B, and count ends at 1.
    // The bound is tested again here because removing the last writer leaves NULL in slot i.
    while (i < logger->count && logger->writers[i]->removed) {
      delete logger->writers[i];
      logger->count--;
      logger->writers[i] = logger->writers[logger->count];
      logger->writers[logger->count] = NULL;
    }
  }
  for (uint32_t i = 0; i < logger->count; i++) {
    LogWriter* w = logger->writers[i];
    if (w->threshold <= severity) {
      // Formatting uses up a va_list, so each writer gets its own copy and the caller's list stays
      // usable for the next one.
      va_list copy;
      va_copy(copy, arguments);
      w->Write(severity, format, copy, tag, line);
      va_end(copy);
    }
  }
}

void Log(Logger* logger, int severity, const char* tag, int line, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(logger, severity, tag, line, format, arguments);
  va_end(arguments);
}
