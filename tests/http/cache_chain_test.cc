// The body chains of the cache commands, built over a client queue as the
// tunnel session builds them, with real codec streams and a real cache file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/cache_store_write_stream.h"
#include "cache/crc32.h"
#include "cache/crc_write_stream.h"
#include "cache/url_mapping.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_write_stream.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "http/cache_negotiation.h"
#include "http/framing_filters.h"
#include "http/header_filter.h"
#include "http/http_tunnel_response.h"
#include "tests/http/stream_fixtures.h"

namespace {

class Modules : public ::testing::Environment {
 public:
  void SetUp() override {
    InitScratchStack();
    CreateGlobalPool();
    InitStringAllocator();
  }
};
const ::testing::Environment* const kModules = ::testing::AddGlobalTestEnvironment(new Modules);

std::string Page(int size, const std::string& salt) {
  std::string s;
  for (int i = 0; s.size() < size_t(size); i++) {
    s += "<p>paragraph " + std::to_string(i % 97) + " of the " + salt + " page</p>\n";
  }
  s.resize(size_t(size));
  return s;
}

// Writes data in pieces of `piece` bytes (offering what was not taken
// again), then an empty final write when finalAlone, else the last piece is
// final. Returns the status of the final write; *worst the worst status.
int WriteBody(WriteStream* top, const std::string& data, size_t piece, bool finalAlone,
              int* worst = nullptr) {
  size_t at = 0;
  int status = kWriteAccepted;
  int bad = kWriteAccepted;
  for (int guard = 0; guard < 100000; guard++) {
    const size_t n = std::min(piece, data.size() - at);
    const bool last = !finalAlone && at + n == data.size();
    int w = 0;
    status = top->Write(data.data() + at, int(n), last, &w);
    if (status > bad) bad = status;
    at += size_t(w);
    if (last && w == int(n)) break;
    if (at == data.size() && finalAlone) {
      status = top->Write("", 0, true, &w);
      if (status > bad) bad = status;
      break;
    }
    if (status >= kWriteMalformed) break;
  }
  if (worst != nullptr) *worst = bad;
  return status;
}

const char kUrl[] = "http://127.0.0.1:8080/docs/page.html";

class CacheChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::string(testing::TempDir()) + "/cache_chain_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    CacheDatabase maker;
    ASSERT_EQ(maker.Create(path.c_str(), 0, kCacheDefaultCapacity, 0, 0, 0, 0), 0);
    db = new CacheDatabase();
    ASSERT_EQ(db->Open(path.c_str()), 0);
    url = NewString(kUrl, int(strlen(kUrl)));
    client = new QueueSink();
    top = client;
  }
  void TearDown() override {
    delete top;  // the chain, client queue included
    delete db;
    FreeString(url);
    unlink(path.c_str());
  }
  // The object stored for kUrl, by lookup: data, object name, length.
  bool Stored(std::string* data, std::string* name = nullptr, uint32_t* original = nullptr) {
    char* p = nullptr;
    uint32_t len = 0;
    Buffer* b = db->Lookup(kUrl, int(strlen(kUrl)), "html", 4, &p, &len);
    if (p != nullptr && name != nullptr) {
      std::string full(p, CacheStringLength(p));
      *name = full.substr(full.rfind('/') + 1);
    }
    CacheFreeString(p);
    if (b == nullptr) return false;
    data->assign(b->GetData() + b->GetReadOffset(), b->GetLength());
    if (original != nullptr) *original = len;
    delete b;
    return true;
  }
  Buffer* Copy(const std::string& s) {
    Buffer* b = new Buffer(1024);
    b->Append(s.data(), int(s.size()));
    return b;
  }

  std::string path;
  CacheDatabase* db = nullptr;
  char* url = nullptr;
  QueueSink* client = nullptr;
  WriteStream* top = nullptr;
};

