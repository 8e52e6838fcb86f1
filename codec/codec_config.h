// Configuration records of the codec stream filters, given by pointer (or,
// for DecompressWriteStream, by reference) and only read while a filter is
// being configured: the priming bytes are not copied.
#ifndef QF_CODEC_CODEC_CONFIG_H
#define QF_CODEC_CODEC_CONFIG_H

#include <cstdint>

struct CodecConfig {
  uint8_t privatePool;    // 1: the filter makes its own PoolAllocator for the model
  uint8_t prime;          // 1: the model learns primeData at configuration
  uint8_t resetOnStop;    // 1: reset after a final unit in which the codec stopped
  const char* primeData;  // priming bytes; priming needs primeLen > 0 and data
  int32_t primeLen;
  int32_t variant;         // 0: one context, no overlap; 1: byte contexts, escapes
  int32_t resetThreshold;  // reset after a final unit leaving blockCount equal; -1 never
  int32_t growth;          // growth step of a block record's phrase list
};

struct DecompressConfig {
  uint8_t privatePool;
  uint8_t prime;
  uint8_t resetOnStop;
  const char* primeData;
  int32_t primeLen;
  int32_t variant;
  // 0: the priming bytes are codec output and are decoded into the model;
  // 1: they are plain text, encoded by a temporary encoder whose model the
  //    decoder takes over.
  int32_t primeMode;
  int32_t resetThreshold;
  int32_t growth;
};

#endif  // QF_CODEC_CODEC_CONFIG_H
