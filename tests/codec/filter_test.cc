// Codec stream filters: packet bracketing, round trips with any write split,
// priming, the reset rules of the tunnel configurations (byte for byte), and
// the handling of packets that do not decode.
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/pool.h"
#include "tests/codec/filter_test_streams.h"

namespace {

// The request heads of one recorded browsing session, each ending with the
// blank line.
std::vector<std::string> Heads(const char* session) {
  std::string path = std::string("/work/shared/corpus/http-request-heads/") + session;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> heads;
  size_t pos = 0;
  for (;;) {
    size_t end = all.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    heads.push_back(all.substr(pos, end + 4 - pos));
    pos = end + 4;
  }
  return heads;
}

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

DecompressConfig ToDecompress(const CodecConfig& c, int primeMode) {
  return {c.privatePool, c.prime, c.resetOnStop, c.primeData, c.primeLen,
          c.variant,     primeMode, c.resetThreshold, c.growth};
}

// An encoder filter over a recording stream.
struct Encoder {
  explicit Encoder(const CodecConfig& config) : rec(new RecordingStream()), f(rec, &config) {}

  // One unit as one final write; returns its coded bytes.
  std::string Unit(const std::string& data) {
    rec->Reset();
    int written = -1;
    EXPECT_EQ(f.Write(data.data(), static_cast<int>(data.size()), true, &written),
              kWriteUnitComplete);
    EXPECT_EQ(written, static_cast<int>(data.size()));
    return rec->all;
  }

  // One unit in random pieces: each write presents what the previous one
  // did not take, in front of the next piece.
  std::string SplitUnit(const std::string& data, std::mt19937* rng, int maxPiece) {
    rec->Reset();
    std::string pending;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = 1 + (*rng)() % maxPiece;
      pending += data.substr(pos, n);
      pos += n;
      if (pos >= data.size()) break;
      int written = -1;
      EXPECT_EQ(f.Write(pending.data(), static_cast<int>(pending.size()), false, &written),
                kWriteAccepted);
      EXPECT_LT(written, static_cast<int>(pending.size()));
      pending.erase(0, written);
    }
    int written = -1;
    EXPECT_EQ(f.Write(pending.data(), static_cast<int>(pending.size()), true, &written),
              kWriteUnitComplete);
    EXPECT_EQ(written, static_cast<int>(pending.size()));
    return rec->all;
  }

  RecordingStream* rec;
  CompressWriteStream f;
};

// A decoder write filter over a recording stream.
struct WriteDecoder {
  explicit WriteDecoder(const DecompressConfig& config)
      : rec(new RecordingStream()), f(rec, config) {}

  // One block in pieces of at most maxPiece bytes (the whole block for 0).
  std::string Unit(const std::string& block, std::mt19937* rng = nullptr, int maxPiece = 0) {
    rec->Reset();
    std::string pending;
    size_t pos = 0;
    while (rng != nullptr && pos < block.size()) {
      size_t n = 1 + (*rng)() % maxPiece;
      pending += block.substr(pos, n);
      pos += n;
      if (pos >= block.size()) break;
      int written = -1;
      EXPECT_EQ(f.Write(pending.data(), static_cast<int>(pending.size()), false, &written),
                kWriteAccepted);
      pending.erase(0, written);
    }
    if (rng == nullptr) pending = block;
    int written = -1;
    EXPECT_EQ(f.Write(pending.data(), static_cast<int>(pending.size()), true, &written),
              kWriteUnitComplete);
    EXPECT_EQ(written, static_cast<int>(pending.size()));
    return rec->all;
  }

  RecordingStream* rec;
  DecompressWriteStream f;
};

