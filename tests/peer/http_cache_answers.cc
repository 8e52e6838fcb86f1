/*
 * Turns a buffered origin response into the bytes a tunnel client gets under the cache
 * negotiation. A caller asks UsesCacheAnswer first, collects bytes until CacheAnswerResponseEnd is
 * reached or the origin closes, then calls BuildCacheAnswer. That parses the response, looks up
 * the object the request names, lets Choose pick the answer, and either passes the response on or
 * codes and chunks its body. Bodies sent for storing stay in gKnown, so one answer can become the
 * base for coding a later one.
 */
#include "tests/peer/http_cache_answers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "cache/crc32.h"
#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "core/stream.h"
#include "tests/peer/test_sink.h"

namespace {

// Atomic because it is read and set without gMutex.
std::atomic<int> gMode{kCacheAnswersOff};
std::mutex gMutex;  // guards gRecords and gKnown
std::vector<CacheAnswerRecord> gRecords;
std::map<uint32_t, std::string> gKnown;  // CRC -> decoded body sent

// Codes body with the body codec, primed with the plain text of the old
// version when there is one: the client's decoder, primed with its stored
// (coded) copy, then holds the same model.
std::string Code(const std::string& body, const std::string* old) {
  // A copy, so that the priming stays with this call. primeData points into old, which must
  // therefore outlive the encoder.
  CodecConfig config = kBodyCodecConfig;
  if (old != nullptr && !old->empty()) {
    config.prime = 1;
    config.primeData = old->data();
    config.primeLen = static_cast<int>(old->size());
  }
  CollectingSink* sink = new CollectingSink();
  CompressWriteStream encoder(sink, &config);
  int written = 0;
  encoder.Write(body.data(), static_cast<int>(body.size()), true, &written);
  return sink->bytes;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a header byte above 127 can
  // be.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Response {
  std::string first;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string raw;   // everything as received
  std::string body;  // the body, when framed by length or by the end
  bool chunked = false;
};

// Parses the head at the start of raw into r; false while it is not whole.
// length: the Content-Length, -1 for none.
bool ParseHead(const std::string& raw, Response* r, size_t* headEnd, long* length) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  *length = -1;
  size_t at = raw.find("\r\n");
  r->first = raw.substr(0, at);
  at += 2;
  // The bound is end + 2 because the last header line's own line break is the first half of the
  // blank-line mark. For "HTTP/1.1 200 OK" followed by "A: b", at starts at 17, end is 21, and the
  // loop stops at 23. With no header lines at is already end + 2 and nothing is read.
  while (at < end + 2) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
      const std::string name = line.substr(0, colon);
      const std::string value = line.substr(v);
      if (Lower(name) == "content-length") *length = atol(value.c_str());
      // Any transfer encoding counts as chunked, and both callers then ignore the length.
      if (Lower(name) == "transfer-encoding") r->chunked = true;
      r->lines.push_back({name, value});
    }
    at = eol + 2;
  }
  *headEnd = end + 4;
  return true;
}

// The whole response held in raw (the origin closed after it, or it is cut
// at its length); false when its head is not whole.
bool ParseResponse(const std::string& raw, Response* r) {
  size_t headEnd = 0;
  long length = -1;
  r->raw = raw;
  if (!ParseHead(raw, r, &headEnd, &length)) return false;
  // Bytes past the announced length are cut, so they reach neither the body nor the recorded
  // sizes: a 40-byte head with length 10 in 55 bytes leaves 50. A body shorter than its length
  // stays as it is.
  if (!r->chunked && length >= 0 && raw.size() > headEnd + static_cast<size_t>(length)) {
    r->raw.resize(headEnd + static_cast<size_t>(length));
  }
  r->body = r->raw.substr(headEnd);
  return true;
}

std::string HeaderValue(const Response& r, const char* name) {
  for (const auto& l : r.lines) {
    // The name must be passed in lower case. A missing header and one with a blank value both give
    // an empty string.
    if (Lower(l.first) == name) return l.second;
  }
  return std::string();
}

std::string Chunked(const std::string& data) {
  std::string out;
  // Pieces of at most 16384 bytes: 40000 become 16384, 16384 and 7232, the last with size line
  // "1c40". Empty data yields no chunk, since one of size zero would end the body; the caller
  // sends that ending itself.
  for (size_t at = 0; at < data.size(); at += 16384) {
    const size_t n = std::min<size_t>(16384, data.size() - at);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(data, at, n);
    out += "\r\n";
  }
  return out;
}

// The object a "Query Update" names: the CRC after the key's last "/".
bool KnownObject(const std::string& negotiation, std::string* old) {
  if (negotiation.compare(0, 13, "Query Update\t") != 0) return false;
  const size_t keyEnd = negotiation.find('\t', 13);
  const std::string key = negotiation.substr(13, keyEnd == std::string::npos ? std::string::npos
                                                                            : keyEnd - 13);
  const size_t slash = key.rfind('/');
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  // Digits only, because strtoul would also take signs, leading spaces or a numeric start such as
  // "12.gif".
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint32_t crc = static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gKnown.find(crc);
  if (it == gKnown.end()) return false;
  *old = it->second;
  return true;
}