TEST_F(CacheChainTest, SaveAndProcessStoresTheCodedBytesAndDecodesForTheBrowser) {
  const std::string page = Page(50000, "first");
  const std::string coded = EncodeBody(page);
  NegotiatedChain c =
      PushNegotiatedBodyChain(&top, CacheNegotiationHeader::SaveAndProcess, url, nullptr, db);
  EXPECT_EQ(c.filters, 3);
  EXPECT_TRUE(c.stores);
  EXPECT_EQ(WriteBody(top, coded, 700, false), kWriteUnitComplete);
  EXPECT_EQ(client->queue, page);
  std::string data, name;
  uint32_t original = 0;
  ASSERT_TRUE(Stored(&data, &name, &original));
  EXPECT_EQ(data, coded);
  EXPECT_EQ(original, page.size());
  EXPECT_EQ(name, std::to_string(Crc32(page.data(), uint32_t(page.size()))));
}

TEST_F(CacheChainTest, KeepRebuildsFromTheCachedCopyAndStoresTheNewVersionRecoded) {
  const std::string old = Page(40000, "old");
  std::string fresh = old;
  fresh.replace(20000, 30, "a paragraph that was rewritten");
  const std::string update = EncodeBody(fresh, &old);
  Buffer* copy = Copy(EncodeBody(old));
  NegotiatedChain c = PushNegotiatedBodyChain(&top, CacheNegotiationHeader::Keep, url, copy, db);
  delete copy;  // read only while the decoder was primed
  EXPECT_EQ(c.filters, 2);
  EXPECT_TRUE(c.stores);
  EXPECT_LT(update.size(), fresh.size() / 10);
  EXPECT_EQ(WriteBody(top, update, 100, true), kWriteUnitComplete);
  EXPECT_EQ(client->queue, fresh);
  std::string data, name;
  uint32_t original = 0;
  ASSERT_TRUE(Stored(&data, &name, &original));
  EXPECT_EQ(DecodeBody(data), fresh);
  EXPECT_EQ(original, fresh.size());
  EXPECT_EQ(name, std::to_string(Crc32(fresh.data(), uint32_t(fresh.size()))));
}

// A new version that codes badly (the server's coder and the recoder both
// stop compressing): kept all the same, however the update's packets are
// split, since the recoder gets the whole new version in one final write.
// The stopped decoder passes the body's empty final write on to nothing,
// so the store side is ended when the chain is taken off, the body having
// its announced length.
TEST_F(CacheChainTest, KeepOfABadlyCodingPageIsStoredWhateverTheSplit) {
  const std::string old = Page(30000, "old");
  std::string fresh = old;
  uint32_t seed = 7;
  for (size_t i = 5000; i < 25000; i++) {
    seed = seed * 1103515245u + 12345u;
    fresh[i] = char(seed >> 16);
  }
  const std::string update = EncodeBody(fresh, &old);
  const std::string copyCoded = EncodeBody(old);
  for (size_t cut : {update.size(), size_t(4096), size_t(100)}) {
    SCOPED_TRACE(cut);
    Buffer* copy = Copy(copyCoded);
    QueueSink* sink = new QueueSink();
    WriteStream* t = sink;
    ASSERT_TRUE(PushNegotiatedBodyChain(&t, CacheNegotiationHeader::Keep, url, copy, db,
                                        int(fresh.size()))
                    .stores);
    delete copy;
    EXPECT_EQ(WriteBody(t, update, cut, true), kWriteUnitComplete);
    EXPECT_EQ(sink->queue, fresh);
    delete t;
    std::string data, name;
    uint32_t original = 0;
    ASSERT_TRUE(Stored(&data, &name, &original));
    EXPECT_EQ(name, std::to_string(Crc32(fresh.data(), uint32_t(fresh.size()))));
    EXPECT_EQ(DecodeBody(data), fresh);
    EXPECT_EQ(original, fresh.size());
  }
}

// A new version larger than the cache file's whole record area: the Keep
// chain stops holding it for the recoder past that size; the browser still
// gets every byte in order, and the recoded object, small enough to keep,
// decodes to the new version.
TEST_F(CacheChainTest, KeepBodyLargerThanTheCacheFileIsPassedOnAndStoredWhole) {
  delete db;
  unlink(path.c_str());
  CacheDatabase maker;
  ASSERT_EQ(maker.Create(path.c_str(), 0, 64 * 1024, 0, 0, 0, 0), 0);
  db = new CacheDatabase();
  ASSERT_EQ(db->Open(path.c_str()), 0);
  const std::string old = Page(20000, "old");
  const std::string fresh = Page(400000, "new");
  const std::string update = EncodeBody(fresh, &old);
  Buffer* copy = Copy(EncodeBody(old));
  NegotiatedChain c = PushNegotiatedBodyChain(&top, CacheNegotiationHeader::Keep, url, copy, db);
  delete copy;
  ASSERT_EQ(c.filters, 2);
  EXPECT_EQ(WriteBody(top, update, 4096, true), kWriteUnitComplete);
  EXPECT_EQ(client->queue, fresh);
  std::string data;
  // The page codes small enough to fit: it is kept, coded in pieces.
  ASSERT_TRUE(Stored(&data));
  EXPECT_EQ(DecodeBody(data), fresh);
}

