/*
 * Unwinds a session's filter layers from the top of a chain, outermost first.
 */
#include "mail/session_filters.h"

#include "core/stream.h"

void PopSessionFilter(WriteStream** top, WriteStream* keep) {
  LayeredWriteStream* layer = dynamic_cast<LayeredWriteStream*>(*top);
  if (layer == nullptr) return;
  WriteStream* rest = layer->DetachInner();
  if (layer != keep) delete layer;
  *top = rest;
}

void PopSessionFilters(WriteStream** top, int32_t* layers, WriteStream* keep) {
  // The count drops even when nothing was removed, so the loop ends.
  while (*layers > 0) {
    PopSessionFilter(top, keep);
    (*layers)--;
  }
}
