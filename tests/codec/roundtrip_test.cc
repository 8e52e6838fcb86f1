// Encode and decode real and synthetic inputs through both variants and
// check the decoded bytes, the split independence of the coded bytes, and
// the models of both ends after each block.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/codec/model_check.h"
#include "tests/codec/phrase_codec_fixture.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> CorpusFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Request heads of one recorded session, each ending with its blank line.
std::vector<std::string> Heads(const std::string& session) {
  std::vector<std::string> heads;
  size_t at = 0;
  while (at < session.size()) {
    size_t e = session.find("\r\n\r\n", at);
    size_t end = e == std::string::npos ? session.size() : e + 4;
    heads.push_back(session.substr(at, end - at));
    at = end;
  }
  return heads;
}

const char* kHeads = "/work/shared/corpus/http-request-heads";
const char* kMail = "/work/shared/corpus/mail";

class RoundTrip : public ::testing::TestWithParam<int> {};

// One coded block per request head, as the tunnel codes them, over whole
// sessions; both models checked and compared along the way.
TEST_P(RoundTrip, RequestHeadSessions) {
  std::vector<std::string> files = CorpusFiles(kHeads);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (size_t f = 0; f < files.size(); f += 7) {
    SCOPED_TRACE(files[f]);
    CodecPair pair(GetParam());
    std::vector<std::string> heads = Heads(ReadFile(files[f]));
    size_t in = 0, out = 0;
    for (size_t h = 0; h < heads.size() && h < 400; ++h) {
      ASSERT_EQ(heads[h], pair.RoundTrip(heads[h])) << "head " << h;
      ASSERT_EQ(1, pair.lastResult);
      in += heads[h].size();
      out += pair.lastBlock.size();
      if (h % 50 == 49) {
        CheckModel(pair.enc);
        ExpectSameModel(pair.enc, pair.dec);
      }
    }
    CheckModel(pair.enc);
    ExpectSameModel(pair.enc, pair.dec);
    EXPECT_LT(out * 4, in) << "request heads should compress well";
  }
}

// Mail messages as single blocks and split at random points: the coded
// bytes do not depend on the split, and random decoder pieces give the
// same output as the whole block.
TEST_P(RoundTrip, RandomSplitsGiveTheSameBlocks) {
  std::vector<std::string> files = CorpusFiles(kMail);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  std::mt19937 rng(7);
  CodecPair whole(GetParam());
  CodecPair split(GetParam());
  for (const std::string& file : files) {
    std::string msg = ReadFile(file);
    SCOPED_TRACE(file);
    size_t e0 = whole.encOut.bytes.size();
    ASSERT_TRUE(EncodePieces(&whole.enc, msg, {}));
    std::string block = whole.encOut.bytes.substr(e0);

    std::vector<size_t> cuts;
    for (int k = 0; k < 6; ++k) cuts.push_back(rng() % (msg.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    size_t s0 = split.encOut.bytes.size();
    ASSERT_TRUE(EncodePieces(&split.enc, msg, cuts));
    ASSERT_EQ(Hex(block), Hex(split.encOut.bytes.substr(s0)));

    std::vector<size_t> dcuts;
    for (size_t at = rng() % 5; at < block.size(); at += 1 + rng() % 9) dcuts.push_back(at);
    size_t d0 = split.decOut.bytes.size();
    ASSERT_EQ(1, DecodePieces(&split.dec, block, dcuts));
    ASSERT_EQ(msg, split.decOut.bytes.substr(d0));
  }
  CheckModel(split.dec);
  ExpectSameModel(split.enc, split.dec);
}

// Short repetitive units over many blocks: merges of every layout, chains
// of predictions and (variant 1) many escapes, until the table is full and
// the block records meet the phrases, which rebuilds both models; a few
// blocks then run on the fresh models.
TEST_P(RoundTrip, ManyBlocksUntilTheTableIsFullAndRebuilt) {
  std::mt19937 rng(11);
  CodecPair pair(GetParam(), 128);
  const char* words[] = {"a", "b", "ab", "aa", "abc", "xyz", "a b a b", "aaaa", "ba", "zz"};
  bool sawFull = false;
  int rebuiltAt = -1;
  for (int block = 0; block < 14000 && (rebuiltAt < 0 || block < rebuiltAt + 40); ++block) {
    std::string unit;
    int n = 4 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        unit += static_cast<char>(rng() % 256);
        unit += static_cast<char>(rng() % 256);
      } else {
        unit += words[rng() % 10];
      }
    }
    uint16_t before = pair.enc.blockCount;
    ASSERT_EQ(unit, pair.RoundTrip(unit)) << "block " << block;
    ASSERT_EQ(1, pair.lastResult);
    if (pair.enc.TableFull()) sawFull = true;
    if (pair.enc.blockCount < before) {
      ASSERT_EQ(0, pair.enc.blockCount);
      ASSERT_EQ(0, pair.enc.phraseCount);
      rebuiltAt = block;
    }
    if (block % 1000 == 0 || block == rebuiltAt - 1 || block == rebuiltAt) {
      CheckModel(pair.enc);
      ExpectSameModel(pair.enc, pair.dec);
    }
  }
  EXPECT_TRUE(sawFull);
  EXPECT_GE(rebuiltAt, 0);
  CheckModel(pair.dec);
  ExpectSameModel(pair.enc, pair.dec);
}

// Runs of one short pattern: merged phrases whose successor is themselves,
// lengthened by themselves along a chain of predictions.
TEST_P(RoundTrip, RepeatedPatterns) {
  const char* patterns[] = {"a", "ab", "abc", "abcd", "a b "};
  for (const char* pat : patterns) {
    SCOPED_TRACE(pat);
    CodecPair pair(GetParam());
    for (int reps : {3, 4, 5, 16, 100, 1000}) {
      std::string unit;
      for (int i = 0; i < reps; ++i) unit += pat;
      ASSERT_EQ(unit, pair.RoundTrip(unit)) << reps;
      ASSERT_EQ(1, pair.lastResult);
      CheckModel(pair.enc);
      ExpectSameModel(pair.enc, pair.dec);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RoundTrip, ::testing::Values(0, 1));

}  // namespace
