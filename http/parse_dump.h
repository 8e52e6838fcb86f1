// Readable dumps of tokens and parse trees, for the qfhttp tool and tests.
// Bytes outside printable ASCII are shown as \r, \n, \t or \xNN.
#ifndef QF_HTTP_PARSE_DUMP_H
#define QF_HTTP_PARSE_DUMP_H

#include <string>

#include "http/header_parser.h"
#include "http/tokenizer.h"

// Escaped form of data[0, len).
std::string EscapeBytes(const char* data, int len);
// One line per token: "index kind offset length "text"".
std::string DumpTokens(Tokenizer* tokenizer, const char* data);
// The tree after ParseComplete, one node a line, children indented:
// "Kind "text"".
std::string DumpTree(HttpHeaderParser* parser, const char* data);
// The tree on one line: Kind[text](children) Kind[text] ...
std::string DumpTreeCompact(HttpHeaderParser* parser, const char* data);

#endif  // QF_HTTP_PARSE_DUMP_H
