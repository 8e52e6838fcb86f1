/*
 * Turns the bytes of one HTTP header into a small tree that callers can walk without copying text.
 * Parse finds the empty line, checks size and carriage returns, tokenizes the header, and then
 * moves one cursor, index, through the tokens line by line. Each piece becomes a Production in a
 * node buffer, with a token range and 16-bit links to its first child and next sibling; the top
 * level is the first line, the header lines and an end node. Texts are offsets into the caller's
 * data, so GetText needs the same buffer that Parse was given.
 */
#include "http/header_parser.h"

#include <cstring>

#include "core/log.h"

namespace {

const char kTag[] = "hhp";

}  // namespace

const char* ProductionKindName(int kind) {
  // Indexed by kind, so the order has to follow the values of the production kinds.
  static const char* const kNames[] = {"End",        "Version",    "RequestLine", "Method",
                                       "Uri",        "StatusLine", "StatusCode",  "Reason",
                                       "HeaderLine", "FieldName",  "FieldValue"};
  return kind >= 0 && kind <= ProductionFieldValue ? kNames[kind] : "?";
}

// Returns the header's length with its empty line included, or -1. LF and CR LF both end a line:
// "A: b" with two LFs has its first LF at 4 and gives 4 + 2 = 6; with two CR LFs the first LF is
// at 5 and the result is 5 + 3 = 8.
int FindHeaderEnd(const char* data, int len) {
  const char* p = data;
  const char* end = data + len;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', end - p));
    if (lf == nullptr) return -1;
    // The bounds are tested before the bytes are read, so a header cut between its last CR and LF
    // gives -1 and is found once the LF has arrived.
    if (lf + 1 < end && lf[1] == '\n') return static_cast<int>(lf + 2 - data);
    if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') return static_cast<int>(lf + 3 - data);
    p = lf + 1;
  }
  return -1;
}

// headerLength_ is -1 until a parse completes. A later failure does not reset it, so it is
// meaningful only after ParseComplete.
HttpHeaderParser::HttpHeaderParser() : nodes_(1024), nodeCount_(0), headerLength_(-1) {}

HttpHeaderParser::~HttpHeaderParser() {}

Production* HttpHeaderParser::GetProduction(uint16_t index) {
  // An empty link holds kNoProduction and so yields null, which is what ends a walk along
  // siblings.
  if (index == kNoProduction || index >= nodeCount_) return nullptr;
  // The address is worked out from the buffer's current start at each call. Nodes refer to each
  // other by index, so their links hold even if the buffer moves.
  return reinterpret_cast<Production*>(const_cast<char*>(nodes_.GetData()) + nodes_.GetReadOffset()) +
         index;
}

// The text runs from the start of the first token to the end of the last, with everything between
// them. For tokens at offsets 10, 11 and 12 of one byte each the length is 12 + 1 - 10 = 3. A node
// covers at least one token, so both ends exist.
void HttpHeaderParser::GetText(const Production* node, const char** text, int* len,
                               const char* data) {
  Token* first = tokenizer_.GetToken(node->firstToken);
  Token* last = tokenizer_.GetToken(node->firstToken + node->tokenCount - 1);
  *text = data + first->offset;
  *len = last->offset + last->length - first->offset;
}

Production* HttpHeaderParser::FindChild(Production* node, int kind) {
  for (Production* c = GetFirstChild(node); c != nullptr; c = GetNextSibling(c)) {
    if (c->kind == kind) return c;
  }
  return nullptr;
}

// A new node covers one token and has no links. The parsers store it first and widen it with
// SetTokenCount when they know where it ends.
Production HttpHeaderParser::InitProduction(int kind, int firstToken) {
  Production p;
  p.kind = static_cast<uint8_t>(kind);
  p.tokenCount = 1;
  p.firstToken = static_cast<uint16_t>(firstToken);
  p.nextSibling = kNoProduction;
  p.firstChild = kNoProduction;
  return p;
}

bool HttpHeaderParser::StoreProduction(const Production* node, uint16_t* index) {
  // Node indexes are 16 bits and kNoProduction is reserved.
  char* slot =
      nodeCount_ < kNoProduction ? nodes_.Extend(static_cast<int>(sizeof(Production))) : nullptr;
  // Running out of node indexes is reported like a failed allocation, and both reach the caller of
  // Parse as ParseNoMemory.
  if (slot == nullptr) {
    Log(GetLogger(), kLogAlert, kTag, 307, "Out of memory while storing production");
    return false;
  }
  memcpy(slot, node, sizeof(Production));
  *index = static_cast<uint16_t>(nodeCount_++);
  return true;
}

