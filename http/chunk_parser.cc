/*
 * Finds where a chunk-size line or a chunk trailer ends in the bytes received so far, and decodes
 * the size. Neither parser keeps partial progress: after an incomplete result the caller passes
 * the data again from its start with more bytes added. Lengths and sizes are stored only on
 * success, so read them only after ParseComplete.
 */
#include "http/chunk_parser.h"

#include <cstring>

#include "core/log.h"
#include "http/log_text.h"

ChunkSizeParser::ChunkSizeParser() : lineLength_(-1), chunkSize_(0), overflowed_(false) {}

ChunkSizeParser::~ChunkSizeParser() {}

ParseResult ChunkSizeParser::Parse(const char* data, int len) {
  overflowed_ = false;
  if (len <= 0) return ParseIncomplete;
  const char* lf = static_cast<const char*>(memchr(data, '\n', len));
  // Without an LF, 256 bytes still wait for more and 257 are refused.
  if (lf == nullptr) return len > kMaxOpenLine ? ParseTooLarge : ParseIncomplete;
  int lineLength = static_cast<int>(lf - data) + 1;
  // A line that a reader fed in pieces would have refused before its LF
  // arrived is refused here too.
  if (lineLength > kMaxOpenLine + 1) return ParseTooLarge;
  tokenizer_.Clear();
  if (tokenizer_.Tokenize(data, lineLength) != 0) return ParseNoMemory;
  // Only the first token is examined; later tokens on the line have no effect on the result.
  Token* t = tokenizer_.GetToken(0);
  if (t->kind != TokenWord) return ParseSyntaxError;
  unsigned long long size = 0;
  for (int i = 0; i < t->length; ++i) {
    char c = data[t->offset + i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return ParseSyntaxError;
    }
    // "1A" gives 1, then 1 * 16 + 10 = 26. After an overflow size is pinned at 0x80000000, so the
    // next multiplication fits in 64 bits however many digits follow.
    size = size * 16 + digit;
    if (size > 0x7FFFFFFFull) overflowed_ = true;  // stays set; digits still checked
    if (overflowed_) size = 0x80000000ull;
  }
  if (overflowed_) return ParseSyntaxError;
  chunkSize_ = static_cast<int>(size);
  lineLength_ = lineLength;
  return ParseComplete;
}

ChunkTrailerParser::ChunkTrailerParser() : length_(-1) {}

ChunkTrailerParser::~ChunkTrailerParser() {}

ParseResult ChunkTrailerParser::Parse(const char* data, int len) {
  if (len >= 1 && data[0] == '\n') {
    length_ = 1;
    return ParseComplete;
  }
  if (len >= 2 && data[0] == '\r' && data[1] == '\n') {
    length_ = 2;
    return ParseComplete;
  }
  int end = FindHeaderEnd(data, len);
  // An end at 8193 is still accepted, because a reader holding 8192 bytes without an end would
  // have waited for one more.
  if (end > kMaxTrailer + 1) {
    len = end;  // too large wherever the end lies, as for a piecemeal reader
  } else if (end >= 0) {
    length_ = end;
    return ParseComplete;
  }
  if (end < 0 && len <= kMaxTrailer) return ParseIncomplete;
  char text[kLogTextSize];
  Log(GetLogger(), kLogError, "hctp", 94, "Abnormally large chunk trailer [Length=%ld]: %s",
      static_cast<long>(len), FormatLogText(data, len - 1, text));
  return ParseTooLarge;
}
