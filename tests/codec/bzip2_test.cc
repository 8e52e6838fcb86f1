// bzip2 stream filters: output identical to the bzip2 program, whatever the
// write split; round trips; the library's refusals and their log records.
#include <bzlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bzip2_alloc.h"
#include "codec/bzip2_compress_write_stream.h"
#include "codec/bzip2_decompress_write_stream.h"
#include "core/pool.h"
#include "tests/codec/filter_test_streams.h"

namespace {

// Text-like bytes: random words, so that 300 KB make several 100 000-byte
// blocks and more than 32768 compressed bytes.
std::string Words(size_t n, unsigned seed) {
  static const char* kWords[] = {"mail", "body", "tunnel", "proxy", "header", "zebra",
                                 "quartz", "\r\n", "0x4B", "attachment", "of", "the"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % 12];
    s += static_cast<char>('a' + rng() % 26);
    s += ' ';
  }
  s.resize(n);
  return s;
}

std::string RunBzip2(const std::string& input) {
  char path[] = "/tmp/qf_bz2_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string cmd = std::string("bzip2 -1 -c ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  return out;
}

// Cuts len into pieces: a fixed size, or random sizes up to -size.
std::vector<int> Pieces(int len, int size, unsigned seed) {
  std::vector<int> out;
  std::mt19937 rng(seed);
  while (len > 0) {
    int n = size > 0 ? size : 1 + static_cast<int>(rng() % static_cast<unsigned>(-size));
    if (n > len) n = len;
    out.push_back(n);
    len -= n;
  }
  return out;
}

class Bzip2Test : public ::testing::Test {
 protected:
  void SetUp() override { CreateGlobalPool(); }
};

TEST_F(Bzip2Test, CompressorMatchesBzip2ProgramForAnySplit) {
  const std::string input = Words(300000, 1);
  const std::string expected = RunBzip2(input);
  ASSERT_GT(expected.size(), 32768u);
  const int one = 1;
  // Piece sizes: whole input, 1 MB, 7 bytes for the first 20 KB, random.
  for (int size : {300000, 65536, 7, -5000, -70000}) {
    SCOPED_TRACE(size);
    auto* rec = new RecordingStream();
    Bzip2CompressWriteStream bz(rec, &one);
    ASSERT_TRUE(bz.IsInitialised());
    int pos = 0;
    for (int n : Pieces(static_cast<int>(input.size()), size, 9)) {
      int written = -1;
      EXPECT_EQ(bz.Write(input.data() + pos, n, false, &written), kWriteAccepted);
      EXPECT_EQ(written, n);
      pos += n;
    }
    int written = -1;
    EXPECT_EQ(bz.Write(nullptr, 0, true, &written), kWriteUnitComplete);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(rec->all, expected);
    // Non-final writes pass down only whole blocks' output; the finishing
    // write passes pieces of at most 32768 bytes, all marked last, and
    // only full pieces before the rest.
    bool seenLast = false;
    for (size_t i = 0; i < rec->calls.size(); ++i) {
      const RecordingStream::Call& c = rec->calls[i];
      EXPECT_EQ(c.kind, 'W');
      EXPECT_GT(c.len, 0);
      EXPECT_LE(c.len, 32768);
      if (seenLast) {
        EXPECT_TRUE(c.last);
      }
      if (c.last) {
        seenLast = true;
        if (i + 1 < rec->calls.size()) {
          EXPECT_EQ(c.len, 32768);
        }
      }
    }
    EXPECT_TRUE(seenLast);
  }
}

TEST_F(Bzip2Test, CompressorShortWritesAndFinishingWrite) {
  const int one = 1;
  auto* rec = new RecordingStream();
  Bzip2CompressWriteStream bz(rec, &one);
  int written = -1;
  EXPECT_EQ(bz.Write("0123456789", 10, false, &written), kWriteAccepted);
  EXPECT_EQ(written, 10);
  EXPECT_TRUE(rec->calls.empty());
  // A final write with data takes all of it and finishes the stream.
  EXPECT_EQ(bz.Write("abc", 3, true, &written), kWriteUnitComplete);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(rec->all, RunBzip2("0123456789abc"));
  for (const auto& c : rec->calls) EXPECT_TRUE(c.last);

  // The stream is finished: the library refuses more.
  LogCapture log;
  EXPECT_EQ(bz.Write("x", 1, false, &written), kWriteFailure);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].tag, "bz2ws");
  EXPECT_EQ(log.records[0].line, 221);
  EXPECT_EQ(log.records[0].severity, 1);
  EXPECT_EQ(log.records[0].text, "libbz2 Compress (BZ_RUN) returned error -1");
}

