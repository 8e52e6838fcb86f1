/*
 * Folds bytes into the register one table lookup at a time; the table is built at compile time, so
 * it is ready before any code runs. Crc32 is Crc32Update started from an all-ones register, and
 * Crc32Digits works on its result.
 */
#include "cache/crc32.h"

#include <cstddef>

namespace {

struct Crc32Table {
  uint32_t entry[256];
  constexpr Crc32Table() : entry() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
      entry[i] = c;
    }
  }
};

constexpr Crc32Table kTable;

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, uint32_t len) {
  if (data == NULL || len == 0) return crc;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; i < len; i++) crc = (crc >> 8) ^ kTable.entry[(crc ^ p[i]) & 0xFF];
  return crc;
}

uint32_t Crc32(const void* data, uint32_t len) { return Crc32Update(0xFFFFFFFFu, data, len); }

uint32_t Crc32Digits(const void* data, uint32_t len) {
  uint32_t c = Crc32(data, len);
  uint32_t out = 0;
  for (int i = 0; i < 4; i++) {
    uint32_t b = (c >> (8 * i)) & 0xFF;
    // For "abc", 0xCADBBE3D, the bytes 61, 190, 219 and 202 become '1', '0', '9' and '2', low byte
    // first.
    out |= static_cast<uint32_t>('0' + b % 10) << (8 * i);
  }
  return out;
}
