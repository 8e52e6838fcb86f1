/*
 * Queues written bytes in a buffer and passes them to a connection when Flush is called. Without
 * retain, sending consumes the queue. With retain, the queue holds marked units followed by
 * unmarked bytes, and sentOffset divides sent from unsent: MarkPacket ends a unit, ReleasePacket
 * drops the oldest, and Rewind makes everything still queued unsent again. A Close that finds
 * unsent bytes is left for a later Flush to carry out.
 */
#include "core/circular_write_buffer.h"
#include "core/connection.h"

ConnectionWriteStream::ConnectionWriteStream(Connection* connection,
                                             const ConnectionWriteStreamOptions* options)
    : buffer(options->buffer),
      connection(connection),
      ownsBuffer(options->buffer == NULL),
      closePending(false),
      retain(options->retain),
      sentOffset(options->retain ? 0 : -1),
      markedLength(0),
      earlyReleases(0) {
  if (ownsBuffer) buffer = new CircularWriteBuffer(options->capacity);
}

ConnectionWriteStream::~ConnectionWriteStream() {
  if (ownsBuffer) delete buffer;
  buffer = NULL;
  // The retained lengths go with the list.
}

WriteStatus ConnectionWriteStream::Write(const char* data, int len, bool last, int* written) {
  return WritePlainAt(data, len, GetPosition(), last, written);
}

WriteStatus ConnectionWriteStream::WritePlain(const char* data, int len, bool last,
                                              int* written) {
  return Write(data, len, last, written);
}

WriteStatus ConnectionWriteStream::WritePlainAt(const char* data, int len, int offset, bool,
                                                int* written) {
  int took = len;
  WriteStatus status = kWriteAccepted;
  // Handled apart because Buffer::WriteAt refuses an empty write at position 0, which would come
  // out as kWriteFailure.
  if (len < 1) {
    took = len < 0 ? 0 : len;
  } else if (!buffer->WriteAt(data, len, offset)) {
    took = 0;
    status = kWriteFailure;
  }
  if (written) *written = took;
  return status;
}

int ConnectionWriteStream::GetPosition() { return buffer->GetEnd(); }

int ConnectionWriteStream::Flush() {
  if (connection->closed) {
    closePending = false;
    return 0;
  }
  int n = 0;
  if (!IsEmpty()) {
    n = connection->Write(buffer, -1, sentOffset);
    if (retain) sentOffset += n;
  }
  // In retain mode empty means sent, not released, so a pending close does not wait for
  // ReleasePacket.
  if (closePending && IsEmpty()) {
    connection->Close();
    closePending = false;
  }
  return n;
}

void ConnectionWriteStream::Close() {
  if (connection->closed) return;
  if (IsEmpty()) {
    connection->Close();
    closePending = false;
  } else {
    closePending = true;
  }
}

bool ConnectionWriteStream::IsOpen() { return !connection->closed; }

bool ConnectionWriteStream::IsClosePending() { return closePending && !connection->closed; }

bool ConnectionWriteStream::IsEmpty() { return GetPendingBytes() == 0; }

int ConnectionWriteStream::GetPendingBytes() {
  int n = buffer->GetLength();
  return retain ? n - sentOffset : n;
}

void ConnectionWriteStream::BeginPacket() { packetByteCount = 0; }

void ConnectionWriteStream::EndPacket() { packetByteCount = 0; }

WriteStatus ConnectionWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  int took = 0;
  WriteStatus status = Write(data, len, last, &took);
  packetByteCount += took;
  if (written) *written = took;
  return status;
}

void ConnectionWriteStream::Rewind() {
  // Without retain, sentOffset must stay -1, the value that makes Connection::Write consume what
  // it sends.
  if (retain) sentOffset = 0;
}

void ConnectionWriteStream::MarkPacket() {
  if (!retain) return;
  int position = GetPosition();
  // Early releases are counted while no unit is retained, so markedLength is 0 here and the new
  // unit starts at the front of the queue, where Consume drops it.
  if (earlyReleases > 0) {
    // This unit was answered before it was marked: drop it at once.
    int length = position - markedLength;
    buffer->Consume(length);
    sentOffset = length <= sentOffset ? sentOffset - length : 0;
    earlyReleases--;
    return;
  }
  retained.Append(new long(position - markedLength));
  markedLength = position;
}

void ConnectionWriteStream::ReleasePacket() {
  if (!retain) return;
  long* oldest = retained.RemoveFirst();
  if (!oldest) {
    earlyReleases++;
    return;
  }
  int length = (int)*oldest;
  delete oldest;
  if (length > 0) {
    buffer->Consume(length);
    markedLength -= length;
  }
  // Positions shift with the dropped front: sentOffset 25 and length 10 give 15. After a Rewind,
  // sentOffset may lie inside the unit, say at 4, and becomes 0, the new front.
  sentOffset = length <= sentOffset ? sentOffset - length : 0;
}

// In retain mode the n bytes must be unmarked and unsent, as markedLength and sentOffset are not
// adjusted.
void ConnectionWriteStream::OnRetract(int n) { buffer->Unappend(n); }
