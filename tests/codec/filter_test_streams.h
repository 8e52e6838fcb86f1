// Test streams for the codec and bzip2 filters: a bottom stream that records
// every call it receives, a read source that serves fixed bytes, and a log
// writer that keeps the records it is given.
#ifndef QF_TESTS_CODEC_FILTER_TEST_STREAMS_H
#define QF_TESTS_CODEC_FILTER_TEST_STREAMS_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/log.h"
#include "core/stream.h"

// Keeps the bytes that reach the bottom of a chain, nothing else (for long
// runs where a record of every call would be too much).
class CollectingStream : public LayeredWriteStream {
 public:
  CollectingStream() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* d, int n, bool l, int* w) override { return WriteRaw(d, n, l, w); }
  WriteStatus WriteRaw(const char* d, int n, bool, int* w) override {
    if (n > 0) bytes.append(d, static_cast<size_t>(n));
    *w = n;
    return kWriteAccepted;
  }
  void BeginPacket() override {}
  void EndPacket() override {}
  std::string bytes;
};

// Records the calls that reach the bottom of a chain. Every BeginPacket
// starts a new unit; bytes from Write and WriteRaw go to the current unit.
class RecordingStream : public LayeredWriteStream {
 public:
  struct Call {
    char kind;  // 'B' begin, 'E' end, 'R' raw write, 'W' write, 'T' retract
    int len;
    bool last;
  };

  RecordingStream() : LayeredWriteStream(nullptr) {}

  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return Take('W', data, len, last, written);
  }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override {
    return Take('R', data, len, last, written);
  }
  void BeginPacket() override {
    calls.push_back({'B', 0, false});
    units.emplace_back();
  }
  void EndPacket() override { calls.push_back({'E', 0, false}); }
  void Retract(int n) override {
    calls.push_back({'T', n, false});
    std::string& u = Unit();
    u.resize(u.size() > static_cast<size_t>(n) ? u.size() - n : 0);
    all.resize(all.size() > static_cast<size_t>(n) ? all.size() - n : 0);
  }

  std::string Kinds() const {
    std::string s;
    for (const Call& c : calls) s += c.kind;
    return s;
  }
  void Reset() {
    calls.clear();
    units.clear();
    all.clear();
  }

  std::vector<Call> calls;
  std::vector<std::string> units;  // bytes per BeginPacket
  std::string all;                 // every byte taken
  WriteStatus answer = kWriteAccepted;

 private:
  std::string& Unit() {
    if (units.empty()) units.emplace_back();
    return units.back();
  }
  WriteStatus Take(char kind, const char* data, int len, bool last, int* written) {
    calls.push_back({kind, len, last});
    if (data != nullptr && len > 0) {
      Unit().append(data, len);
      all.append(data, len);
    }
    *written = len > 0 ? len : 0;
    return answer;
  }
};

// Serves fixed bytes, at most `max` per read.
class BytesSource : public ReadStream {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Read(Buffer* dest, int max, int* count) override {
    int left = static_cast<int>(bytes_.size() - pos_);
    int n = max < left ? max : left;
    *count = 0;
    if (n > 0 && dest->Append(bytes_.data() + pos_, n)) {
      pos_ += n;
      *count = n;
    }
    return true;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Keeps every record of the process-wide logger while it is registered.
class CapturingLogWriter : public LogWriter {
 public:
  struct Record {
    int severity;
    std::string tag;
    int line;
    std::string text;
  };
  CapturingLogWriter() : LogWriter(0) {}
  void Write(int severity, const char* format, va_list arguments, const char* tag,
             int line) override {
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, arguments);
    records->push_back({severity, tag, line, buf});
  }
  std::vector<Record>* records = nullptr;
};

// Registers a CapturingLogWriter for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    writer_ = new CapturingLogWriter();
    writer_->records = &records;
    GetLogger()->AddWriter(writer_);
  }
  ~LogCapture() { GetLogger()->RemoveAllWriters(); }
  std::vector<CapturingLogWriter::Record> records;

 private:
  CapturingLogWriter* writer_;
};

#endif  // QF_TESTS_CODEC_FILTER_TEST_STREAMS_H
