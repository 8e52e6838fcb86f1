/*
 * Checks how stream layers are stacked, forward calls and own what lies below them, on the write
 * side and the read side. Calls enter at the top layer and travel down to a bottom stream, which
 * records them in a log shared with the test. Deleting a layer deletes whatever is still attached
 * beneath it, so a layer must be detached or popped before it can be deleted alone. Death counters
 * held outside the streams show that each object is destroyed exactly once. A tee adds a second
 * branch that is offered what the first one accepted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "core/stream.h"
#include "core/tee_write_stream.h"

namespace {

// A bottom stream that records what reaches it. It takes at most `limit`
// bytes per write and answers `status`.
class SinkStream : public WriteStream {
 public:
  // The log and the counter are borrowed and must outlive the stream, since its destructor still
  // writes to the counter.
  SinkStream(std::vector<std::string>* log, const char* name, int* deaths)
      : log(log), name(name), deaths(deaths) {}
  ~SinkStream() override { ++*deaths; }

  // Byte count and status are independent: with limit 5 and 20 bytes offered it stores 5 and
  // reports 5, even when status is a failure. The tee tests depend on this.
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    int n = len < limit ? len : limit;
    bytes.append(data, n);
    lastFlag = last;
    *written = n;
    log->push_back(name + ":write");
    return status;
  }
  // Leaves two log entries, "plain" and then the "write" added by the call to Write.
  WriteStatus WritePlain(const char* data, int len, bool last, int* written) override {
    log->push_back(name + ":plain");
    return Write(data, len, last, written);
  }
  // Claims the whole length but stores nothing, so GetPosition does not move.
  WriteStatus WritePlainAt(const char*, int len, int offset, bool, int* written) override {
    log->push_back(name + ":plainAt" + std::to_string(offset));
    *written = len;
    return kWriteAccepted;
  }
  int GetPosition() override { return (int)bytes.size(); }
  int Flush() override {
    log->push_back(name + ":flush");
    // An arbitrary value, like the 42 of GetPendingBytes, that shows up at the top only if each
    // layer passes the result back.
    return 7;
  }
  void Close() override {
    log->push_back(name + ":close");
    open = false;
  }
  bool IsOpen() override { return open; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return true; }
  int GetPendingBytes() override { return 42; }
  void BeginPacket() override { log->push_back(name + ":begin"); }
  void EndPacket() override { log->push_back(name + ":end"); }
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override {
    WriteStatus s = Write(data, len, last, written);
    // Counts the bytes taken, not those offered, and does so at the bottom stream alone.
    packetByteCount += *written;
    // Replaces the entry that Write just added, so a raw write leaves one entry where a plain one
    // leaves two.
    log->back() = name + ":raw";
    return s;
  }
  void Rewind() override { log->push_back(name + ":rewind"); }
  void MarkPacket() override { log->push_back(name + ":mark"); }
  void ReleasePacket() override { log->push_back(name + ":release"); }
  // Drops the last n stored bytes. n must not exceed what is stored, or the unsigned subtraction
  // wraps round to a huge size.
  void OnRetract(int n) override {
    log->push_back(name + ":onRetract" + std::to_string(n));
    bytes.resize(bytes.size() - n);
  }

  std::vector<std::string>* log;
  std::string name;
  int* deaths;
  std::string bytes;
  int limit = 1 << 30;
  WriteStatus status = kWriteAccepted;
  bool open = true;
  bool lastFlag = false;
};

// A filter that forwards Write and counts its own destruction.
class PassFilter : public LayeredWriteStream {
 public:
  PassFilter(WriteStream* inner, int* deaths) : LayeredWriteStream(inner), deaths(deaths) {}
  ~PassFilter() override { ++*deaths; }
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return inner->Write(data, len, last, written);
  }
  int* deaths;
};

// Builds top, mid, low and bottom, each owning the next. Chain has no destructor of its own, so
// every test must delete the current top and anything it took off. The log and the counters live
// here and so outlast those deletes.
struct Chain {
  std::vector<std::string> log;
  int bottomDeaths = 0, layerDeaths = 0;
  SinkStream* bottom;
  PassFilter *low, *mid, *top;
  Chain() {
    bottom = new SinkStream(&log, "bottom", &bottomDeaths);
    low = new PassFilter(bottom, &layerDeaths);
    mid = new PassFilter(low, &layerDeaths);
    top = new PassFilter(mid, &layerDeaths);
  }
};

TEST(LayeredWriteStream, DeletingTheTopDeletesEachLayerOnce) {
  Chain c;
  // The flag describes the stream directly below: low rests on the bottom stream, which is not a
  // layer, while mid rests on low.
  EXPECT_FALSE(c.low->IsInnerLayered());
  EXPECT_TRUE(c.mid->IsInnerLayered());
  delete c.top;
  EXPECT_EQ(c.layerDeaths, 3);
  EXPECT_EQ(c.bottomDeaths, 1);
}

TEST(LayeredWriteStream, DetachedTopIsDeletedAlone) {
  Chain c;
  // Detaching gives ownership of the rest to the caller, and deleting top then stops at top.
  WriteStream* rest = c.top->DetachInner();
  EXPECT_EQ(rest, c.mid);
  delete c.top;
  EXPECT_EQ(c.layerDeaths, 1);
  EXPECT_EQ(c.bottomDeaths, 0);
  delete rest;
  EXPECT_EQ(c.layerDeaths, 3);
  EXPECT_EQ(c.bottomDeaths, 1);
}

TEST(LayeredWriteStream, InsertLayerPutsTheFilterDirectlyBelow) {
  Chain c;
  int extraDeaths = 0;
  // Into the middle of a three-layer chain: below top, above mid.
  PassFilter* added = new PassFilter(nullptr, &extraDeaths);
  EXPECT_FALSE(added->IsInnerLayered());
  // The new filter takes over the old inner stream of top, and top then points to the filter.
  // Without the first step mid and everything below it would be lost.
  c.top->InsertLayer(added);
  EXPECT_EQ(c.top->GetInner(), added);
  EXPECT_TRUE(c.top->IsInnerLayered());
  EXPECT_EQ(added->GetInner(), c.mid);
  EXPECT_TRUE(added->IsInnerLayered());

  // Pushing a new top: f->InsertLayer(top).
  PassFilter* pushed = new PassFilter(nullptr, &extraDeaths);
  // Here the receiver has no inner stream to pass on, so top must keep its own. The write further
  // down proves it by reaching the bottom through all five layers.
  pushed->InsertLayer(c.top);
  EXPECT_EQ(pushed->GetInner(), c.top);
  EXPECT_TRUE(pushed->IsInnerLayered());

  // A filter pushed onto a bare bottom stream is marked not layered.
  std::vector<std::string> log;
  int d = 0;
  PassFilter* onBare = new PassFilter(nullptr, &d);
  onBare->InsertLayer(new SinkStream(&log, "bare", &d));
  EXPECT_FALSE(onBare->IsInnerLayered());
  delete onBare;
  // Both the filter and the bare sink count in d.
  EXPECT_EQ(d, 2);

  int written = 0;
  EXPECT_EQ(pushed->Write("abc", 3, false, &written), kWriteAccepted);
  EXPECT_EQ(c.bottom->bytes, "abc");
  delete pushed;
  EXPECT_EQ(extraDeaths, 2);
  EXPECT_EQ(c.layerDeaths, 3);
  EXPECT_EQ(c.bottomDeaths, 1);
}

TEST(LayeredWriteStream, PopAndDetachOnAThreeLayerChain) {
  Chain c;
  // Pop the middle layer out from under the top.
  WriteStream* removed = c.top->PopLayer();
  EXPECT_EQ(removed, c.mid);
  // The popped layer lets go of its inner stream; otherwise deleting it would also destroy low and
  // bottom, which top still uses.
  EXPECT_EQ(c.mid->GetInner(), nullptr);
  EXPECT_EQ(c.top->GetInner(), c.low);
  EXPECT_TRUE(c.top->IsInnerLayered());
  delete removed;
  EXPECT_EQ(c.layerDeaths, 1);
  EXPECT_EQ(c.bottomDeaths, 0);

  // The next pop leaves the bottom stream, marked not layered.
  removed = c.top->PopLayer();
  EXPECT_EQ(removed, c.low);
  EXPECT_EQ(c.top->GetInner(), c.bottom);
  // The flag has to be worked out again after each pop, since the new inner stream may be of the
  // other kind.
  EXPECT_FALSE(c.top->IsInnerLayered());
  delete removed;
  EXPECT_EQ(c.bottomDeaths, 0);

  // Popping the top off with DetachInner.
  WriteStream* bottom = c.top->DetachInner();
  delete c.top;
  EXPECT_EQ(bottom, c.bottom);
  EXPECT_EQ(c.layerDeaths, 3);
  EXPECT_EQ(c.bottomDeaths, 0);
  delete bottom;
  EXPECT_EQ(c.bottomDeaths, 1);
}

TEST(LayeredWriteStream, ForwardsEverySlotToTheBottom) {
  Chain c;
  int w = 0;
  // PassFilter overrides only Write, so this call and those below run through the forwarding in
  // LayeredWriteStream.
  EXPECT_EQ(c.top->WritePlain("xy", 2, true, &w), kWriteAccepted);
  EXPECT_TRUE(c.bottom->lastFlag);
  c.top->WritePlainAt("z", 1, 5, false, &w);
  EXPECT_EQ(c.top->Flush(), 7);
  EXPECT_EQ(c.top->GetPendingBytes(), 42);
  // Just "xy" was stored, as the positioned write adds no bytes to the sink.
  EXPECT_EQ(c.top->GetPosition(), 2);
  c.top->BeginPacket();
  c.top->WriteRaw("raw", 3, false, &w);
  c.top->EndPacket();
  c.top->Rewind();
  c.top->MarkPacket();
  c.top->ReleasePacket();
  std::vector<std::string> want = {"bottom:plain", "bottom:write", "bottom:plainAt5",
                                   "bottom:flush", "bottom:begin",  "bottom:raw",
                                   "bottom:end",   "bottom:rewind", "bottom:mark",
                                   "bottom:release"};
  EXPECT_EQ(c.log, want);
  delete c.top;
}

TEST(LayeredWriteStream, RetractReachesTheBottomAndLeavesLayerCounts) {
  Chain c;
  int w = 0;
  c.top->WriteRaw("abcdef", 6, false, &w);
  EXPECT_EQ(c.bottom->GetPacketByteCount(), 6);
  // The bottom count goes from 6 to 4. The layers counted nothing when the bytes were written, so
  // subtracting there too would take them to -2.
  c.top->Retract(2);
  EXPECT_EQ(c.bottom->GetPacketByteCount(), 4);
  EXPECT_EQ(c.bottom->bytes, "abcd");
  EXPECT_EQ(c.top->GetPacketByteCount(), 0);
  EXPECT_EQ(c.mid->GetPacketByteCount(), 0);
  delete c.top;
}

TEST(LayeredWriteStream, CloseSkipsAnInnerStreamThatIsClosed) {
  Chain c;
  c.top->Close();
  EXPECT_EQ(c.log, std::vector<std::string>{"bottom:close"});
  // The bottom now reports itself closed, so the second Close must not reach it and the log keeps
  // its single entry.
  c.top->Close();
  EXPECT_EQ(c.log.size(), 1u);
  delete c.top;
}

TEST(TeeWriteStream, SecondaryGetsExactlyWhatTheInnerTook) {
  // The caller sees the inner stream's status and count whatever the secondary does. In the first
  // case the inner stream takes 10 of 20 bytes, the secondary is offered those 10 and takes 3, and
  // its failure shows only through GetSecondaryStatus.
  struct Case {
    int innerLimit;
    WriteStatus innerStatus;
    WriteStatus secondaryStatus;
  } cases[] = {
      {10, kWriteAccepted, kWriteFailure},
      {20, kWriteUnitComplete, kWriteAccepted},
      {0, kWriteFailure, kWriteAccepted},
      {5, kWriteMalformed, kWriteMalformed},
  };
  for (const Case& k : cases) {
    std::vector<std::string> log;
    int deaths = 0;
    SinkStream* inner = new SinkStream(&log, "inner", &deaths);
    SinkStream* second = new SinkStream(&log, "second", &deaths);
    inner->limit = k.innerLimit;
    inner->status = k.innerStatus;
    second->limit = 3;  // takes even less than offered
    second->status = k.secondaryStatus;
    // The tee owns both sinks and is declared after log and deaths, so it is destroyed before them
    // in each round.
    TeeWriteStream tee(inner, second);
    const char* data = "0123456789abcdefghij";
    int written = -1;
    EXPECT_EQ(tee.Write(data, 20, true, &written), k.innerStatus);
    EXPECT_EQ(written, k.innerLimit);
    EXPECT_EQ(inner->bytes, std::string(data, k.innerLimit));
    EXPECT_EQ(second->bytes, std::string(data, k.innerLimit < 3 ? k.innerLimit : 3));
    // lastFlag starts false, so this also proves that the secondary is called when the inner
    // stream took 0 bytes.
    EXPECT_TRUE(second->lastFlag);
    EXPECT_EQ(tee.GetSecondaryStatus(), k.secondaryStatus);
    EXPECT_EQ(tee.GetSecondaryWritten(), k.innerLimit < 3 ? k.innerLimit : 3);

    inner->bytes.clear();
    second->bytes.clear();
    // With no limit of its own, the secondary now stores all it is offered, which must match the
    // inner stream's share and not the full 20 bytes.
    second->limit = 1 << 30;
    EXPECT_EQ(tee.WriteRaw(data, 20, false, &written), k.innerStatus);
    EXPECT_EQ(written, k.innerLimit);
    EXPECT_EQ(second->bytes, std::string(data, k.innerLimit));
  }
}

TEST(TeeWriteStream, PacketOrderCloseFlushAndOwnership) {
  std::vector<std::string> log;
  int deaths = 0;
  TeeWriteStream* tee = new TeeWriteStream(new SinkStream(&log, "inner", &deaths),
                                           new SinkStream(&log, "second", &deaths));
  tee->BeginPacket();
  tee->EndPacket();
  tee->Flush();
  tee->Close();
  // Packets nest: the inner stream begins first and ends last. Flush goes to the inner stream
  // alone, while Close reaches both.
  std::vector<std::string> want = {"inner:begin", "second:begin", "second:end", "inner:end",
                                   "inner:flush", "inner:close",  "second:close"};
  EXPECT_EQ(log, want);
  delete tee;
  EXPECT_EQ(deaths, 2);

  // Without a secondary the tee is a plain pass-through.
  TeeWriteStream alone(new SinkStream(&log, "solo", &deaths), nullptr);
  int written = 0;
  EXPECT_EQ(alone.Write("abc", 3, false, &written), kWriteAccepted);
  EXPECT_EQ(written, 3);
}

// Read side: a source of fixed text and a layer that upper-cases.
class TextSource : public ReadStream {
 public:
  TextSource(std::string text, int* deaths) : text(std::move(text)), deaths(deaths) {}
  ~TextSource() override { ++*deaths; }
  // Returns false when it delivers nothing, which happens at the end of the text or for a max of
  // 0.
  bool Read(Buffer* dest, int max, int* count) override {
    int n = (int)text.size() < max ? (int)text.size() : max;
    dest->Append(text.data(), n);
    text.erase(0, n);
    *count = n;
    return n > 0;
  }
  std::string text;
  int* deaths;
};

class UpperLayer : public LayeredReadStream {
 public:
  UpperLayer(ReadStream* inner, int* deaths) : LayeredReadStream(inner), deaths(deaths) {}
  ~UpperLayer() override { ++*deaths; }
  bool Read(Buffer* dest, int max, int* count) override {
    // dest may already hold bytes from earlier reads, so the old length marks where the new ones
    // begin and the older text keeps its case.
    int start = dest->GetLength();
    bool ok = LayeredReadStream::Read(dest, max, count);
    char* p;
    int n;
    // The pointer is fetched after the read, because appending can move the buffer's storage.
    dest->GetReadPtrAt(&p, &n, start);
    for (int i = 0; i < n; ++i) p[i] = (char)toupper(p[i]);
    return ok;
  }
  int* deaths;
};

std::string Contents(Buffer& b) {
  char* p;
  int n;
  b.GetReadPtr(&p, &n);
  return p ? std::string(p, n) : std::string();
}

TEST(LayeredReadStream, InsertReadDetachAsTheTunnelReaderDoes) {
  int deaths = 0;
  LayeredReadStream* reader = new LayeredReadStream(new TextSource("hello world", &deaths));
  EXPECT_FALSE(reader->IsInnerLayered());
  Buffer out(16);
  int count = 0;

  // Put a decoder over the source, read through it, take it off again.
  ReadStream* source = reader->DetachInner();
  UpperLayer* decoder = new UpperLayer(nullptr, &deaths);
  reader->InsertLayer(decoder);
  decoder->InsertLayer(source);
  EXPECT_TRUE(reader->IsInnerLayered());
  EXPECT_FALSE(decoder->IsInnerLayered());
  EXPECT_TRUE(reader->Read(&out, 5, &count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(Contents(out), "HELLO");
  EXPECT_EQ(reader->PopLayer(), decoder);
  EXPECT_EQ(reader->GetInner(), source);
  EXPECT_FALSE(reader->IsInnerLayered());
  // Popping cut the decoder's link to the source, so this destroys one object and the reader can
  // go on.
  delete decoder;
  EXPECT_EQ(deaths, 1);

  EXPECT_TRUE(reader->Read(&out, 100, &count));
  // The lower-case tail shows that the decoder is out of the path; the 6 bytes left are returned
  // although 100 were allowed.
  EXPECT_EQ(Contents(out), "HELLO world");
  EXPECT_FALSE(reader->Read(&out, 100, &count));
  delete reader;
  EXPECT_EQ(deaths, 2);

  LayeredReadStream empty(nullptr);
  EXPECT_FALSE(empty.Read(&out, 4, &count));
}

}  // namespace