// Serves a packet at most `chunk` bytes per read, as a tunnel connection
// delivers a packet that arrives in pieces.
class ArrivingSource : public ReadStream {
 public:
  ArrivingSource(std::string bytes, int chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  bool Read(Buffer* dest, int max, int* count) override {
    int n = std::min({max, chunk_, static_cast<int>(bytes_.size() - pos_)});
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
  int chunk_;
};

// Reads one coded packet through a decoder reader as the tunnel reader does:
// each read asks for the rest of the packet. Returns false when a read did.
bool ReadPacket(DecompressReadStream* d, const std::string& packet, int chunk, Buffer* out) {
  ArrivingSource* src = new ArrivingSource(packet, chunk);
  d->InsertLayer(src);
  int left = static_cast<int>(packet.size());
  bool ok = true;
  do {
    int count = 0;
    ok = d->Read(out, left, &count);
    left -= count;
  } while (ok && left > 0);
  d->DetachInner();
  delete src;
  return ok;
}

std::string Take(Buffer* b) {
  char* p = nullptr;
  int n = 0;
  b->GetReadPtr(&p, &n);
  std::string s(p != nullptr ? p : "", n > 0 ? n : 0);
  b->Clear();
  return s;
}

class CodecFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateGlobalPool(); }
};

TEST_F(CodecFilterTest, EmptyWritesAndPacketCalls) {
  Encoder enc(kHttpTunnelCodecConfig);
  WriteDecoder dec(ToDecompress(kHttpTunnelCodecConfig, 0));
  struct Case {
    const char* name;
    LayeredWriteStream* filter;
    RecordingStream* rec;
    bool last;
    WriteStatus status;
    const char* calls;
  };
  const Case cases[] = {
      {"encoder, empty final unit", &enc.f, enc.rec, true, kWriteUnitComplete, "BRE"},
      {"encoder, empty non-final", &enc.f, enc.rec, false, kWriteAccepted, ""},
      {"decoder, empty final unit", &dec.f, dec.rec, true, kWriteUnitComplete, "BRE"},
      {"decoder, empty non-final", &dec.f, dec.rec, false, kWriteAccepted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rec->Reset();
    int written = -1;
    EXPECT_EQ(c.filter->Write("", 0, c.last, &written), c.status);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(c.rec->Kinds(), c.calls);
    if (c.last) {
      EXPECT_EQ(c.rec->calls[1].len, 0);
      EXPECT_TRUE(c.rec->calls[1].last);
    }
    // Raw writes are refused; packet calls stay in the filter.
    EXPECT_EQ(c.filter->WriteRaw("a", 1, false, &written), kWriteFailure);
    c.filter->BeginPacket();
    c.filter->EndPacket();
    EXPECT_EQ(c.rec->Kinds(), c.calls);
  }
  // The empty unit left the model alone: a unit codes as on a fresh filter.
  Encoder fresh(kHttpTunnelCodecConfig);
  const std::string head = Heads("hruellan_www.apple.com.txt")[0];
  EXPECT_EQ(enc.Unit(head), fresh.Unit(head));
}

TEST_F(CodecFilterTest, UnitIsOnePacketEndingWithAFinalRawWrite) {
  Encoder enc(kHttpTunnelCodecConfig);
  enc.Unit(Heads("hruellan_www.apple.com.txt")[0]);
  const std::string kinds = enc.rec->Kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), 'B');
  EXPECT_EQ(kinds.back(), 'E');
  EXPECT_EQ(kinds.substr(1, kinds.size() - 2), std::string(kinds.size() - 2, 'R'));
  const auto& calls = enc.rec->calls;
  for (size_t i = 1; i + 2 < calls.size(); ++i) EXPECT_FALSE(calls[i].last);
  EXPECT_TRUE(calls[calls.size() - 2].last);
}