// Writes pieces of packed into bz as a caller must: the bytes not taken are
// offered again, and the last write is repeated while it returns 1. Checks
// that every call hands at most one output buffer down. Returns the status
// of the last call.
WriteStatus DecompressInPieces(Bzip2DecompressWriteStream* bz, RecordingStream* rec,
                               const std::string& packed, const std::vector<int>& pieces) {
  WriteStatus s = kWriteAccepted;
  size_t pos = 0, end = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    end += pieces[i];
    for (int round = 0; round < 1000000; ++round) {
      const size_t before = rec->all.size();
      const size_t callsBefore = rec->calls.size();
      int written = -1;
      s = bz->Write(packed.data() + pos, static_cast<int>(end - pos), last, &written);
      EXPECT_GE(written, 0);
      EXPECT_LE(pos + written, end);
      pos += written;
      EXPECT_LE(rec->all.size() - before, static_cast<size_t>(kBzip2OutSize));
      EXPECT_LE(rec->calls.size() - callsBefore, 1u) << "one buffer per call";
      if (s != kWriteAccepted) break;
      if (pos == end && !bz->HasPendingOutput() && !last) break;
    }
    if (s != kWriteAccepted && s != kWriteUnitComplete) break;
  }
  EXPECT_EQ(pos, end);
  return s;
}

TEST_F(Bzip2Test, DecompressorRoundTripsAnySplit) {
  const std::string input = Words(250000, 2);
  const std::string packed = RunBzip2(input);
  for (int size : {static_cast<int>(packed.size()), 1, -3, -40000}) {
    SCOPED_TRACE(size);
    auto* rec = new RecordingStream();
    Bzip2DecompressWriteStream bz(rec);
    std::vector<int> pieces = Pieces(static_cast<int>(packed.size()), size, 3);
    EXPECT_EQ(DecompressInPieces(&bz, rec, packed, pieces), kWriteUnitComplete);
    EXPECT_EQ(rec->all, input);
    EXPECT_TRUE(bz.IsFinished());
    EXPECT_FALSE(bz.HasPendingOutput());
  }
}

// Takes a repeating pattern of counts per call (1, then 0, then 4096 bytes):
// a client that reads slowly, or a queue that is full.
class TrickleStream : public RecordingStream {
 public:
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    const int quota = kQuota[turn++ % 3];
    int n = len < quota ? len : quota;
    if (n < 0) n = 0;
    RecordingStream::Write(data, n, last, written);
    return kWriteAccepted;
  }
  static constexpr int kQuota[3] = {1, 0, 4096};
  int turn = 0;
};

// 900k blocks of zeros: each block holds about 45 MB, so one small write can
// complete a block; that must come down a buffer at a time, however slowly
// the next stream takes it.
TEST_F(Bzip2Test, DecompressorHandsDownOneBufferAndHoldsTheRest) {
  const size_t kZeros = 6 * 1000 * 1000;
  const std::string plain = std::string(kZeros, '\0') + Words(20000, 6);
  std::string packed;
  {
    const int nine = 9;
    auto* rec = new RecordingStream();
    Bzip2CompressWriteStream c(rec, &nine);
    int w = 0;
    ASSERT_EQ(c.Write(plain.data(), static_cast<int>(plain.size()), true, &w), kWriteUnitComplete);
    packed = rec->all;
  }
  ASSERT_LT(packed.size(), 20000u);

  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "truncated" : "whole");
    LogCapture log;
    auto* trickle = new TrickleStream();
    Bzip2DecompressWriteStream bz(trickle);
    const std::string input = truncated ? packed.substr(0, packed.size() - 3) : packed;
    size_t pos = 0;
    WriteStatus s = kWriteAccepted;
    int calls = 0;
    while (calls < 2000000) {
      const bool held = bz.GetHeldBytes() > 0;
      const size_t callsBefore = trickle->calls.size();
      int written = -1;
      // 64 bytes at a time, as the mail download filter takes them.
      const int n = static_cast<int>(std::min<size_t>(64, input.size() - pos));
      const bool last = pos + n == input.size();
      s = bz.Write(input.data() + pos, n, last, &written);
      ++calls;
      if (held) {
        EXPECT_EQ(written, 0) << "no input while output is held";
      }
      ASSERT_GE(written, 0);
      pos += written;
      EXPECT_LE(bz.GetHeldBytes(), kBzip2OutSize);
      EXPECT_LE(trickle->calls.size() - callsBefore, 1u);
      if (s != kWriteAccepted) break;
    }
    EXPECT_EQ(pos, input.size());
    EXPECT_GT(calls, static_cast<int>(plain.size() / 4096));
    if (truncated) {
      EXPECT_EQ(s, kWriteMalformed);
      ASSERT_EQ(log.records.size(), 1u);
      EXPECT_EQ(log.records[0].line, 160);
      EXPECT_EQ(log.records[0].text, "libbz2 Decompress input ended before the stream end");
    } else {
      EXPECT_EQ(s, kWriteUnitComplete);
      EXPECT_TRUE(log.records.empty());
    }
    // Every byte once, in order, also for the truncated stream (its blocks
    // are whole; only the stream's trailer is cut).
    EXPECT_TRUE(trickle->all == plain) << trickle->all.size();
    EXPECT_FALSE(bz.HasPendingOutput());
  }
}

