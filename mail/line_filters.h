// Pop3LineFilter and SmtpLineFilter: the layered write streams that cut mail
// commands (mode 0, client to server) and replies (mode 1, server to client)
// into units. Each Write passes at most one unit on, always with the last
// flag set for the stream below, and reports what that stream took.
//
// With compress set, the stream below is the session's TunnelWriteStream:
// for the one write of a unit the filter selects coded packets of id 1 and
// puts gTunnelEncoder1 directly below itself, then takes it out again, so
// each unit is one coded block in one coded packet. The tunnel writer keeps
// the coded packet type afterwards; the session sets plain packets again
// when it stops filtering that side.
//
// Slots (the rest are LayeredWriteStream forwarders):
//   Write        no CR LF in the data: nothing passed, written 0; status 2
//                when the input ends inside a line (len > 0 and last) or
//                more than kMaxMailLine bytes wait without a line end,
//                else 1. Otherwise one unit goes on:
//                POP3 commands  the first line; status 0.
//                POP3 replies   the first line, or a whole multi-line list
//                               (or, past 4096 bytes, all but its last
//                               complete line); status 0 for a positive
//                               reply to RETR/TOP (a message follows) and
//                               to STLS (TLS follows), else 1.
//                SMTP           every complete line at once; replies give 0
//                               for a final 354 (message input) and for a
//                               220 reply that answers STARTTLS; commands
//                               give 0 for a unit ending in STARTTLS, else 1.
//                A status 2 or 3 of the stream below is passed up.
//   BeginPacket, EndPacket  nothing (not passed on).
//   WriteRaw     refused: 3.
//
// Ownership: owns the stream below while layered (LayeredWriteStream); the
// sessions keep their two filters for reuse and detach them before deleting
// a chain. The queued reply kinds are 4-byte items from gPool, freed by the
// filter. Never owns gTunnelEncoder1.
#ifndef QF_MAIL_LINE_FILTERS_H
#define QF_MAIL_LINE_FILTERS_H

#include <cstdint>

#include "core/linked_list.h"
#include "core/stream.h"

// Longest line accepted without its end.
enum { kMaxMailLine = 2048 };
// Bytes of an unterminated multi-line list held before its lines go on.
enum { kMaxMailListHold = 4096 };

class Pop3LineFilter : public LayeredWriteStream {
 public:
  // What a command expects as its reply.
  enum ResponseType : int32_t {
    kSingleLine = 0,   // every command not listed below
    kMessage = 1,      // RETR, TOP: a message follows a positive reply
    kMultiLine = 2,    // bare LIST and UIDL, CAPA, bare AUTH, bare LANG
    kStartTls = 3,     // STLS: both directions pass through after "+"
  };

  Pop3LineFilter(WriteStream* next, int mode, bool compress);
  ~Pop3LineFilter() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  // Mode 0: the kind of the last command line passed.
  ResponseType GetReplyKind() const { return lastKind; }
  // Mode 1: the kind of the reply that the last status 0 completed.
  ResponseType GetAnsweredKind() const { return answeredKind; }
  // Mode 1: queue the kind the next reply answers; an unsolicited reply
  // counted earlier stands for it instead.
  void PushExpectedReply(ResponseType kind);

  // Inspection, for tests.
  int GetQueuedCount() const { return expected.GetCount(); }
  int GetUnsolicitedCount() const { return unsolicited; }
  bool IsInList() const { return inList; }

  // The kind a command line (CR LF included) expects.
  static ResponseType ClassifyCommand(const char* line, int len);

 private:
  WriteStatus WriteCommand(const char* data, int len, int lineLen, int* written);
  WriteStatus WriteReply(const char* data, int len, int lineLen, int* written);
  void DropFirstKind();

  int32_t mode;
  ResponseType lastKind;
  bool compress;
  bool greetingPending;
  int32_t unsolicited;
  LinkedList<ResponseType> expected;
  bool inList;
  ResponseType answeredKind;
};

class SmtpLineFilter : public LayeredWriteStream {
 public:
  SmtpLineFilter(WriteStream* next, int mode, bool compress);
  ~SmtpLineFilter() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override;
  void EndPacket() override;
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;

  // Mode 1: the next reply answers STARTTLS (set by the session).
  void ExpectStartTls(bool on) { tlsExpected = on; }
  // Mode 1: the last status 0 was a positive reply to STARTTLS; mode 0: the
  // last status 0 was a unit ending in STARTTLS.
  bool IsStartTls() const { return tlsStarted; }

 private:
  int32_t mode;
  bool compress;
  bool tlsExpected;
  bool tlsStarted;
};

// Passes one unit to next (with the shared id-1 encoder below the filter
// when compress is set); shared by both filters.
WriteStatus PassMailUnit(LayeredWriteStream* filter, bool compress, const char* data, int len,
                         int* written);

#endif  // QF_MAIL_LINE_FILTERS_H
