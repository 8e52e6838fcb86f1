// The loopback tunnel server's side of the cache negotiation: which answer
// it gives to a request's "X-VQ-1.0" line, and the coded body it sends.
//
// Answers (the "X-VQ-1.0" line of the response):
//   plain              the origin's response as it came (framed by length)
//   "Use Default"      the body coded afresh, chunked, with
//                      "X-Content-Length" (the decoded length); not kept
//   "Save and Process" the same, for the client to store as received
//   "Keep"             the body coded against the object the client holds
//                      (named by the CRC at the end of the request's key)
// Coded answers end their body with the last chunk in a packet of its own.
//
// Mode (process-wide): off (the default: nothing of this runs and the
// server relays as before), auto (the demo's rule: a "Query Update" for an
// object the server sent before is answered "Keep"; otherwise a 200
// text/html answer "Save and Process", another 200 text/* "Use Default",
// anything else plain), or one answer forced for every request that
// carries "X-VQ-1.0" ("Keep" only for a known object, else "Save and
// Process").
//
// The server remembers every body it sent with "Save and Process" or
// "Keep" by the CRC the client names it with.
//
// Threads: everything but the mode and the records runs in the server's
// poll loop.
#ifndef QF_TESTS_PEER_HTTP_CACHE_ANSWERS_H
#define QF_TESTS_PEER_HTTP_CACHE_ANSWERS_H

#include <cstddef>
#include <string>
#include <vector>

class PeerServer;

enum HttpCacheAnswerMode {
  kCacheAnswersOff = 0,
  kCacheAnswersAuto = 1,
  kCacheAnswerPlain = 2,
  kCacheAnswerUseDefault = 3,
  kCacheAnswerSaveAndProcess = 4,
  kCacheAnswerKeep = 5,
};

void SetHttpCacheAnswers(int mode);
int GetHttpCacheAnswers();

// One answer given, for tests and measurements.
struct CacheAnswerRecord {
  std::string url;
  std::string negotiation;  // the request's X-VQ-1.0 value
  std::string command;    // "" for plain, else the X-VQ-1.0 value sent
  size_t originBytes;     // the origin's response, head and body
  size_t answerBytes;     // what went on the stream, head and body
  size_t originBody;
  size_t answerBody;      // coded (and chunked) body bytes
};
std::vector<CacheAnswerRecord> GetCacheAnswerRecords();
void ClearCacheAnswerRecords();

// Whether the answer to a request is given by these rules: the mode is on,
// the request is no HEAD and carries a negotiation line. Otherwise the
// caller relays the origin's response itself.
bool UsesCacheAnswer(const std::string& negotiation, bool head);

// The length of the response at the start of raw when its header is whole
// and gives a length without chunking (bytes past it are not the
// response's); npos while unknown (then the response ends with the origin's
// connection).
size_t CacheAnswerResponseEnd(const std::string& raw);

// The answer to one whole origin response raw (or what came before the
// origin closed): now goes on the stream at once, later, when not empty,
// in a packet of its own some time after. The coding runs in the calling
// thread, which must be the server's poll loop (the codec and its pool
// live there).
void BuildCacheAnswer(const std::string& negotiation, const std::string& url,
                      const std::string& raw, std::string* now, std::string* later);

#endif  // QF_TESTS_PEER_HTTP_CACHE_ANSWERS_H
