// Shared helpers of the cache tests: temporary files and an independent
// reader of the database file that checks its layout from the bytes alone.
#ifndef QF_TESTS_CACHE_CACHE_TEST_UTIL_H
#define QF_TESTS_CACHE_CACHE_TEST_UTIL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with its
// files when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

std::vector<unsigned char> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<unsigned char>& bytes);
uint32_t Be32At(const std::vector<unsigned char>& b, uint64_t off);

struct FileRecord {
  uint32_t offset;
  uint8_t flags;
  std::string name;
  uint32_t hash, parent, child, next, prev, original, atime, score, dataLength;
  uint64_t size;
};

struct FileImage {
  uint32_t words[4];
  uint32_t endMark, root, spare, clock, cursor, areaStart;
  uint8_t headerFlags;
  std::map<uint32_t, FileRecord> records;  // by offset
};

// Reads the file's bytes as the format lays them out. Empty string when the
// layout is sound: the length is end mark - 1, the root "DBROOTNODE" is at
// 41 and in use, the records tile [41, end) exactly with the area starting
// at 93, the cursor is a record start, every link of a record in use names a
// record in use and agrees with its neighbours, and every record reachable
// from the root has an acyclic ancestry of records in use. Otherwise the
// first fault found.
std::string CheckFileLayout(const std::vector<unsigned char>& bytes, FileImage* image);
std::string CheckFileLayout(const std::string& path, FileImage* image = nullptr);

#endif  // QF_TESTS_CACHE_CACHE_TEST_UTIL_H
