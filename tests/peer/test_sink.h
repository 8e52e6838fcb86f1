// Base for the bottom streams of tests, fuzz harnesses, benchmarks and the
// loopback peer.
// Header-only so that programs which link only the libraries can use it.
#pragma once

#include <string>

#include "core/stream.h"

// A bottom stream that is always open and never holds bytes. A derived class
// owns what it keeps and supplies Write(); every slot below is the
// pass-through case and may be overridden where a test needs otherwise:
//   WritePlain, WriteRaw  -> Write() (the sink does not care how bytes come)
//   WritePlainAt          -> kWriteFailure, nothing written (no random access)
//   GetPosition, Flush, GetPendingBytes -> 0; IsOpen, IsEmpty -> true;
//   IsClosePending -> false; Close and the packet slots do nothing.
class TestSink : public WriteStream {
 public:
  WriteStatus WritePlain(const char* d, int n, bool l, int* w) override { return Write(d, n, l, w); }
  WriteStatus WritePlainAt(const char*, int, int, bool, int* w) override {
    *w = 0;
    return kWriteFailure;
  }
  int GetPosition() override { return 0; }
  int Flush() override { return 0; }
  void Close() override {}
  bool IsOpen() override { return true; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return true; }
  int GetPendingBytes() override { return 0; }
  void BeginPacket() override {}
  void EndPacket() override {}
  WriteStatus WriteRaw(const char* d, int n, bool l, int* w) override { return Write(d, n, l, w); }
  void Rewind() override {}
  void MarkPacket() override {}
  void ReleasePacket() override {}
  void OnRetract(int) override {}
};

// Keeps every byte written, in order; owns `bytes`. Its position and pending
// count are the bytes kept, and a retract drops the newest of them.
class CollectingSink : public TestSink {
 public:
  WriteStatus Write(const char* d, int n, bool, int* w) override {
    if (d != nullptr && n > 0) bytes.append(d, static_cast<size_t>(n));
    if (w != nullptr) *w = n > 0 ? n : 0;
    return kWriteAccepted;
  }
  WriteStatus WritePlainAt(const char*, int, int, bool, int* w) override {
    if (w != nullptr) *w = 0;
    return kWriteFailure;
  }
  int GetPosition() override { return static_cast<int>(bytes.size()); }
  bool IsEmpty() override { return bytes.empty(); }
  int GetPendingBytes() override { return static_cast<int>(bytes.size()); }
  void OnRetract(int n) override { bytes.resize(bytes.size() - static_cast<size_t>(n)); }

  std::string bytes;
};
