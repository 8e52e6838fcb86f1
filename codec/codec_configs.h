// The named codec configurations of the system. The tunnel's coded streams
// (ids 0, 1 and 2) share one shape: a private pool, no priming, a reset
// after a unit in which the codec stopped, variant 0 and growth 128; they
// differ in the block count that resets the model. Message bodies use
// variant 1 in gPool with no reset rule.
#ifndef QF_CODEC_CODEC_CONFIGS_H
#define QF_CODEC_CODEC_CONFIGS_H

#include "codec/codec_config.h"

// Coded-stream id 0: HTTP request headers (gTunnelEncoder0, gTunnelDecoder0).
inline constexpr CodecConfig kHttpTunnelCodecConfig = {1, 0, 1, nullptr, 0, 0, 100, 128};
// Coded-stream id 1: mail commands, headers and structure lines.
inline constexpr CodecConfig kMailHeaderCodecConfig = {1, 0, 1, nullptr, 0, 0, 200, 128};
// Coded-stream id 2: mail text bodies, preambles and epilogues.
inline constexpr CodecConfig kMailTextCodecConfig = {1, 0, 1, nullptr, 0, 0, 100, 128};
// Request bodies and the body encoder for the cache.
inline constexpr CodecConfig kBodyCodecConfig = {0, 0, 0, nullptr, 0, 1, -1, 2048};
// Response bodies (not primed; a primed decoder sets prime, primeData and
// primeLen from the cached copy).
inline constexpr DecompressConfig kBodyDecompressConfig = {0, 0, 0, nullptr, 0, 1, 0, -1, 2048};

#endif  // QF_CODEC_CODEC_CONFIGS_H