TEST_F(Bzip2Test, DecompressorPassesEveryRoundDownWithCallersLastFlag) {
  const std::string packed = RunBzip2(Words(1000, 4));
  auto* rec = new RecordingStream();
  Bzip2DecompressWriteStream bz(rec);
  int written = -1;
  // The header alone produces nothing, but still reaches next.
  EXPECT_EQ(bz.Write(packed.data(), 4, false, &written), kWriteAccepted);
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0].len, 0);
  EXPECT_FALSE(rec->calls[0].last);
  // An empty non-final write passes nothing down.
  EXPECT_EQ(bz.Write(nullptr, 0, false, &written), kWriteAccepted);
  EXPECT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(bz.Write(packed.data() + 4, static_cast<int>(packed.size()) - 4, true, &written),
            kWriteUnitComplete);
  for (size_t i = 1; i < rec->calls.size(); ++i) EXPECT_TRUE(rec->calls[i].last);
  EXPECT_EQ(rec->all, Words(1000, 4));
}

TEST_F(Bzip2Test, DecompressorRefusalsAreLoggedAndReported) {
  const std::string body = Words(5000, 5);
  const std::string packed = RunBzip2(body);
  struct Case {
    const char* name;
    std::string input;
    bool last;
    WriteStatus status;
    int written;
    int line;
    const char* text;
    bool bodyPassed;
  };
  std::string corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x55;
  const Case cases[] = {
      // The body goes down, then the byte after the stream end is refused.
      {"trailing byte", packed + "x", true, kWriteFailure, 0, 154,
       "libbz2 Decompress returned error -1", true},
      {"corrupt", corrupt, true, kWriteFailure, 0, 154, "libbz2 Decompress returned error -4",
       false},
      {"not bzip2", "hello world", false, kWriteFailure, 0, 154,
       "libbz2 Decompress returned error -5", false},
      // A last write that ends inside the stream is a truncated body.
      {"truncated", packed.substr(0, packed.size() - 3), true, kWriteMalformed,
       static_cast<int>(packed.size()) - 3, 160,
       "libbz2 Decompress input ended before the stream end", false},
      {"empty last write", "", true, kWriteMalformed, 0, 160,
       "libbz2 Decompress input ended before the stream end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto* rec = new RecordingStream();
    Bzip2DecompressWriteStream bz(rec);
    int written = -1;
    EXPECT_EQ(bz.Write(c.input.data(), static_cast<int>(c.input.size()), c.last, &written),
              c.status);
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].tag, "buz2ws");
    EXPECT_EQ(log.records[0].severity, 1);
    EXPECT_EQ(log.records[0].line, c.line);
    EXPECT_EQ(log.records[0].text, c.text);
    if (c.bodyPassed) {
      EXPECT_EQ(rec->all, body);
    }
  }
}

TEST_F(Bzip2Test, FailedInitialisationRefusesWritesAndEndsNothing) {
  LogCapture log;
  const int bad = 0;
  {
    Bzip2CompressWriteStream bz(new RecordingStream(), &bad);
    EXPECT_FALSE(bz.IsInitialised());
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].line, 63);
    EXPECT_EQ(log.records[0].severity, 4);
    EXPECT_NE(log.records[0].text.find("BZ_PARAM_ERROR - (strm=0x"), std::string::npos);
    EXPECT_NE(log.records[0].text.find(", blockSize100k=0 verbosity=0, workFactor=0)"),
              std::string::npos);
    int written = -1;
    EXPECT_EQ(bz.Write("abc", 3, false, &written), kWriteFailure);
    EXPECT_EQ(bz.Write(nullptr, 0, true, &written), kWriteFailure);
  }
  // The two write refusals, and nothing from the destructor.
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(log.records[1].line, 221);
  EXPECT_EQ(log.records[2].line, 175);
}

TEST_F(Bzip2Test, RawWritesAreRefusedAndPacketCallsStayHere) {
  const int one = 1;
  auto* rec1 = new RecordingStream();
  auto* rec2 = new RecordingStream();
  Bzip2CompressWriteStream c(rec1, &one);
  Bzip2DecompressWriteStream d(rec2);
  int written = -1;
  EXPECT_EQ(c.WriteRaw("a", 1, false, &written), kWriteFailure);
  EXPECT_EQ(d.WriteRaw("a", 1, false, &written), kWriteFailure);
  c.BeginPacket();
  c.EndPacket();
  d.BeginPacket();
  d.EndPacket();
  EXPECT_TRUE(rec1->calls.empty());
  EXPECT_TRUE(rec2->calls.empty());
}

TEST_F(Bzip2Test, AllocationCallbacksUseThePool) {
  EXPECT_EQ(Bzip2Alloc(nullptr, 0, 8), nullptr);
  EXPECT_EQ(Bzip2Alloc(nullptr, 1 << 20, 1 << 20), nullptr);  // overflows int
  void* p = Bzip2Alloc(nullptr, 10, 10);
  ASSERT_NE(p, nullptr);
  Bzip2Free(nullptr, p);
  Bzip2Free(nullptr, nullptr);
  void* big = Bzip2Alloc(nullptr, 400000, 4);  // beyond a pool block: heap
  ASSERT_NE(big, nullptr);
  Bzip2Free(nullptr, big);
}

}  // namespace
