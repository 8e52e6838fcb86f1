// Parsers of chunked transfer coding: ChunkSizeParser reads one chunk-size
// line, ChunkTrailerParser finds the end of the trailer after the last
// chunk. Both are made on the caller's stack for one call and return a
// ParseResult.
//
// Chunk sizes are hexadecimal with any number of leading zeros; a size
// above 0x7FFFFFFF does not fit the signed 32-bit counts and is a syntax
// error (HasOverflowed tells it apart), never wrapped. A trailer ends at its
// first empty line by the header rule (FindHeaderEnd), or is empty.
#ifndef QF_HTTP_CHUNK_PARSER_H
#define QF_HTTP_CHUNK_PARSER_H

#include "core/object.h"
#include "http/header_parser.h"
#include "http/tokenizer.h"

class ChunkSizeParser : public Object {
 public:
  // A size line may be this long while its LF has not been seen; a line
  // whose LF lies further is too large as well.
  static constexpr int kMaxOpenLine = 256;

  ChunkSizeParser();
  ~ChunkSizeParser() override;

  // Complete: GetChunkSize and GetLineLength (line end included) are set.
  ParseResult Parse(const char* data, int len);
  int GetLineLength() const { return lineLength_; }
  int GetChunkSize() const { return chunkSize_; }
  // The last Parse failed because the size exceeds 0x7FFFFFFF.
  bool HasOverflowed() const { return overflowed_; }
  Tokenizer* GetTokenizer() { return &tokenizer_; }

 private:
  Tokenizer tokenizer_;
  int lineLength_;
  int chunkSize_;
  bool overflowed_;
};

class ChunkTrailerParser : public Object {
 public:
  // No end of trailer within this many bytes (or an end further on) is
  // too large.
  static constexpr int kMaxTrailer = 8192;

  ChunkTrailerParser();
  ~ChunkTrailerParser() override;

  // Complete: GetLength is the trailer's length with its end.
  ParseResult Parse(const char* data, int len);
  int GetLength() const { return length_; }
  Tokenizer* GetTokenizer() { return &tokenizer_; }

 private:
  Tokenizer tokenizer_;  // not used; kept for the parser's shape
  int length_;
};

#endif  // QF_HTTP_CHUNK_PARSER_H