TEST_F(CodecFilterTest, RoundTripsWithAnySplitForEveryConfiguration) {
  const std::vector<std::string> heads = Heads("hruellan_www.apple.com.txt");
  ASSERT_GT(heads.size(), 60u);
  const CodecConfig* configs[] = {&kHttpTunnelCodecConfig, &kMailHeaderCodecConfig,
                                  &kMailTextCodecConfig, &kBodyCodecConfig};
  for (const CodecConfig* config : configs) {
    SCOPED_TRACE(config->resetThreshold * 10 + config->variant);
    std::mt19937 rng(7);
    Encoder whole(*config);
    Encoder split(*config);
    WriteDecoder dec(ToDecompress(*config, 0));
    DecompressReadStream reader(nullptr, config);
    Buffer out(1024);
    for (size_t i = 0; i < 60; ++i) {
      const std::string& unit = heads[i];
      std::string block = whole.Unit(unit);
      // Feeding the unit in pieces codes the same bytes.
      ASSERT_EQ(split.SplitUnit(unit, &rng, 1 + static_cast<int>(i % 4) * 40), block) << i;
      ASSERT_EQ(dec.Unit(block, &rng, 1 + static_cast<int>(i % 5)), unit) << i;
      ASSERT_TRUE(ReadPacket(&reader, block, 1 + static_cast<int>(i % 3), &out)) << i;
      ASSERT_EQ(Take(&out), unit) << i;
      EXPECT_EQ(reader.GetStatus(), kWriteUnitComplete);
      EXPECT_EQ(reader.GetPendingBytes(), 0);
    }
  }
}

// The tunnel configurations reset their model after the unit that makes
// their block count reach the threshold: the next unit codes exactly as on
// a fresh filter, on both sides of the link.
TEST_F(CodecFilterTest, ResetThresholdOfTunnelConfigurations) {
  const std::vector<std::string> heads = Heads("mnot_nytimes.com.txt");
  ASSERT_GT(heads.size(), 205u);
  struct Case {
    const CodecConfig* config;
    size_t threshold;
  };
  for (const Case& c : {Case{&kHttpTunnelCodecConfig, 100}, Case{&kMailHeaderCodecConfig, 200}}) {
    SCOPED_TRACE(c.threshold);
    Encoder enc(*c.config);
    std::vector<std::string> blocks;
    for (size_t i = 0; i < c.threshold + 3; ++i) blocks.push_back(enc.Unit(heads[i]));

    // Units threshold .. threshold + 2 code as the first three of a fresh model.
    Encoder fresh(*c.config);
    for (size_t i = c.threshold; i < c.threshold + 3; ++i)
      EXPECT_EQ(blocks[i], fresh.Unit(heads[i])) << i;
    // Before the threshold the model carries over: a fresh model codes the
    // last unit before the threshold, and unit 100 of id 1, differently.
    Encoder other(*c.config);
    EXPECT_NE(blocks[c.threshold - 1], other.Unit(heads[c.threshold - 1]));
    if (c.threshold == 200) {
      Encoder third(*c.config);
      EXPECT_NE(blocks[100], third.Unit(heads[100]));
    }
    // Without the threshold the model would not have been reset.
    CodecConfig never = *c.config;
    never.resetThreshold = -1;
    Encoder unreset(never);
    for (size_t i = 0; i <= c.threshold; ++i) unreset.Unit(heads[i]);
    Encoder fresh2(*c.config);
    EXPECT_NE(unreset.Unit(heads[c.threshold + 1]), fresh2.Unit(heads[c.threshold + 1]));

    // Both decoders follow the resets.
    WriteDecoder dec(ToDecompress(*c.config, 0));
    DecompressReadStream reader(nullptr, c.config);
    Buffer out(1024);
    for (size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ(dec.Unit(blocks[i]), heads[i]) << i;
      ASSERT_TRUE(ReadPacket(&reader, blocks[i], 1 << 20, &out)) << i;
      ASSERT_EQ(Take(&out), heads[i]) << i;
    }
  }
}