// node must be an index StoreProduction gave out in the current parse, since the looked-up node is
// used directly.
void HttpHeaderParser::SetNextSibling(uint16_t node, uint16_t sibling) {
  GetProduction(node)->nextSibling = sibling;
}

void HttpHeaderParser::SetFirstChild(uint16_t node, uint16_t child) {
  GetProduction(node)->firstChild = child;
}

void HttpHeaderParser::SetTokenCount(uint16_t node, int lastTokenInclusive) {
  Production* p = GetProduction(node);
  // Both ends count: a node that starts at token 4 and ends at token 7 covers 7 - 4 + 1 = 4
  // tokens.
  p->tokenCount = static_cast<uint16_t>(lastTokenInclusive - p->firstToken + 1);
}

// Needs the whole header in one piece. ParseIncomplete keeps no progress, so the caller offers the
// same bytes again with more behind them. The tree of an earlier parse is cleared once a complete
// header within the size limit is found.
ParseResult HttpHeaderParser::Parse(const char* data, int len) {
  if (len <= 0) {
    Log(GetLogger(), kLogNotice, kTag, 51, "Incomplete header because buffer is empty");
    return ParseIncomplete;
  }
  int headerLength = FindHeaderEnd(data, len);
  if (headerLength < 0) {
    // Bounds how much a caller has to hold while it waits for an empty line.
    if (len > kMaxIncompleteHeader) {
      Log(GetLogger(), kLogError, kTag, 99,
          "Refusing to parse abnormally large HTTP header of %ld bytes", static_cast<long>(len));
      return ParseTooLarge;
    }
    Log(GetLogger(), kLogNotice, kTag, 104,
        "Incomplete header because no empty line found within %d bytes", len);
    return ParseIncomplete;
  }
  // The limit holds wherever the end lies, so the outcome never depends on
  // how the bytes arrived: an end within the first kMaxIncompleteHeader + 1
  // bytes is the only one a reader fed piecemeal could have found.
  if (headerLength > kMaxIncompleteHeader + 1) {
    Log(GetLogger(), kLogError, kTag, 99,
        "Refusing to parse abnormally large HTTP header of %ld bytes",
        static_cast<long>(headerLength));
    return ParseTooLarge;
  }
  tokenizer_.Clear();
  nodes_.Clear();
  nodeCount_ = 0;
  // A CR that does not end a line would let another reader split the header
  // differently; such a header is refused.
  const char* end = data + headerLength;
  for (const char* p = data;;) {
    const char* cr = static_cast<const char*>(memchr(p, '\r', end - p));
    if (cr == nullptr) break;
    // A CR between two letters is refused, CR LF passes, and a bare LF is not looked at here. The
    // bound is tested first so that cr[1] stays inside the header.
    if (cr + 1 >= end || cr[1] != '\n') {
      Log(GetLogger(), kLogNotice, kTag, 115, "Bare CR at offset %d of HTTP header",
          static_cast<int>(cr - data));
      return ParseSyntaxError;
    }
    p = cr + 2;
  }
  // Just the header's bytes are tokenized, so a body that follows in the same buffer has no effect
  // on the result.
  if (tokenizer_.Tokenize(data, headerLength) != 0) return ParseNoMemory;
  // Nodes store token indexes in 16 bits, so a header with too many tokens is refused before a
  // node is made.
  if (tokenizer_.GetCount() >= kNoProduction) return ParseTooLarge;

  int index = 0;
  uint16_t top;
  // top is the newest top-level node, to which the next one is linked. The first line is stored
  // before its own children and so gets index 0.
  int r = ParseFirstLine(data, &index, &top);
  if (r != 0) return static_cast<ParseResult>(r);
  while (index < tokenizer_.GetCount()) {
    uint16_t node;
    if (tokenizer_.GetToken(index)->kind == TokenEmptyLine) {
      Production end = InitProduction(ProductionEnd, index);
      if (!StoreProduction(&end, &node)) return ParseNoMemory;
      SetNextSibling(top, node);
      // Set on the one path that succeeds, after the end node has closed the chain.
      headerLength_ = headerLength;
      return ParseComplete;
    }
    r = ParseHeaderLine(data, &index, &node);
    if (r != 0) return static_cast<ParseResult>(r);
    SetNextSibling(top, node);
    top = node;
  }
  return ParseSyntaxError;  // unreachable: the header ends in an empty line
}

