// Request and response header filters on arbitrary bytes: a request that is
// carried gets a rebuilt first line of exactly three blank-separated parts
// and a Host line, none of them holding a byte below 0x21; a refused one
// writes nothing; the response partner takes the rest of the input without
// failing, and every "X-VQ-1.0" parse keeps its key inside the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pool_string.h"
#include "core/stream.h"
#include "http/cache_negotiation.h"
#include "http/request_filter.h"
#include "http/response_filter.h"
#include "tests/peer/test_sink.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void CheckLine(const std::string& line, int blanks) {
  int seen = 0;
  for (unsigned char c : line) {
    if (c == ' ') {
      seen++;
    } else {
      Check(c >= 0x21);
    }
  }
  Check(seen == blanks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitStringAllocator();
  std::string input(reinterpret_cast<const char*>(data), size);

  HttpRequestConfig rc{};
  rc.endHeader = true;
  rc.rechunk = size % 2 == 0;
  rc.absoluteUri = size % 3 != 0;
  rc.stripQuality = true;
  rc.defaultScheme = "http";
  rc.defaultSchemeLength = 4;
  HttpHeaderConfig sc{};
  sc.endHeader = true;
  sc.rechunk = rc.rechunk;
  sc.useXContentLength = size % 5 == 0;

  CollectingSink* requestOut = new CollectingSink;
  CollectingSink* responseOut = new CollectingSink;
  HttpRequestFilter request(requestOut, &rc);
  HttpResponseFilter response(responseOut, &sc);
  request.SetResponseFilter(&response);
  response.SetRequestFilter(&request);

  int written = 0;
  const int status = request.Write(input.data(), static_cast<int>(input.size()), true, &written);
  Check(written >= 0 && written <= static_cast<int>(input.size()));
  if (status == kWriteMalformed) {
    Check(requestOut->bytes.empty());
  } else if (status == kWriteUnitComplete && request.GetErrorCode() == 0) {
    const std::string& out = requestOut->bytes;
    size_t first = out.find("\r\n");
    Check(first != std::string::npos);
    CheckLine(out.substr(0, first), 2);
    Check(out.compare(first - 9, 9, " HTTP/1.1") == 0);
    Check(out.compare(first + 2, 6, "Host: ") == 0);
    size_t second = out.find("\r\n", first + 2);
    Check(second != std::string::npos);
    CheckLine(out.substr(first + 8, second - first - 8), 0);
    Check(request.GetAbsoluteUrl() != nullptr);
  }

  // The rest goes to the response partner.
  std::string rest = input.substr(written);
  int taken = 0;
  response.Write(rest.data(), static_cast<int>(rest.size()), true, &taken);
  Check(taken >= 0 && taken <= static_cast<int>(rest.size()));

  CacheNegotiationHeader negotiation;
  negotiation.Reset();
  if (negotiation.Parse(input.c_str(), static_cast<int>(input.size())) == 0 &&
      negotiation.keyLength >= 0) {
    Check(negotiation.keyOffset >= 0 &&
          negotiation.keyOffset + negotiation.keyLength <= static_cast<int>(input.size()));
  }
  return 0;
}