int Choose(int mode, const std::string& negotiation, const Response& r, bool known) {
  // The status code sits at offset 9, after "HTTP/1.1 "; a line too short to hold it counts as
  // status 0 and is answered plain.
  const int status = r.first.size() >= 12 ? atoi(r.first.c_str() + 9) : 0;
  // Tested before the mode, so even a forced answer stays plain here. A chunked body still
  // contains its size lines and must not be coded as content.
  if (r.chunked || status != 200) return kCacheAnswerPlain;
  // Without the old body there is nothing to prime the codec with.
  if (mode == kCacheAnswerKeep) return known ? kCacheAnswerKeep : kCacheAnswerSaveAndProcess;
  if (mode != kCacheAnswersAuto) return mode;
  if (known && negotiation.compare(0, 12, "Query Update") == 0) return kCacheAnswerKeep;
  const std::string type = Lower(HeaderValue(r, "content-type"));
  // Must come before the wider "text/" test, which also matches HTML.
  if (type.compare(0, 9, "text/html") == 0) return kCacheAnswerSaveAndProcess;
  if (type.compare(0, 5, "text/") == 0) return kCacheAnswerUseDefault;
  return kCacheAnswerPlain;
}

void Record(const std::string& url, const std::string& negotiation, const std::string& command,
            const Response& r, size_t answerBytes, size_t answerBody) {
  // gMutex is not recursive, so callers must have released it.
  std::lock_guard<std::mutex> lock(gMutex);
  gRecords.push_back(
      {url, negotiation, command, r.raw.size(), answerBytes, r.body.size(), answerBody});
}

}  // namespace

void SetHttpCacheAnswers(int mode) { gMode = mode; }
int GetHttpCacheAnswers() { return gMode; }

std::vector<CacheAnswerRecord> GetCacheAnswerRecords() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRecords;
}

void ClearCacheAnswerRecords() {
  std::lock_guard<std::mutex> lock(gMutex);
  // gKnown is left alone, so earlier bodies can still be answered with "Keep".
  gRecords.clear();
}

bool UsesCacheAnswer(const std::string& negotiation, bool head) {
  return gMode != kCacheAnswersOff && !head && !negotiation.empty();
}

size_t CacheAnswerResponseEnd(const std::string& raw) {
  Response r;
  size_t headEnd = 0;
  long length = -1;
  if (!ParseHead(raw, &r, &headEnd, &length) || r.chunked || length < 0) return std::string::npos;
  return headEnd + static_cast<size_t>(length);
}

void BuildCacheAnswer(const std::string& negotiation, const std::string& url,
                      const std::string& raw, std::string* now, std::string* later) {
  now->clear();
  later->clear();
  const int mode = gMode;
  Response r;
  // Without a whole head the bytes pass on unchanged, and no record is made.
  if (!ParseResponse(raw, &r)) {
    *now = raw;
    return;
  }
  std::string old;
  const bool known = KnownObject(negotiation, &old);
  const int answer = Choose(mode, negotiation, r, known);

  if (answer == kCacheAnswerPlain) {
    std::string out = r.raw;
    if (!r.chunked && HeaderValue(r, "content-length").empty()) {
      // Ended by the close: framed by its length for the stream.
      out = r.first + "\r\n";
      for (const auto& l : r.lines) {
        const std::string n = Lower(l.first);
        if (n == "connection" || n == "keep-alive") continue;
        out += l.first + ": " + l.second + "\r\n";
      }
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    }
    Record(url, negotiation, "", r, out.size(), r.body.size());
    *now = std::move(out);
    return;
  }

  // The old body is used only for "Keep"; a known object answered otherwise is coded afresh.
  const std::string coded = Code(r.body, answer == kCacheAnswerKeep ? &old : nullptr);
  // Taken over the decoded body, because this number is the key into gKnown when a later request
  // names the object.
  const uint32_t crc = Crc32(r.body.data(), static_cast<uint32_t>(r.body.size()));
  std::string command;
  if (answer == kCacheAnswerUseDefault) {
    command = "Use Default";
  } else if (answer == kCacheAnswerKeep) {
    command = "Keep";
  } else {
    command = "Save and Process\t" + std::to_string(crc) + "\t" + std::to_string(r.body.size());
  }
  // Only the version is replaced, as chunked coding needs HTTP/1.1: "HTTP/1.0 200 OK" becomes
  // "HTTP/1.1 200 OK".
  std::string out = "HTTP/1.1" + r.first.substr(r.first.find(' ')) + "\r\n";
  for (const auto& l : r.lines) {
    const std::string n = Lower(l.first);
    // The origin's length counts uncoded bytes and would contradict the chunked framing added
    // below.
    if (n == "content-length" || n == "transfer-encoding" || n == "connection" ||
        n == "keep-alive") {
      continue;
    }
    out += l.first + ": " + l.second + "\r\n";
  }
  out += "X-VQ-1.0: " + command + "\r\n";
  if (answer != kCacheAnswerUseDefault) out += "X-CRC: " + std::to_string(crc) + "\r\n";
  out += "X-Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Transfer-Encoding: chunked\r\n\r\n";
  const size_t headBytes = out.size();
  out += Chunked(coded);
  if (answer != kCacheAnswerUseDefault) {
    std::lock_guard<std::mutex> lock(gMutex);
    // "Keep" also stores the new body, so the next update is coded against the latest version.
    gKnown[crc] = r.body;
  }
  // The last chunk in a later packet: the client must end the body once.
  *later = "0\r\n\r\n";
  // Must run before out is moved from, since its size is read here. The 5 bytes of the last chunk
  // count in both totals.
  Record(url, negotiation, command, r, out.size() + later->size(),
         out.size() - headBytes + later->size());
  *now = std::move(out);
}
