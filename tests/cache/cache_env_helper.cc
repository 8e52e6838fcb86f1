// Linked into every cache test: starts the pool allocators once and provides
// the file helpers of cache_test_util.h.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "tests/cache/cache_test_util.h"

namespace {

class PoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    CreateGlobalPool();
    InitStringAllocator();
  }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
const ::testing::Environment* const kPoolEnv =
    ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

}  // namespace

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qfcache-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  dir = d != nullptr ? d : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened and an empty file both give an empty vector, so callers cannot tell
// them apart.
std::vector<unsigned char> ReadAll(const std::string& path) {
  std::vector<unsigned char> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void WriteAll(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  // Empty input still leaves a file of length 0, since opening with "wb" creates or truncates it.
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Big-endian: bytes 00 00 01 2C give 300. The caller must make sure that off + 3 lies inside b.
uint32_t Be32At(const std::vector<unsigned char>& b, uint64_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
         b[off + 3];
}

// Returns an empty string for a sound layout, otherwise the first rule broken. Later checks lean
// on earlier ones: sizes before reads, records before links, links before the walk. On failure the
// image holds what was read up to that point.
std::string CheckFileLayout(const std::vector<unsigned char>& b, FileImage* out) {
  FileImage local;
  FileImage& img = out != nullptr ? *out : local;
  img.records.clear();
  const uint64_t len = b.size();
  // The fixed header is seven words (28 bytes), one flag byte and three more words (12 bytes), 41
  // in all.
  if (len < 41) return "shorter than the header";
  for (int i = 0; i < 4; i++) img.words[i] = Be32At(b, 4 * i);
  img.endMark = Be32At(b, 16);
  img.root = Be32At(b, 20);
  img.spare = Be32At(b, 24);
  img.headerFlags = b[28];
  img.clock = Be32At(b, 29);
  img.cursor = Be32At(b, 33);
  img.areaStart = Be32At(b, 37);
  if (uint64_t(img.endMark) != len + 1) return "end mark is not the length plus one";
  // The root record starts right after the header and takes 52 bytes, 42 fixed and 10 for its
  // name, so the area starts at 41 + 52 = 93.
  if (img.root != 41 || img.areaStart != 93) return "root or area start misplaced";
  uint64_t off = 41;
  while (off < len) {
    // A record's fixed part is 42 bytes: flags, name length and ten words. The name sits between
    // the length byte and the words.
    if (off + 42 > len) return "record header runs past the end";
    FileRecord r;
    r.offset = uint32_t(off);
    r.flags = b[off];
    int n = b[off + 1];
    if (off + 42 + n > len) return "record name runs past the end";
    r.name.assign(reinterpret_cast<const char*>(&b[off + 2]), n);
    uint64_t w = off + 2 + n;
    r.hash = Be32At(b, w);
    r.parent = Be32At(b, w + 8);
    r.child = Be32At(b, w + 12);
    r.next = Be32At(b, w + 16);
    r.prev = Be32At(b, w + 20);
    r.original = Be32At(b, w + 24);
    r.atime = Be32At(b, w + 28);
    r.score = Be32At(b, w + 32);
    r.dataLength = Be32At(b, w + 36);
    // Summed in 64 bits, so a huge dataLength cannot wrap round and pass the bounds test below.
    // The size is at least 42, so the loop always advances.
    r.size = 42 + uint64_t(n) + r.dataLength;
    if (r.flags != 0 && r.flags != 0xF0) return "flags neither free nor in use";
    if (off + r.size > len) return "record data runs past the end";
    img.records[r.offset] = r;
    off += r.size;
  }
  auto rootIt = img.records.find(41);
  if (rootIt == img.records.end() || rootIt->second.name != "DBROOTNODE" ||
      rootIt->second.flags != 0xF0 || rootIt->second.size != 52) {
    return "no root record at 41";
  }
  // A free record is accepted as well, but the root at 41 is not.
  if (img.records.find(img.cursor) == img.records.end() || img.cursor < 93) {
    return "cursor is not a record start";
  }
  // Gives the record starting at o if it is in use, otherwise nullptr.
  auto used = [&](uint32_t o) -> const FileRecord* {
    auto it = img.records.find(o);
    return it != img.records.end() && it->second.flags == 0xF0 ? &it->second : nullptr;
  };
  for (const auto& [o, r] : img.records) {
    if (r.flags != 0xF0) continue;
    // Zero means no link. This must come first, because the tests below dereference used() for
    // these same links.
    for (uint32_t l : {r.parent, r.child, r.next, r.prev}) {
      if (l != 0 && used(l) == nullptr) return "link to no record in use at " + std::to_string(o);
    }
    // A record without a previous sibling heads its parent's list, so the parent's child link must
    // name it.
    if (r.parent != 0 && r.prev == 0 && used(r.parent)->child != o) {
      return "head not named by its parent at " + std::to_string(o);
    }
    if (r.child != 0 && used(r.child)->parent != o) return "child disowns parent";
    if (r.next != 0 && (used(r.next)->prev != o || used(r.next)->parent != r.parent)) {
      return "next sibling disagrees at " + std::to_string(o);
    }
    if (r.prev != 0 && (used(r.prev)->next != o || used(r.prev)->parent != r.parent)) {
      return "previous sibling disagrees at " + std::to_string(o);
    }
  }
  // Everything reachable from the root, walked with a visit set: a second
  // visit is a cycle.
  std::set<uint32_t> seen;
  std::vector<uint32_t> stack{41};
  while (!stack.empty()) {
    uint32_t o = stack.back();
    stack.pop_back();
    if (!seen.insert(o).second) return "cycle through " + std::to_string(o);
    const FileRecord* r = used(o);
    if (r == nullptr) return "free record reachable";
    for (uint32_t c = r->child; c != 0; c = used(c)->next) {
      if (seen.count(c) != 0) return "cycle through " + std::to_string(c);
      if (used(c)->parent != o) return "reachable child with another parent";
      stack.push_back(c);
      // Each record belongs on the stack at most once, so more entries than records means the
      // sibling links form a ring. The seen test misses this, as siblings enter seen only when
      // popped.
      if (stack.size() > img.records.size()) return "sibling chain loops";
    }
  }
  return "";
}

std::string CheckFileLayout(const std::string& path, FileImage* image) {
  return CheckFileLayout(ReadAll(path), image);
}
