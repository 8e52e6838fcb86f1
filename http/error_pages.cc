/*
 * Supplies the opening part of the error replies for a bad request, an unsupported method and a
 * bad server response. Each head ends inside an open paragraph, so the caller must add its detail
 * and then the common tail, which closes the paragraph and the page.
 */
#include "http/error_pages.h"

namespace {

// No Content-Length is given, as the length depends on the detail added; with Connection: close
// the body ends when the connection does.
const char kBadRequest[] =
    "HTTP/1.0 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML>\r\n"
    "<HEAD><TITLE>400 Bad Request</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n"
    "<H2>400 Bad Request</H2>\r\n"
    "<P>The HTTP request that was submitted is invalid or malformed.</P>\r\n"
    "<P>";

const char kMethodNotAllowed[] =
    "HTTP/1.0 405 Method Not Allowed\r\n"
    "Allow: GET, HEAD, POST, PUT, BDELETE, BMOVE, BPROPFIND, BPROPPATCH, COPY, DELETE, LOCK, "
    "MKCOL, MOVE, NOTIFY, POLL, PROPFIND, PROPPATCH, SEARCH, SUBSCRIBE, UNLOCK, UNSUBSCRIBE\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML>\r\n"
    "<HEAD><TITLE>405 Method Not Allowed</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n"
    "<H2>405 Method Not Allowed</H2>\r\n"
    "<P>The specified HTTP request method is not supported.</P>\r\n"
    "<P>";

const char kBadGateway[] =
    "HTTP/1.0 502 Bad Gateway\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>502 Bad Gateway</TITLE></HEAD>\r\n"
    "<BODY><FONT FACE=\"VERDANA\">\r\n"
    "<H2>502 Bad Gateway</H2>\r\n"
    "<P>An invalid or malformed response was received from the remote web server. Try again "
    "later, or if possible, contact the administrator of the web site you were trying to "
    "access and report the problem.</P>\r\n"
    "<P>";

}  // namespace

const char* HttpErrorPageHead(int code, int* length) {
  switch (code) {
    // The heads are arrays, so sizeof counts the text and its NUL, which the - 1 takes off; on a
    // pointer it would give the pointer's size.
    case 2:
      *length = sizeof kBadRequest - 1;
      return kBadRequest;
    case 3:
      *length = sizeof kMethodNotAllowed - 1;
      return kMethodNotAllowed;
    case 4:
      *length = sizeof kBadGateway - 1;
      return kBadGateway;
    default:
      *length = 0;
      return nullptr;
  }
}
