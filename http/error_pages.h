// The local error pages of the HTTP session: a head per page code and one
// common tail; the session puts the request filter's detail between them.
#ifndef QF_HTTP_ERROR_PAGES_H
#define QF_HTTP_ERROR_PAGES_H

// Head of the page for code 2 (400), 3 (405) or 4 (502), its length in
// *length; NULL for any other code.
const char* HttpErrorPageHead(int code, int* length);

// "</P>\r\n</FONT></BODY></HTML>\r\n"
inline constexpr const char kHttpErrorPageTail[] = "</P>\r\n</FONT></BODY></HTML>\r\n";
inline constexpr int kHttpErrorPageTailLength = 29;

#endif  // QF_HTTP_ERROR_PAGES_H
