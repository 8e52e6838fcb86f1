// Shared pieces of the mail tests: byte sinks and sources, message builders,
// the sample corpus and piece splitters.
#ifndef QF_TESTS_MAIL_MAIL_TEST_UTIL_H
#define QF_TESTS_MAIL_MAIL_TEST_UTIL_H

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/stream.h"

namespace mailtest {

// Collects everything written; pending bytes are those not yet drained.
class StringSink : public WriteStream {
 public:
  std::string data;
  // Index into data up to which bytes count as taken. Nothing in the class advances it, so a test
  // with autoDrain off moves it by hand and keeps it at or below data.size(), or the pending count
  // goes negative.
  size_t drained = 0;
  // Counts calls that reach Write, including empty ones and those forwarded by WritePlain and
  // WriteRaw; WritePlainAt is not counted.
  int writes = 0;
  // A client that takes everything at once: nothing stays pending.
  bool autoDrain = true;

  WriteStatus Write(const char* d, int len, bool, int* written) override {
    writes++;
    if (len > 0) data.append(d, len);
    *written = len > 0 ? len : 0;
    return kWriteAccepted;
  }
  WriteStatus WritePlain(const char* d, int len, bool last, int* written) override {
    return Write(d, len, last, written);
  }
  WriteStatus WritePlainAt(const char* d, int len, int offset, bool, int* written) override {
    // Growing first keeps replace within the string: with 4 bytes held, 3 bytes at offset 3 extend
    // data to 6 and overwrite the old last byte.
    if (static_cast<size_t>(offset) + len > data.size()) data.resize(offset + len);
    data.replace(offset, len, d, len);
    *written = len;
    return kWriteAccepted;
  }
  int GetPosition() override { return static_cast<int>(data.size()); }
  int Flush() override { return 0; }
  void Close() override {}
  bool IsOpen() override { return true; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return GetPendingBytes() == 0; }
  int GetPendingBytes() override {
    return autoDrain ? 0 : static_cast<int>(data.size() - drained);
  }
  void BeginPacket() override {}
  void EndPacket() override {}
  WriteStatus WriteRaw(const char* d, int len, bool last, int* written) override {
    return Write(d, len, last, written);
  }
  void Rewind() override {}
  void MarkPacket() override {}
  void ReleasePacket() override {}
  // Takes the last n bytes back out of data; n must not exceed its size, and drained is left as it
  // was.
  void OnRetract(int n) override { data.resize(data.size() - n); }
};

// Bytes of a shared string, served from a shared cursor (several tunnel
// readers read one tunnel).
struct Wire {
  std::string bytes;
  size_t pos = 0;
};

class WireSource : public ReadStream {
 public:
  explicit WireSource(Wire* w) : wire(w) {}
  // A negative max takes all that is left. At the end of the bytes the call still returns true
  // with a count of 0, so a reader has to look at the count to see that nothing came.
  bool Read(Buffer* dest, int max, int* count) override {
    size_t left = wire->bytes.size() - wire->pos;
    int n = max < 0 ? static_cast<int>(left) : std::min<int>(max, static_cast<int>(left));
    if (n > 0) dest->Append(wire->bytes.data() + wire->pos, n);
    wire->pos += n;
    if (count != nullptr) *count = n;
    return true;
  }
  // Borrowed, so the Wire must outlive every source that reads it.
  Wire* wire;
};

// A file that can't be opened gives an empty string, not an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// LF line ends become CR LF (existing CR LF stay), lines that begin with a
// dot are dot-stuffed, and the end line is appended: the message as it
// crosses SMTP or POP3.
inline std::string ToWire(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 20 + 8);
  // Starts true so that a dot at the very beginning of the text is stuffed too. For example,
  // "a\n.b" becomes "a\r\n..b\r\n.\r\n".
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  // The min keeps the start position from wrapping below zero for one-byte output. Empty text
  // skips this step and yields the end line alone.
  if (!out.empty() && out.compare(out.size() - std::min<size_t>(2, out.size()), 2, "\r\n") != 0)
    out += "\r\n";
  return out + ".\r\n";
}

inline std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  const std::string dir = "/work/shared/corpus/mail";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so sorting keeps runs repeatable. A missing directory yields an
  // empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// Piece lengths covering len: random sizes in [1, maxPiece].
inline std::vector<int> RandomPieces(size_t len, int maxPiece, unsigned seed) {
  std::vector<int> out;
  std::mt19937 rng(seed);
  while (len > 0) {
    // maxPiece must be at least 1, as the remainder is taken by it. The same seed gives the same
    // split.
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxPiece));
    // Clips the last piece so that the lengths add up to exactly len.
    if (static_cast<size_t>(n) > len) n = static_cast<int>(len);
    out.push_back(n);
    len -= n;
  }
  return out;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string Base64Lines(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into 24 bits, missing ones as zero, then cuts them into four 6-bit
    // indexes. The single byte 0x41 gives indexes 16 and 16, hence "QQ==".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    line += t[(v >> 18) & 63];
    line += t[(v >> 12) & 63];
    line += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    line += i + 2 < in.size() ? t[v & 63] : '=';
    // Lines grow four characters at a time, so they break at exactly 76, which is 57 input bytes.
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

inline std::string QuotedPrintable(const std::string& in) {
  std::string out;
  int col = 0;
  char hex[4];
  for (unsigned char c : in) {
    // Only LF is a line end here; a CR in the input is escaped as =0D, so text should come with
    // bare LF ends.
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    // Checked before adding: a column of 71 can still grow by an escape to 74, and the soft
    // break's "=" makes 75, within the 76 that quoted-printable allows.
    if (col >= 72) {
      out += "=\r\n";
      col = 0;
    }
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      out += static_cast<char>(c);
      col++;
    } else {
      snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
      col += 3;
    }
  }
  return out;
}

// Runs a shell command over input and returns its standard output.
inline std::string RunFilter(const std::string& command, const std::string& input) {
  // A writable array, because mkstemp replaces the X's in place and the name is used again below.
  char path[] = "/tmp/mailtestXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), f);
  // Closing flushes the input to disk, so it must come before the command starts.
  fclose(f);
  // popen gives a pipe in one direction only, so the input comes from a file. In a pipeline the
  // redirection applies to the last command.
  std::string cmd = command + " < " + path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to finish before the file is removed. Its exit status is dropped, so a
    // failed command shows only in its output.
    pclose(p);
  }
  unlink(path);
  return out;
}

}  // namespace mailtest

#endif  // QF_TESTS_MAIL_MAIL_TEST_UTIL_H