TEST_F(CodecFilterTest, StopInAFinalUnitResetsTunnelModelsOnly) {
  const std::string head = Heads("hruellan_www.apple.com.txt")[0];
  const std::string noise = Noise(20000, 3);

  // Tunnel configuration: the stopped unit ends with the raw tail, then the
  // model is reset at once.
  Encoder enc(kHttpTunnelCodecConfig);
  std::string block = enc.Unit(noise);
  ASSERT_GT(block.size(), 1000u);
  EXPECT_EQ(block.substr(block.size() - 1000), noise.substr(noise.size() - 1000));
  EXPECT_FALSE(enc.f.IsStopped());
  Encoder fresh(kHttpTunnelCodecConfig);
  EXPECT_EQ(enc.Unit(head), fresh.Unit(head));
  WriteDecoder dec(ToDecompress(kHttpTunnelCodecConfig, 0));
  EXPECT_EQ(dec.Unit(block), noise);
  EXPECT_FALSE(dec.f.IsStopped());

  // A non-final write that stops shows the flag until the final one.
  Encoder part(kHttpTunnelCodecConfig);
  int written = -1;
  part.f.Write(noise.data(), static_cast<int>(noise.size()), false, &written);
  EXPECT_TRUE(part.f.IsStopped());
  part.f.Write(noise.data() + written, static_cast<int>(noise.size()) - written, true, &written);
  EXPECT_FALSE(part.f.IsStopped());

  // Body configuration: stopped for good, later units pass raw.
  Encoder body(kBodyCodecConfig);
  WriteDecoder bodyDec(kBodyDecompressConfig);
  EXPECT_EQ(bodyDec.Unit(body.Unit(noise)), noise);
  EXPECT_TRUE(body.f.IsStopped());
  EXPECT_EQ(body.Unit(head), head);
  EXPECT_EQ(bodyDec.Unit(head), head);
  EXPECT_TRUE(bodyDec.f.IsStopped());

  // A stopped body decoder still ends a unit whose last write is empty (the
  // end of a chunked body after its raw chunks).
  bodyDec.rec->Reset();
  int w = -1;
  EXPECT_EQ(bodyDec.f.Write(head.data(), static_cast<int>(head.size()), false, &w), kWriteAccepted);
  EXPECT_EQ(bodyDec.f.Write("", 0, true, &w), kWriteUnitComplete);
  EXPECT_EQ(bodyDec.rec->all, head);
  ASSERT_FALSE(bodyDec.rec->calls.empty());
  size_t finals = 0;
  for (const RecordingStream::Call& c : bodyDec.rec->calls) finals += c.last ? 1 : 0;
  EXPECT_EQ(finals, 1u);
  EXPECT_TRUE(bodyDec.rec->calls[bodyDec.rec->calls.size() - 2].last) << bodyDec.rec->Kinds();
}

TEST_F(CodecFilterTest, PrimingTeachesTheModelWithoutOutput) {
  const std::vector<std::string> heads = Heads("hruellan_www.apple.com.txt");
  const std::string prime = heads[0] + heads[1];
  const std::string unit = heads[2];
  CodecConfig primed = kBodyCodecConfig;
  primed.prime = 1;
  primed.primeData = prime.data();
  primed.primeLen = static_cast<int>(prime.size());

  Encoder enc(primed);
  EXPECT_TRUE(enc.rec->calls.empty());
  std::string block = enc.Unit(unit);
  // The same as coding the priming bytes as a unit of their own first.
  Encoder learnt(kBodyCodecConfig);
  std::string primeBlock = learnt.Unit(prime);
  EXPECT_EQ(learnt.Unit(unit), block);
  EXPECT_NE(Encoder(kBodyCodecConfig).Unit(unit), block);

  // Decoders primed with the plain text or with its coded form.
  DecompressConfig plain = ToDecompress(primed, 1);
  WriteDecoder fromText(plain);
  EXPECT_TRUE(fromText.rec->calls.empty());
  EXPECT_EQ(fromText.Unit(block), unit);
  DecompressConfig coded = ToDecompress(primed, 0);
  coded.primeData = primeBlock.data();
  coded.primeLen = static_cast<int>(primeBlock.size());
  WriteDecoder fromCode(coded);
  EXPECT_TRUE(fromCode.rec->calls.empty());
  EXPECT_EQ(fromCode.Unit(block), unit);
  CodecConfig readPrimed = primed;
  readPrimed.primeData = primeBlock.data();
  readPrimed.primeLen = static_cast<int>(primeBlock.size());
  DecompressReadStream reader(nullptr, &readPrimed);
  Buffer out(1024);
  ASSERT_TRUE(ReadPacket(&reader, block, 1 << 20, &out));
  EXPECT_EQ(Take(&out), unit);
}

