// Outside bytes for log lines: at most kLogTextBytes of them, printable
// ASCII as is, every other byte (and the backslash) escaped as \xNN, with
// "..." when cut. The result always goes in as a "%s" argument, never as a
// format, and the line also names the full length.
#ifndef QF_HTTP_LOG_TEXT_H
#define QF_HTTP_LOG_TEXT_H

inline constexpr int kLogTextBytes = 64;
inline constexpr int kLogTextSize = kLogTextBytes * 4 + 4;

// Writes the NUL-terminated form of data[0, len) into out[kLogTextSize].
const char* FormatLogText(const char* data, int len, char* out);

#endif  // QF_HTTP_LOG_TEXT_H