int HttpHeaderParser::ParseFirstLine(const char* data, int* index, uint16_t* node) {
  Token* t = tokenizer_.GetToken(*index);
  if (t->kind != TokenWord) {
    Log(GetLogger(), kLogNotice, kTag, 334,
        "Expecting a Word token at the beginning of the first line");
    return ParseSyntaxError;
  }
  // A status line starts with its version and a request line with its method, so the first word is
  // enough to tell them apart.
  if (TextEqualsNoCase(data + t->offset, t->length, "HTTP")) {
    return ParseStatusLine(data, index, node);
  }
  return ParseRequestLine(data, index, node);
}

// Builds a RequestLine node with the children Method, Uri and Version, linked in that order. The
// method is a single word token. On failure index may already have moved, which does no harm
// because Parse gives up at once.
int HttpHeaderParser::ParseRequestLine(const char* data, int* index, uint16_t* node) {
  Production line = InitProduction(ProductionRequestLine, *index);
  if (!StoreProduction(&line, node)) return ParseNoMemory;
  Production method = InitProduction(ProductionMethod, *index);
  uint16_t methodNode, uriNode, versionNode;
  if (!StoreProduction(&method, &methodNode)) return ParseNoMemory;
  SetFirstChild(*node, methodNode);
  ++*index;
  if (tokenizer_.GetToken(*index)->kind != TokenWhitespace) {
    Log(GetLogger(), kLogNotice, kTag, 396, "Expecting whitespace after HTTP method");
    return ParseSyntaxError;
  }
  ++*index;
  int r = ParseUri(data, index, &uriNode);
  if (r != 0) return r;
  SetNextSibling(methodNode, uriNode);
  if (tokenizer_.GetToken(*index)->kind != TokenWhitespace) {
    Log(GetLogger(), kLogNotice, kTag, 419, "Expecting whitespace after request URI");
    return ParseSyntaxError;
  }
  ++*index;
  r = ParseVersion(data, index, &versionNode);
  if (r != 0) return r;
  SetNextSibling(uriNode, versionNode);
  // One run of blanks after the version is accepted before the line end.
  if (tokenizer_.GetToken(*index)->kind == TokenWhitespace) ++*index;
  if (tokenizer_.GetToken(*index)->kind != TokenNewLine) {
    Log(GetLogger(), kLogNotice, kTag, 454,
        "Expecting whitespace or new line after request HTTP version");
    return ParseSyntaxError;
  }
  // The range takes in the newline token. "GET / HTTP/1.1" has its newline at token 9, after GET,
  // a blank, the slash, a blank and five version tokens, so the count is 10.
  SetTokenCount(*node, *index);
  ++*index;
  return 0;
}

int HttpHeaderParser::ParseUri(const char* data, int* index, uint16_t* node) {
  Token* t = tokenizer_.GetToken(*index);
  // A word can open an absolute URI or a host name, a slash opens a path, and the asterisk is the
  // form that OPTIONS uses.
  bool ok = t->kind == TokenWord ||
            (t->kind == TokenSymbol && (data[t->offset] == '/' || data[t->offset] == '*'));
  if (!ok) {
    Log(GetLogger(), kLogNotice, kTag, 833,
        "Expecting a Word token, a / symbol, or a * symbol at the beginning of a URI");
    return ParseSyntaxError;
  }
  Production uri = InitProduction(ProductionUri, *index);
  if (!StoreProduction(&uri, node)) return ParseNoMemory;
  int i = *index + 1;
  // Runs up to the first token of another kind, normally the blank before the version. What the
  // URI contains is not checked further.
  for (;; ++i) {
    int k = tokenizer_.GetToken(i)->kind;
    if (k != TokenWord && k != TokenSymbol && k != TokenQuoted) break;
  }
  SetTokenCount(*node, i - 1);
  *index = i;
  return 0;
}

