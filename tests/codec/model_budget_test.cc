// The encoder's model budget and the decoder's model limit: input that keeps
// doubling its phrases (a body of one repeated byte) stops compressing once
// the encoder's model passes its budget, with the ordinary stop sequence, so
// any decoder follows; a decoder fails a stream whose model passes its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "codec/decompress_write_stream.h"
#include "codec/phrase_decoder.h"
#include "codec/phrase_encoder.h"
#include "core/pool.h"
#include "core/stream.h"
#include "tests/codec/filter_test_streams.h"

namespace {

// What one run of a body through a write filter saw.
struct FeedResult {
  bool failed = false;
  int stopWrite = -1;           // index of the write that left the codec stopped
  int64_t beforeStop = 0;       // model bytes after the write before it
  int64_t atStop = 0;           // model bytes after the stopping write
  int64_t most = 0;             // the largest model seen after any write
};

// Feeds `size` bytes of `fill` in pieces of `piece`, presenting what a write
// leaves again in front of the next piece (as the session pumps do); the
// last piece is final. modelBytes and stopped are read after every write.
template <typename Filter, typename Codec>
FeedResult Feed(Filter* filter, Codec* const* codec, const std::string& data, size_t piece) {
  FeedResult run;
  std::string carry;
  size_t pos = 0;
  int64_t last = 0;
  for (int i = 0;; ++i) {
    size_t n = std::min(piece, data.size() - pos);
    carry.append(data, pos, n);
    pos += n;
    bool final = pos == data.size();
    int written = 0;
    WriteStatus s = filter->Write(carry.data(), static_cast<int>(carry.size()), final, &written);
    if (s == kWriteFailure) {
      run.failed = true;
      return run;
    }
    carry.erase(0, static_cast<size_t>(written));
    int64_t now = (*codec)->modelBytes;
    run.most = std::max(run.most, now);
    if (run.stopWrite < 0 && (*codec)->stopped) {
      run.stopWrite = i;
      run.beforeStop = last;
      run.atStop = now;
    }
    last = now;
    if (final) break;
  }
  EXPECT_TRUE(carry.empty());
  return run;
}

TEST(ModelBudget, UniformBodyStopsAtTheBudgetAndRoundTrips) {
  CreateGlobalPool();
  const std::string body(size_t{64} << 20, 'x');
  CollectingStream* wire = new CollectingStream();
  CompressWriteStream enc(wire, &kBodyCodecConfig);
  ASSERT_TRUE(enc.IsConfigured());
  ASSERT_EQ(kEncoderModelBudget, enc.encoder->modelBudget);
  FeedResult e = Feed(&enc, &enc.encoder, body, 65536);
  ASSERT_FALSE(e.failed);
  ASSERT_GE(e.stopWrite, 0) << "the encoder never stopped";
  // It stopped by the budget: the model was above it, and before the stop
  // it either was not, or the stopping write coded no further phrase.
  EXPECT_GT(e.atStop, kEncoderModelBudget);
  EXPECT_TRUE(e.beforeStop <= kEncoderModelBudget || e.atStop == e.beforeStop)
      << e.beforeStop << " " << e.atStop;
  // Bounded: one last phrase may at most double what the budget allowed.
  EXPECT_LE(e.most, 2 * kEncoderModelBudget);
  // The rest went raw, after a well compressed start.
  EXPECT_LT(wire->bytes.size(), body.size());
  EXPECT_GT(wire->bytes.size(), body.size() - (size_t{8} << 20));

  CollectingStream* plain = new CollectingStream();
  DecompressWriteStream dec(plain, kBodyDecompressConfig);
  FeedResult d = Feed(&dec, &dec.decoder, wire->bytes, 65536);
  ASSERT_FALSE(d.failed);
  EXPECT_GE(d.stopWrite, 0);
  EXPECT_LE(d.most, 2 * kEncoderModelBudget);
  EXPECT_TRUE(plain->bytes == body) << "decoded " << plain->bytes.size() << " of " << body.size();
}

TEST(ModelBudget, DecoderFailsAStreamWhoseModelPassesItsLimit) {
  CreateGlobalPool();
  // A far end without a budget: 3 MiB of one byte grow a model of megabytes.
  const std::string body(size_t{3} << 20, '\0');
  CollectingStream* wire = new CollectingStream();
  CompressWriteStream enc(wire, &kBodyCodecConfig);
  enc.encoder->modelBudget = -1;
  FeedResult e = Feed(&enc, &enc.encoder, body, 65536);
  ASSERT_FALSE(e.failed);
  ASSERT_LT(e.stopWrite, 0);
  ASSERT_GT(e.most, int64_t{1} << 20);

  struct Case {
    int64_t limit;
    bool fails;
  } cases[] = {{kDecoderModelLimit, false}, {int64_t{1} << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    CollectingStream* plain = new CollectingStream();
    DecompressWriteStream dec(plain, kBodyDecompressConfig);
    dec.decoder->modelLimit = c.limit;
    FeedResult d = Feed(&dec, &dec.decoder, wire->bytes, 65536);
    EXPECT_EQ(c.fails, d.failed);
    if (c.fails) {
      EXPECT_LT(plain->bytes.size(), body.size());
      EXPECT_LE(dec.decoder->modelBytes, (int64_t{1} << 20) + (int64_t{1} << 20));
    } else {
      EXPECT_TRUE(plain->bytes == body);
    }
  }
}

// Serves one coded unit to a tunnel decoder.
class UnitSource : public ReadStream {
 public:
  explicit UnitSource(const std::string& s) : s_(s) {}
  bool Read(Buffer* dest, int max, int* count) override {
    int n = std::min<int>(max, static_cast<int>(s_.size() - pos_));
    *count = n > 0 && dest->Append(s_.data() + pos_, n) ? n : 0;
    pos_ += static_cast<size_t>(*count);
    return true;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

TEST(ModelBudget, TunnelStreamStopsOnBudgetAndBothEndsStartAfresh) {
  CreateGlobalPool();
  // A small budget on a tunnel encoder: the uniform unit passes it and goes
  // out raw after the stop, the model is reset (reset on stop), and the
  // next units compress again; the tunnel decoder follows every unit.
  CollectingStream* wire = new CollectingStream();
  CompressWriteStream enc(wire, &kHttpTunnelCodecConfig);
  DecompressReadStream dec(nullptr, &kHttpTunnelCodecConfig);
  const std::string head = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const std::string units[] = {head, std::string(1 << 20, 'a'), head, head};
  size_t coded[4] = {};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    enc.encoder->modelBudget = 256 << 10;
    wire->bytes.clear();
    int written = 0;
    ASSERT_EQ(kWriteUnitComplete,
              enc.Write(units[i].data(), static_cast<int>(units[i].size()), true, &written));
    ASSERT_EQ(static_cast<int>(units[i].size()), written);
    EXPECT_FALSE(enc.IsStopped());  // reset after the unit
    coded[i] = wire->bytes.size();
    UnitSource src(wire->bytes);
    dec.InsertLayer(&src);
    Buffer out(1024);
    int count = 0;
    dec.Read(&out, static_cast<int>(wire->bytes.size()), &count);
    dec.DetachInner();
    char* p = nullptr;
    int n = 0;
    out.GetReadPtr(&p, &n);
    EXPECT_EQ(kWriteUnitComplete, dec.GetStatus());
    EXPECT_TRUE(std::string(p, static_cast<size_t>(n)) == units[i]);
  }
  EXPECT_GT(coded[1], size_t{512} << 10);  // most of the run went raw
  EXPECT_EQ(2, enc.encoder->blockCount);  // the model was rebuilt after the run
  EXPECT_EQ(coded[0], coded[2]);              // a fresh model codes the head as the first did
  EXPECT_LT(coded[3], coded[2]);              // and learns from it again
}

}  // namespace
