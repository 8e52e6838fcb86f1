// Taking a mail session's filters off one side of its chain. Pop3Proxy and
// SmtpProxy stack their line and message filters on the side's top stream
// and count them; both take them off the same way.
//
// Ownership: a filter taken off is deleted, except keep (the session's own
// line filter, which it pushes again later and deletes itself).
#ifndef QF_MAIL_SESSION_FILTERS_H
#define QF_MAIL_SESSION_FILTERS_H

#include <cstdint>

class WriteStream;

// Takes the top off *top; deletes it unless it is keep. Nothing happens when
// the top is not a layered stream.
void PopSessionFilter(WriteStream** top, WriteStream* keep);

// Takes all *layers filters off *top (see PopSessionFilter); *layers ends 0.
void PopSessionFilters(WriteStream** top, int32_t* layers, WriteStream* keep);

#endif  // QF_MAIL_SESSION_FILTERS_H