// Expects exactly five tokens: HTTP, a slash, 1, a dot, and 1 or 0. The work is done on a local i,
// so index moves past the version only on success.
int HttpHeaderParser::ParseVersion(const char* data, int* index, uint16_t* node) {
  int i = *index;
  Token* t = tokenizer_.GetToken(i);
  if (t->kind != TokenWord || !TextEqualsNoCase(data + t->offset, t->length, "HTTP")) {
    Log(GetLogger(), kLogNotice, kTag, 926, "Expecting \"HTTP\" at beginning of version");
    return ParseSyntaxError;
  }
  t = tokenizer_.GetToken(++i);
  if (t->kind != TokenSymbol || data[t->offset] != '/') {
    Log(GetLogger(), kLogNotice, kTag, 870, "Expecting a / symbol after \"HTTP\" in version");
    return ParseSyntaxError;
  }
  t = tokenizer_.GetToken(++i);
  // A word such as 11 also begins with 1, so its length is tested too. HTTP/2.0 fails here.
  if (t->kind != TokenWord || t->length != 1 || data[t->offset] != '1') {
    Log(GetLogger(), kLogNotice, kTag, 885, "Expecting \"1\" after \"HTTP/\" in version");
    return ParseSyntaxError;
  }
  t = tokenizer_.GetToken(++i);
  if (t->kind != TokenSymbol || data[t->offset] != '.') {
    Log(GetLogger(), kLogNotice, kTag, 899, "Expecting \".\" after \"HTTP/1\" in version");
    return ParseSyntaxError;
  }
  t = tokenizer_.GetToken(++i);
  if (t->kind != TokenWord || t->length != 1 || (data[t->offset] != '1' && data[t->offset] != '0')) {
    Log(GetLogger(), kLogNotice, kTag, 914, "Expecting \"1\" or \"0\" after \"HTTP/1.\" in version");
    return ParseSyntaxError;
  }
  Production v = InitProduction(ProductionVersion, *index);
  if (!StoreProduction(&v, node)) return ParseNoMemory;
  SetTokenCount(*node, i);
  *index = i + 1;
  return 0;
}

// Builds a StatusLine node with the children Version, StatusCode and, when there is one, Reason.
// Callers have to expect the last one to be absent.
int HttpHeaderParser::ParseStatusLine(const char* data, int* index, uint16_t* node) {
  Production line = InitProduction(ProductionStatusLine, *index);
  if (!StoreProduction(&line, node)) return ParseNoMemory;
  uint16_t versionNode, codeNode, reasonNode;
  int r = ParseVersion(data, index, &versionNode);
  if (r != 0) return r;
  SetFirstChild(*node, versionNode);
  if (tokenizer_.GetToken(*index)->kind != TokenWhitespace) {
    Log(GetLogger(), kLogNotice, kTag, 513, "Expecting whitespace after version in response header");
    return ParseSyntaxError;
  }
  Token* t = tokenizer_.GetToken(++*index);
  bool digits = t->kind == TokenWord && t->length == 3;
  // The length of 3 is known before the bytes are read, and the loop stops at the first byte that
  // is no digit, so "2x0" is refused.
  for (int i = 0; digits && i < 3; ++i) digits = data[t->offset + i] >= '0' && data[t->offset + i] <= '9';
  if (!digits) {
    Log(GetLogger(), kLogNotice, kTag, 530, "Expecting status code after version in response header");
    return ParseSyntaxError;
  }
  Production code = InitProduction(ProductionStatusCode, *index);
  if (!StoreProduction(&code, &codeNode)) return ParseNoMemory;
  SetNextSibling(versionNode, codeNode);
  int k = tokenizer_.GetToken(++*index)->kind;
  if (k != TokenWhitespace && k != TokenNewLine) {
    Log(GetLogger(), kLogNotice, kTag, 552, "Expecting whitespace or newline after status code");
    return ParseSyntaxError;
  }
  // "HTTP/1.1 200" may end right after the code or after a blank; in both cases no Reason node is
  // made.
  if (k == TokenWhitespace) {
    ++*index;
    if (tokenizer_.GetToken(*index)->kind != TokenNewLine) {
      r = ParseText(data, index, &reasonNode, ProductionReason);
      if (r != 0) return r;
      SetNextSibling(codeNode, reasonNode);
    }
  }
  if (tokenizer_.GetToken(*index)->kind != TokenNewLine) {
    Log(GetLogger(), kLogNotice, kTag, 591, "Expecting whitespace or new line after response line");
    return ParseSyntaxError;
  }
  SetTokenCount(*node, *index);
  ++*index;
  return 0;
}