TEST_F(CodecFilterTest, ReleaseAndConfigureStartAFreshModel) {
  const std::vector<std::string> heads = Heads("hruellan_www.apple.com.txt");
  Encoder enc(kHttpTunnelCodecConfig);
  for (int i = 0; i < 5; ++i) enc.Unit(heads[i]);
  enc.f.ReleaseCodec();
  EXPECT_FALSE(enc.f.IsConfigured());
  int written = -1;
  EXPECT_EQ(enc.f.Write("x", 1, true, &written), kWriteFailure);
  ASSERT_TRUE(enc.f.Configure(&kHttpTunnelCodecConfig));
  Encoder fresh(kHttpTunnelCodecConfig);
  EXPECT_EQ(enc.Unit(heads[5]), fresh.Unit(heads[5]));
  enc.f.ResetModel();
  Encoder fresh2(kHttpTunnelCodecConfig);
  EXPECT_EQ(enc.Unit(heads[6]), fresh2.Unit(heads[6]));
}

// A coded packet that does not complete its block leaves nothing in the
// reader for the next packet of the id; the failure is reported and the
// model starts afresh, as the far end's will after the tunnel is rebuilt.
TEST_F(CodecFilterTest, PacketThatDoesNotDecodeIsDroppedAndReported) {
  const std::vector<std::string> heads = Heads("hruellan_www.apple.com.txt");
  Encoder enc(kHttpTunnelCodecConfig);
  std::string a = enc.Unit(heads[0]);
  DecompressReadStream reader(nullptr, &kHttpTunnelCodecConfig);
  Buffer out(1024);
  for (int chunk : {1 << 20, 3}) {
    SCOPED_TRACE(chunk);
    EXPECT_FALSE(ReadPacket(&reader, a.substr(0, a.size() / 2), chunk, &out));
    EXPECT_EQ(reader.GetStatus(), kWriteFailure);
    EXPECT_EQ(reader.GetPendingBytes(), 0);
    out.Clear();
    Encoder fresh(kHttpTunnelCodecConfig);
    ASSERT_TRUE(ReadPacket(&reader, fresh.Unit(heads[1]), chunk, &out));
    EXPECT_EQ(Take(&out), heads[1]);
    EXPECT_EQ(reader.GetStatus(), kWriteUnitComplete);
    reader.ResetModel();
  }
}

TEST_F(CodecFilterTest, ReaderWithZeroMaxRunsAFinalDecode) {
  Encoder enc(kHttpTunnelCodecConfig);
  const std::string head = Heads("hruellan_www.apple.com.txt")[0];
  std::string block = enc.Unit(head);
  DecompressReadStream reader(nullptr, &kHttpTunnelCodecConfig);
  ArrivingSource* src = new ArrivingSource(block, 1 << 20);
  reader.InsertLayer(src);
  Buffer out(1024);
  int count = -1;
  // A non-final read keeps the bytes; one with max 0 decodes them as final.
  ASSERT_TRUE(reader.Read(&out, static_cast<int>(block.size()) + 1, &count));
  EXPECT_EQ(count, static_cast<int>(block.size()));
  EXPECT_EQ(reader.GetStatus(), kWriteAccepted);
  ASSERT_TRUE(reader.Read(&out, 0, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(reader.GetStatus(), kWriteUnitComplete);
  EXPECT_EQ(Take(&out), head);
  reader.DetachInner();
  delete src;
}

}  // namespace
