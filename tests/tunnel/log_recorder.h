// LogRecorder: a log writer that keeps every record, for tests that check
// the system's log lines.
#ifndef QF_TESTS_TUNNEL_LOG_RECORDER_H
#define QF_TESTS_TUNNEL_LOG_RECORDER_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

// Every log record as "tag.line: text".
class LogRecorder : public LogWriter {
 public:
  static std::vector<std::string>& Records() {
    static std::vector<std::string> records;
    return records;
  }
  static void Install() {
    Records().clear();
    GetLogger()->RemoveAllWriters();
    GetLogger()->AddWriter(new LogRecorder());
  }
  static bool Has(const std::string& text) {
    for (const auto& r : Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  LogRecorder() : LogWriter(0) {}
  void Write(int, const char* format, va_list arguments, const char* tag, int line) override {
    char text[1024];
    vsnprintf(text, sizeof(text), format, arguments);
    Records().push_back(std::string(tag) + "." + std::to_string(line) + ": " + text);
  }
};

#endif  // QF_TESTS_TUNNEL_LOG_RECORDER_H