// Takes the rest of the line as one text. last moves only on tokens that are not blank, so "Not
// Found" followed by blanks ends at Found, while index goes on to the line end for the caller to
// check.
int HttpHeaderParser::ParseText(const char*, int* index, uint16_t* node, int kind) {
  Production text = InitProduction(kind, *index);
  if (!StoreProduction(&text, node)) return ParseNoMemory;
  int last = *index;
  int i = *index;
  for (;; ++i) {
    int k = tokenizer_.GetToken(i)->kind;
    if (k == TokenNewLine || k == TokenEmptyLine || k == TokenEnd) break;
    if (k != TokenWhitespace) last = i;
  }
  SetTokenCount(*node, last);
  *index = i;
  return 0;
}

int HttpHeaderParser::ParseHeaderLine(const char* data, int* index, uint16_t* node) {
  Token* t = tokenizer_.GetToken(*index);
  // A colon in front would leave the name empty, and a blank in front is refused as well, since
  // folded lines are taken up by ParseFieldValue.
  bool nameStart = t->kind == TokenWord || (t->kind == TokenSymbol && data[t->offset] != ':');
  if (!nameStart) {
    Log(GetLogger(), kLogNotice, kTag, 631,
        "Expecting a Word token or a non \":\" symbol at the beginning of a header line");
    return ParseSyntaxError;
  }
  Production line = InitProduction(ProductionHeaderLine, *index);
  if (!StoreProduction(&line, node)) return ParseNoMemory;
  Production name = InitProduction(ProductionFieldName, *index);
  uint16_t nameNode;
  if (!StoreProduction(&name, &nameNode)) return ParseNoMemory;
  SetFirstChild(*node, nameNode);

  // The name runs over words, non-colon symbols and blanks; trailing blanks
  // are not part of it.
  int i = *index;
  // In "Foo Bar : x" lastName ends on Bar, so the name is "Foo Bar".
  int lastName = i;
  for (;; ++i) {
    t = tokenizer_.GetToken(i);
    if (t->kind == TokenWord || (t->kind == TokenSymbol && data[t->offset] != ':')) {
      lastName = i;
    } else if (t->kind != TokenWhitespace) {
      break;
    }
  }
  SetTokenCount(nameNode, lastName);

  bool hasValue = true;
  // t is still the token that ended the name, and its kind decides whether a value can follow.
  if (t->kind == TokenSymbol) {  // the colon
    ++i;
    // The blank after the colon is not part of the value. "X:" with or without it gives a line
    // that has no FieldValue child, and a caller looking for one gets null.
    if (tokenizer_.GetToken(i)->kind == TokenWhitespace) ++i;
    if (tokenizer_.GetToken(i)->kind == TokenNewLine) hasValue = false;
  } else if (t->kind == TokenNewLine) {
    // Such a line is logged but kept, as a name without a value.
    Log(GetLogger(), kLogNotice, kTag, 723, "Caught a bad header line with no colon");
    hasValue = false;
  } else if (t->kind == TokenEnd || t->kind == TokenEmptyLine) {
    hasValue = false;  // fails the line-end test below
  }
  if (hasValue) {
    uint16_t valueNode;
    int r = ParseFieldValue(data, &i, &valueNode);
    if (r != 0) return r;
    SetNextSibling(nameNode, valueNode);
  }
  if (tokenizer_.GetToken(i)->kind != TokenNewLine) {
    Log(GetLogger(), kLogNotice, kTag, 756, "Expecting new line after header value");
    return ParseSyntaxError;
  }
  // The newline token belongs to the line, so the line's text brings its own line end when it is
  // copied.
  SetTokenCount(*node, i);
  *index = i + 1;
  return 0;
}

// A folded value keeps its raw bytes: "a", CR LF, a blank and "b" give a text of 5 bytes, with the
// line break inside.
int HttpHeaderParser::ParseFieldValue(const char*, int* index, uint16_t* node) {
  Production value = InitProduction(ProductionFieldValue, *index);
  if (!StoreProduction(&value, node)) return ParseNoMemory;
  int i = *index;
  int last = i;
  for (;; ++i) {
    int k = tokenizer_.GetToken(i)->kind;
    if (k == TokenNewLine) {
      // A line break followed by a blank folds the value onto the next line.
      if (tokenizer_.GetToken(i + 1)->kind == TokenWhitespace) {
        // Steps onto the blank, and the loop's own step then passes it.
        ++i;
        continue;
      }
      break;
    }
    if (k == TokenEmptyLine || k == TokenEnd) break;
    // Blanks at the end, and folded lines that hold nothing else, stay outside the value, while
    // index still reaches the real end of the line.
    if (k != TokenWhitespace) last = i;
  }
  SetTokenCount(*node, last);
  *index = i;
  return 0;
}
