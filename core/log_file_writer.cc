/*
 * Writes log records as text lines to a stdio stream that is either opened from a path or borrowed
 * from the caller; ownsFile records which, and so whether the destructor closes it.
 */
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/text_utils.h"

LogFileWriter::LogFileWriter(const char* path, int threshold)
    : LogWriter(threshold), file(NULL), ownsFile(true) {
  file = fopen(path, "a");
  if (file == NULL) {
    fprintf(stderr, "Error: Could not open log file %s for writing\n", path);
    exit(-1);
  }
}

LogFileWriter::LogFileWriter(FILE* stream, int threshold)
    : LogWriter(threshold), file(stream), ownsFile(false) {}

LogFileWriter::~LogFileWriter() {
  if (ownsFile && file != NULL) fclose(file);
  file = NULL;
}

void LogFileWriter::Write(int, const char* format, va_list arguments, const char* tag,
                          int line) {
  if (file == NULL) return;
  const time_t now = time(NULL);
  struct tm local;
  char text[64] = "";
  // asctime_r ends its text with a newline, which is trimmed to keep the record on one line. If
  // the conversion fails, text is still empty and the record is written without a time.
  if (localtime_r(&now, &local) != NULL && asctime_r(&local, text) != NULL) {
    TrimTrailingWhiteSpace(text);
  }
  fprintf(file, "%s %s.%d[%d]: ", text, tag, line, static_cast<int>(getpid()));
  vfprintf(file, format, arguments);
  fprintf(file, "\n");
  fflush(file);
}
