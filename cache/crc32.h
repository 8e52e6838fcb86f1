// CRC-32 that names stored objects.
//
// The reflected CRC-32 with polynomial 0xEDB88320, without the final
// complement: Crc32 of some bytes is the complement of their usual CRC-32
// ("abc" gives 0xCADBBE3D). Crc32Update folds more bytes into a running
// register and returns it unchanged for NULL data or a length of 0.
#ifndef QF_CACHE_CRC32_H
#define QF_CACHE_CRC32_H

#include <cstdint>

uint32_t Crc32Update(uint32_t crc, const void* data, uint32_t len);
uint32_t Crc32(const void* data, uint32_t len);
// Crc32 with each of its four bytes, low first, turned into '0' + byte % 10.
uint32_t Crc32Digits(const void* data, uint32_t len);

#endif  // QF_CACHE_CRC32_H
