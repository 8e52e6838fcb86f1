// Text, number and byte-order helpers: pure functions over bytes and
// NUL-terminated strings. None allocates memory or keeps state.
//
// Bytes compare as bytes unless the name says NoCase (tolower of both). A
// match must lie wholly inside the given length.
#ifndef QF_CORE_TEXT_UTILS_H
#define QF_CORE_TEXT_UTILS_H

#include <cstdint>

// Index of the first occurrence of needle in buf[0, len); -1 when none or
// len <= 0.
int FindString(const char* buf, int len, const char* needle);
int FindStringNoCase(const char* buf, int len, const char* needle);
// Start of the occurrence that ends last in buf[0, len); -1 when none, when
// the needle is empty or longer than len.
int FindLastString(const char* buf, int len, const char* needle);

// Past the leading blanks, tabs, CRs and LFs.
char* SkipWhiteSpace(char* s);
const char* SkipWhiteSpace(const char* s);
// Overwrites trailing blanks, CRs, LFs and tabs with NULs; returns how many.
int TrimTrailingWhiteSpace(char* s);
// Number of blanks, CRs, LFs and tabs at the end of buf[0, len).
int CountTrailingWhiteSpace(const char* buf, int len);

// Number of maximal runs of bytes other than sep in buf[0, len).
int CountTokens(const char* buf, int len, char sep);
// First run of bytes other than sep: *start and *length, NULL and 0 when
// there is none.
void FirstToken(const char* buf, int len, char sep, const char** start, int* length);

// h = h * 31 + b over the bytes taken as signed 8-bit values, from 0,
// modulo 2^32; 0 for NULL or empty input.
uint32_t HashBytes(const char* buf, int len);
uint32_t HashString(const char* s);
uint32_t HashStringNoCase(const char* s);

// strtol with base 0 ("0x" hex, leading "0" octal, else decimal). False when
// no digit was read, on overflow, or outside [min, max]; text after the
// number is accepted. *out is written in every case.
bool ParseLongInRange(const char* text, long min, long max, long* out);
// The same on buf[0, len); a field longer than 63 bytes is refused (false,
// *out = 0).
bool ParseLongInRangeN(const char* buf, int len, long min, long max, long* out);
bool ParseULongInRange(const char* text, unsigned long min, unsigned long max,
                       unsigned long* out);
bool ParseULongInRangeN(const char* buf, int len, unsigned long min, unsigned long max,
                        unsigned long* out);

// Two upper-case hex digits per byte, then a NUL (dst holds 2 * len + 1).
void HexEncode(char* dst, const void* src, int len);

// p[0] * 2^24 + p[1] * 2^16 + p[2] * 2^8 + p[3].
uint32_t ReadBigEndian32(const void* p);
// The eight bytes of v in reverse order.
uint64_t SwapBytes64(uint64_t v);

#endif  // QF_CORE_TEXT_UTILS_H