TEST_F(CacheChainTest, CommandsWithoutAStoreOnlyDecodeOrPass) {
  const std::string page = Page(3000, "plain");
  const std::string coded = EncodeBody(page);
  Buffer* copy = Copy(EncodeBody(Page(3000, "other")));
  struct Case {
    int kind;
    bool withUrl;
    bool withCopy;
    int filters;
    bool decoded;
  } cases[] = {
      {CacheNegotiationHeader::UseDefault, true, false, 1, true},
      {CacheNegotiationHeader::NoCompress, true, false, 0, false},
      {CacheNegotiationHeader::Save, true, false, 0, false},
      {CacheNegotiationHeader::None, true, false, 0, false},
      // Keep without a cached copy: decoded as UseDefault, nothing stored.
      {CacheNegotiationHeader::Keep, true, false, 1, true},
      // Without an absolute URL: no cache chain.
      {CacheNegotiationHeader::SaveAndProcess, false, false, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    QueueSink* sink = new QueueSink();
    WriteStream* t = sink;
    NegotiatedChain c =
        PushNegotiatedBodyChain(&t, k.kind, k.withUrl ? url : nullptr, k.withCopy ? copy : nullptr, db);
    EXPECT_EQ(c.filters, k.filters);
    EXPECT_FALSE(c.stores);
    WriteBody(t, coded, 512, false);
    EXPECT_EQ(sink->queue, k.decoded ? page : coded);
    delete t;
  }
  // Keep without a URL decodes against the copy and stores nothing.
  const std::string old = Page(3000, "other");
  QueueSink* sink = new QueueSink();
  WriteStream* t = sink;
  EXPECT_EQ(PushNegotiatedBodyChain(&t, CacheNegotiationHeader::Keep, nullptr, copy, db).filters, 1);
  WriteBody(t, EncodeBody(page, &old), 512, false);
  EXPECT_EQ(sink->queue, page);
  delete t;
  delete copy;
  std::string data;
  EXPECT_FALSE(Stored(&data));
  EXPECT_EQ(db->GetCursor(), kCacheAreaStart);
}

TEST_F(CacheChainTest, ACorruptCodedBodyFailsUpwardsAndIsNotStored) {
  // Cut inside its block: the final write cannot complete the block.
  std::string coded = EncodeBody(Page(5000, "broken"));
  coded.resize(coded.size() / 2);
  Buffer* copy = Copy(EncodeBody(Page(5000, "cached")));
  for (int kind : {int(CacheNegotiationHeader::SaveAndProcess), int(CacheNegotiationHeader::UseDefault),
                   int(CacheNegotiationHeader::Keep)}) {
    SCOPED_TRACE(kind);
    QueueSink* sink = new QueueSink();
    WriteStream* t = sink;
    PushNegotiatedBodyChain(&t, kind, url, copy, db);
    int worst = 0;
    WriteBody(t, coded, 256, false, &worst);
    EXPECT_EQ(worst, kWriteFailure);
    delete t;
  }
  delete copy;
  std::string data;
  EXPECT_FALSE(Stored(&data));
}

// The store asks the codec stream beside it at the moment of storing.
TEST_F(CacheChainTest, StoreFollowsTheCodecStreamItIsGiven) {
  struct Case {
    bool decoderGiven;  // else a CompressWriteStream offered as the decoder
    uint8_t stopped;
    uint8_t broken;
    bool stored;
  } cases[] = {
      {true, 0, 0, true}, {true, 1, 0, false}, {true, 0, 1, false}, {false, 0, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.decoderGiven << int(k.stopped) << int(k.broken));
    DecompressWriteStream decoder(new QueueSink(), kBodyDecompressConfig);
    CompressWriteStream encoder(new QueueSink(), &kBodyCodecConfig);
    CrcWriteStream crc(new QueueSink());
    int w = 0;
    crc.Write("decoded", 7, false, &w);
    CacheStoreWriteStream store(db);
    store.SetUrl(url);
    store.SetCrcStream(&crc);
    store.SetCodecStream(k.decoderGiven ? static_cast<WriteStream*>(&decoder) : &encoder, false);
    EXPECT_EQ(store.GetDecoder() != nullptr, k.decoderGiven);
    decoder.stopped = k.stopped;
    decoder.broken = k.broken;
    const uint32_t cursor = db->GetCursor();
    store.Write("coded", 5, true, &w);
    std::string data, name;
    uint32_t original = 0;
    EXPECT_EQ(db->GetCursor() != cursor, k.stored);
    ASSERT_EQ(Stored(&data, &name, &original), true);  // the first case stores
    if (k.stored) {
      EXPECT_EQ(data, "coded");
      EXPECT_EQ(original, 7u);
      EXPECT_EQ(name, std::to_string(Crc32("decoded", 7)));
    }
  }
}

// The session's whole body chain for a de-chunked coded body: the framing
// decoder until the data ends, the cache chain, a chunked encoder towards a
// browser. The end of the body (the server's last chunk) may arrive as an
// empty final write after all the data.
TEST_F(CacheChainTest, ChunkedBrowserBodyEndsExactlyOnce) {
  const std::string page = Page(100000, "large");  // several 32 KiB windows
  const std::string coded = EncodeBody(page);
  for (bool finalAlone : {true, false}) {
    for (int kind : {int(CacheNegotiationHeader::UseDefault), int(CacheNegotiationHeader::SaveAndProcess)}) {
      SCOPED_TRACE(std::to_string(kind) + (finalAlone ? " final alone" : " final with data"));
      QueueSink* sink = new QueueSink();
      bool closeAfter = false;
      WriteStream* t = new ChunkedEncodeWriteStream(sink, &closeAfter);
      PushNegotiatedBodyChain(&t, kind, url, nullptr, db);
      bool closeAtEnd = false;
      t = new CloseDelimitedWriteStream(t, &closeAtEnd);
      EXPECT_EQ(WriteBody(t, coded, 32768, finalAlone), kWriteUnitComplete);
      // De-chunk what the browser got.
      const std::string& q = sink->queue;
      std::string body;
      size_t at = 0;
      int lastChunks = 0;
      while (at < q.size()) {
        const size_t eol = q.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const size_t n = strtoul(q.substr(at, eol - at).c_str(), nullptr, 16);
        at = eol + 2;
        if (n == 0) {
          lastChunks++;
          ASSERT_EQ(q.compare(at, 2, "\r\n"), 0);
          at += 2;
          continue;
        }
        body += q.substr(at, n);
        at += n + 2;
      }
      EXPECT_EQ(lastChunks, 1);
      EXPECT_EQ(body, page);
      EXPECT_EQ(q.substr(q.size() - 5), "0\r\n\r\n");
      delete t;
    }
  }
}

TEST(ResponseHeaderRulesTest, ImageTypesAndLocationSuffix) {
  struct Type {
    const char* value;
    int framing;
    bool image;
  } types[] = {
      {"image/png", kBodyContentLength, true},
      {"IMAGE/GIF", kBodyChunked, true},
      {"Application/X-Shockwave-Flash", kBodyUntilEnd, true},
      {"image", kBodyContentLength, false},
      {"image/png", kBodyNone, false},
      {"text/html", kBodyContentLength, false},
      {"imag", kBodyContentLength, false},
  };
  for (const Type& t : types) {
    EXPECT_EQ(IsImageContentType(t.value, int(strlen(t.value)), t.framing), t.image) << t.value;
  }
  struct Loc {
    const char* value;
    const char* suffix;
  } locs[] = {
      {"http://h/p?a=1", "&QFImageQuality=Full"},
      {"http://h/p", "?QFImageQuality=Full"},
      {"?a=1", "?QFImageQuality=Full"},
      {"", "?QFImageQuality=Full"},
  };
  for (const Loc& l : locs) {
    EXPECT_STREQ(LocationQualitySuffix(l.value, int(strlen(l.value))), l.suffix) << l.value;
  }
}

}  // namespace
