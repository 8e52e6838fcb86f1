// A log writer for tests that keeps every record as "tag.line: text".
#ifndef QF_TESTS_HTTP_RECORDING_LOG_H
#define QF_TESTS_HTTP_RECORDING_LOG_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

// Keeps "tag.line: text" of every record.
class RecordingLog : public LogWriter {
 public:
  RecordingLog() : LogWriter(0) {}
  void Write(int, const char* format, va_list arguments, const char* tag, int line) override {
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    records().push_back(std::string(tag) + "." + std::to_string(line) + ": " + text);
  }
  static std::vector<std::string>& records() {
    static std::vector<std::string> r;
    return r;
  }
  static void Install() {
    records().clear();
    GetLogger()->RemoveAllWriters();
    GetLogger()->AddWriter(new RecordingLog);
  }
  static bool Has(const std::string& s) {
    for (const std::string& r : records()) {
      if (r == s) return true;
    }
    return false;
  }
};

#endif  // QF_TESTS_HTTP_RECORDING_LOG_H
