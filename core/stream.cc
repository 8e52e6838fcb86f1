/*
 * Implements the layers of the write and read chains, in which each layer owns the one below and
 * hands calls down to it. The two classes work alike: InsertLayer and PopLayer relink a chain in
 * place, and DetachInner cuts it below a layer. Since destructors delete downwards, a layer's
 * inner pointer must be cleared before its old inner stream gets another owner. The innerIsLayered
 * flag tells PopLayer whether the stream below has an inner stream of its own to move up.
 */
#include "core/stream.h"

#include <cstddef>

void WriteStream::Retract(int n) {
  // OnRetract runs first and so still sees the count from before the retract.
  OnRetract(n);
  packetByteCount -= n;
}

// ---- LayeredWriteStream: every slot but Write passes straight down.

LayeredWriteStream::LayeredWriteStream(WriteStream* inner)
    : innerIsLayered(dynamic_cast<LayeredWriteStream*>(inner) != NULL), inner(inner) {}

LayeredWriteStream::~LayeredWriteStream() {
  delete inner;
  inner = NULL;
}

WriteStatus LayeredWriteStream::WritePlain(const char* data, int len, bool last, int* written) {
  return inner->WritePlain(data, len, last, written);
}

WriteStatus LayeredWriteStream::WritePlainAt(const char* data, int len, int offset, bool last,
                                             int* written) {
  return inner->WritePlainAt(data, len, offset, last, written);
}

int LayeredWriteStream::GetPosition() { return inner->GetPosition(); }
int LayeredWriteStream::Flush() { return inner->Flush(); }

void LayeredWriteStream::Close() {
  if (inner->IsOpen()) inner->Close();
}

bool LayeredWriteStream::IsOpen() { return inner->IsOpen(); }
bool LayeredWriteStream::IsClosePending() { return inner->IsClosePending(); }
bool LayeredWriteStream::IsEmpty() { return inner->IsEmpty(); }
int LayeredWriteStream::GetPendingBytes() { return inner->GetPendingBytes(); }
void LayeredWriteStream::BeginPacket() { inner->BeginPacket(); }
void LayeredWriteStream::EndPacket() { inner->EndPacket(); }

WriteStatus LayeredWriteStream::WriteRaw(const char* data, int len, bool last, int* written) {
  return inner->WriteRaw(data, len, last, written);
}

void LayeredWriteStream::Retract(int n) { inner->Retract(n); }
void LayeredWriteStream::Rewind() { inner->Rewind(); }
void LayeredWriteStream::MarkPacket() { inner->MarkPacket(); }
void LayeredWriteStream::ReleasePacket() { inner->ReleasePacket(); }
void LayeredWriteStream::OnRetract(int) {}

WriteStream* LayeredWriteStream::DetachInner() {
  WriteStream* w = inner;
  // Without this, deleting the layer would also delete the stream just handed out.
  inner = NULL;
  return w;
}

void LayeredWriteStream::InsertLayer(WriteStream* w) {
  LayeredWriteStream* layer = dynamic_cast<LayeredWriteStream*>(w);
  if (layer) {
    innerIsLayered = true;
    // The old inner stream goes below w before the pointer is overwritten. With this over A over B
    // and an empty w, the result is this, w, A, B. Should w already hold a stream and A be bare, A
    // takes that stream's place in w.
    if (inner) layer->InsertLayer(inner);
    inner = w;
  } else {
    innerIsLayered = false;
    inner = w;
  }
}

WriteStream* LayeredWriteStream::PopLayer() {
  WriteStream* removed = inner;
  if (innerIsLayered) {
    LayeredWriteStream* layer = static_cast<LayeredWriteStream*>(inner);
    inner = layer->inner;
    // The flag moves up together with the stream it describes.
    innerIsLayered = layer->innerIsLayered;
    // The removed layer must let go of the rest of the chain, or deleting it would delete streams
    // this layer now owns.
    layer->inner = NULL;
    layer->innerIsLayered = false;
  } else {
    inner = NULL;
    innerIsLayered = false;
  }
  return removed;
}

// ---- LayeredReadStream

LayeredReadStream::LayeredReadStream(ReadStream* inner)
    : inner(inner), innerIsLayered(dynamic_cast<LayeredReadStream*>(inner) != NULL) {}

LayeredReadStream::~LayeredReadStream() {
  delete inner;
  inner = NULL;
}

bool LayeredReadStream::Read(Buffer* dest, int max, int* count) {
  if (!inner) {
    // The count is set even on failure, so a caller that adds it up does not read an old value.
    if (count) *count = 0;
    return false;
  }
  return inner->Read(dest, max, count);
}

ReadStream* LayeredReadStream::DetachInner() {
  ReadStream* r = inner;
  inner = NULL;
  return r;
}

void LayeredReadStream::InsertLayer(ReadStream* r) {
  LayeredReadStream* layer = dynamic_cast<LayeredReadStream*>(r);
  if (layer) {
    innerIsLayered = true;
    if (inner) layer->InsertLayer(inner);
    inner = r;
  } else {
    innerIsLayered = false;
    inner = r;
  }
}

// With this over A over B, A is returned empty and this then sits on B. If A is bare, A is
// returned and nothing is left below.
ReadStream* LayeredReadStream::PopLayer() {
  ReadStream* removed = inner;
  if (innerIsLayered) {
    LayeredReadStream* layer = static_cast<LayeredReadStream*>(inner);
    inner = layer->inner;
    innerIsLayered = layer->innerIsLayered;
    layer->inner = NULL;
    layer->innerIsLayered = false;
  } else {
    inner = NULL;
    innerIsLayered = false;
  }
  return removed;
}
