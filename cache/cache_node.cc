/*
 * Keeps one cache record in memory together with its place in a tree whose links are file offsets,
 * not pointers. Links are looked up in the database's index on use, so a node must be indexed
 * before others can reach it. The link setters change a field and queue the node for the next
 * flush; inserting, unlinking and relocating are largely built from them and update both sides of
 * a link. SerializeHeader turns the fields into the bytes for the file.
 */
#include "cache/cache_node.h"

#include <cstring>

#include "cache/cache_database.h"
#include "cache/cache_memory.h"
#include "cache/string_builders.h"

namespace {

void PutBe32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

CacheNode::CacheNode(CacheDatabase* db, uint8_t fl, const char* nm, int nmLen, uint32_t h,
                     uint32_t off, uint32_t par, uint32_t child, uint32_t nx, uint32_t pv,
                     uint32_t origLen, uint32_t res, uint32_t atime, uint32_t sc, uint32_t dlen)
    : walkMark(0),
      flags(fl),
      name(NULL),
      nameLength(nmLen < 0 ? 0 : nmLen),
      hash(h),
      reserved(res),
      offset(off),
      parent(par),
      firstChild(child),
      next(nx),
      prev(pv),
      accessTime(atime),
      score(sc),
      dataLength(dlen),
      dirty(false),
      originalLength(origLen),
      database(db) {
  name = CacheNewString(nm, nameLength);
  // Without a copied name the length must be 0, or the record size, the header and the name
  // compare would count bytes that do not exist.
  if (name == NULL) nameLength = 0;
}

CacheNode::CacheNode(CacheDatabase* db, const char* nm, int nmLen, uint32_t off)
    : CacheNode(db, 0, nm, nmLen, 0xFFFFFFFFu, off, 0, 0, 0, 0, 0, 0, 0, 0, 0) {}

CacheNode::~CacheNode() {
  // The dirty list holds a bare pointer to this node, so the node must leave the list before its
  // memory goes.
  SetDirty(false);
  CacheFreeString(name);
}

// The dirty flag mirrors membership in the database's list, so a node is queued at most once
// however many setters run.
void CacheNode::SetDirty(bool on) {
  if (database == NULL) return;
  LinkedList<CacheNode>* list = database->GetDirtyList();
  if (on) {
    if (!dirty) {
      list->Append(this);
      dirty = true;
    }
    return;
  }
  if (!dirty) return;
  // Unlink our list node by hand; the list only borrows us.
  for (auto* n = list->head.next; n != &list->tail; n = n->next) {
    if (n->value != this) continue;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    if (list->cursor == n) list->cursor = n->prev;
    delete n;
    list->count--;
    break;
  }
  dirty = false;
}

void CacheNode::SetFirstChild(uint32_t v) {
  firstChild = v;
  SetDirty(true);
}
void CacheNode::SetNext(uint32_t v) {
  next = v;
  SetDirty(true);
}
void CacheNode::SetPrev(uint32_t v) {
  prev = v;
  SetDirty(true);
}
void CacheNode::SetParentId(uint32_t v) {
  parent = v;
  SetDirty(true);
}
void CacheNode::SetAccessTime(uint32_t v) {
  accessTime = v;
  SetDirty(true);
}

uint64_t CacheNode::GetRecordSize() const {
  return static_cast<uint64_t>(nameLength) + dataLength + kCacheRecordOverhead;
}

char* CacheNode::SerializeHeader() const {
  // The 42 bytes are flags, name length and ten 4-byte words; a 4-byte name gives a 46-byte header
  // whose words start at byte 6.
  int n = nameLength + static_cast<int>(kCacheRecordOverhead);
  char* s = CacheNewString(NULL, n);
  if (s == NULL) return NULL;
  s[0] = static_cast<char>(flags & 0xF0);
  s[1] = static_cast<char>(nameLength);
  if (nameLength > 0) memcpy(s + 2, name, static_cast<size_t>(nameLength));
  char* w = s + 2 + nameLength;
  const uint32_t words[10] = {hash,          reserved,   parent, firstChild, next, prev,
                              originalLength, accessTime, score,  dataLength};
  for (uint32_t v : words) {
    PutBe32(w, v);
    w += 4;
  }
  s[n] = '\0';
  return s;
}

CacheNode* CacheNode::Find(uint32_t id) const {
  return database == NULL ? NULL : database->FindNode(id);
}

// One step more than there are indexed records covers any sound chain. Without a database the
// limit is 0, so the sibling searches return NULL without looking even at this node.
int CacheNode::WalkLimit() const {
  return database == NULL ? 0 : database->GetIndex()->GetCount() + 1;
}

bool CacheNode::CheckLinks(CacheDatabase* db) const {
  if ((flags & 0xF0) == 0) return true;
  CacheNode* p = db->FindNode(parent);
  CacheNode* c = db->FindNode(firstChild);
  CacheNode* n = db->FindNode(next);
  CacheNode* v = db->FindNode(prev);
  if ((parent != 0 && p == NULL) || (firstChild != 0 && c == NULL) || (next != 0 && n == NULL) ||
      (prev != 0 && v == NULL)) {
    return false;
  }
  if (p != NULL && v == NULL && p->firstChild != offset) return false;
  if (c != NULL && c->parent != offset) return false;
  if (n != NULL && (n->prev != offset || n->parent != parent)) return false;
  if (v != NULL && (v->next != offset || v->parent != parent)) return false;
  return true;
}

// Joins the neighbours to each other and clears the children's parent, while this node keeps its
// own next, prev and firstChild. Unlinking 200 from 100, 200, 300 points 100 and 300 at each
// other.
void CacheNode::Unlink() {
  CacheNode* p = Find(parent);
  CacheNode* n = Find(next);
  CacheNode* v = Find(prev);
  if (p != NULL && p->firstChild == offset) p->SetFirstChild(n != NULL ? next : 0);
  if (v != NULL) {
    v->SetNext(next);
    if (n != NULL) n->SetPrev(prev);
  } else if (n != NULL) {
    n->SetPrev(0);
  }
  if (CacheNode* c = Find(firstChild)) c->SetParentOfChain(0);
  parent = 0;
}

// Neighbours know this node by its offset, so their links must follow the move. The index is not
// touched here; WriteNode adds the node under its new offset right afterwards.
void CacheNode::Relocate(uint32_t newOffset) {
  CacheNode* p = Find(parent);
  CacheNode* v = Find(prev);
  CacheNode* n = Find(next);
  CacheNode* c = Find(firstChild);
  if (database != NULL && database->GetRootId() == offset) database->SetRootId(newOffset);
  if (v != NULL) v->SetNext(newOffset);
  if (n != NULL) n->SetPrev(newOffset);
  // A parent without children takes the node as first child here, so the SetParent call that
  // follows in WriteNode finds it already linked.
  if (p != NULL && (p->firstChild == offset || p->firstChild == 0)) p->SetFirstChild(newOffset);
  if (c != NULL) c->SetParentOfChain(newOffset);
  // Changed last, because the comparisons above need the old offset.
  offset = newOffset;
}

// The node must already be indexed, because InsertChild looks it up by offset. It is inserted only
// when the parent's chain does not hold it yet, since a second insert would rewire links that are
// already right.
void CacheNode::SetParent(uint32_t parentOffset) {
  CacheNode* p = Find(parentOffset);
  if (p == NULL) {
    parent = 0;
  } else {
    parent = parentOffset;
    bool linked = p->firstChild == offset;
    int limit = WalkLimit();
    for (CacheNode* s = Find(p->firstChild); !linked && s != NULL && limit-- > 0;
         s = Find(s->next)) {
      if (s == this) linked = true;
    }
    if (!linked) p->InsertChild(offset);
    limit = WalkLimit();
    for (CacheNode* s = Find(next); s != NULL && s != this && limit-- > 0; s = Find(s->next)) {
      s->parent = parentOffset;
    }
    limit = WalkLimit();
    for (CacheNode* s = Find(prev); s != NULL && s != this && limit-- > 0; s = Find(s->prev)) {
      s->parent = parentOffset;
    }
  }
  SetDirty(true);
  if (p != NULL) p->SetDirty(true);
  if (database != NULL) database->Flush();
}

void CacheNode::SetParentOfChain(uint32_t parentOffset) {
  int limit = WalkLimit();
  for (CacheNode* s = this; s != NULL && limit-- > 0; s = Find(s->next)) {
    s->SetParentId(parentOffset);
  }
}

void CacheNode::InsertChild(uint32_t childOffset) {
  CacheNode* child = Find(childOffset);
  if (child == NULL || child == this) return;
  child->SetParentId(offset);
  CacheNode* first = Find(firstChild);
  if (first == NULL) {
    SetFirstChild(childOffset);
  } else {
    first->InsertSorted(child);
  }
}

// Keeps ascending hash order when called on the first child. Equal hashes stay in order of
// arrival: in a chain 10, 20, 30 a new 20 lands after the old 20, while a 5 goes before 10 and
// becomes the first child.
void CacheNode::InsertSorted(CacheNode* child) {
  int limit = WalkLimit();
  CacheNode* s = this;
  while (limit-- > 0) {
    if (child->hash < s->hash) {
      s->InsertBefore(child->offset);
      return;
    }
    CacheNode* n = Find(s->next);
    if (n == NULL) break;
    s = n;
  }
  s->InsertAfter(child->offset);
}

void CacheNode::InsertAfter(uint32_t off) {
  CacheNode* n = Find(off);
  if (n == NULL || n == this) return;
  CacheNode* m = Find(next);
  n->SetNext(next);
  n->SetPrev(offset);
  SetNext(off);
  if (m != NULL) m->SetPrev(off);
  n->SetParentId(parent);
}

void CacheNode::InsertBefore(uint32_t off) {
  CacheNode* n = Find(off);
  if (n == NULL || n == this) return;
  CacheNode* v = Find(prev);
  n->SetPrev(prev);
  n->SetNext(offset);
  SetPrev(off);
  if (v != NULL) v->SetNext(off);
  n->SetParentId(parent);
  CacheNode* p = Find(parent);
  // If this node headed the chain, the parent must name the new head, or the inserted node could
  // not be reached from above.
  if (p != NULL && p->firstChild == offset) p->SetFirstChild(off);
}

void CacheNode::AppendSibling(uint32_t off) {
  int limit = WalkLimit();
  CacheNode* s = this;
  while (limit-- > 0) {
    CacheNode* n = Find(s->next);
    if (n == NULL) break;
    s = n;
  }
  s->InsertAfter(off);
}

// Appends at the end of the chain whatever the hash, unlike InsertChild.
void CacheNode::AddChild(uint32_t childOffset) {
  CacheNode* child = Find(childOffset);
  if (child == NULL || child == this) return;
  CacheNode* first = Find(firstChild);
  if (first == NULL) {
    SetFirstChild(childOffset);
    child->SetParentId(offset);
  } else {
    first->AppendSibling(childOffset);
  }
}

CacheNode* CacheNode::FindSiblingByName(const char* nm) const {
  int len = static_cast<int>(strlen(nm));
  int limit = WalkLimit();
  for (const CacheNode* s = this; s != NULL && limit-- > 0; s = Find(s->next)) {
    if (s->nameLength == len && memcmp(s->name, nm, static_cast<size_t>(len)) == 0) {
      return const_cast<CacheNode*>(s);
    }
  }
  return NULL;
}

CacheNode* CacheNode::FindSiblingByHash(uint32_t h) const {
  int limit = WalkLimit();
  for (const CacheNode* s = this; s != NULL && limit-- > 0; s = Find(s->next)) {
    if (s->hash == h) return const_cast<CacheNode*>(s);
  }
  return NULL;
}

CacheNode* CacheNode::GetFirstSibling() const {
  int limit = WalkLimit();
  const CacheNode* s = this;
  while (limit-- > 0) {
    CacheNode* v = Find(s->prev);
    if (v == NULL) break;
    s = v;
  }
  return const_cast<CacheNode*>(s);
}

// Counts once while the touched flag stays set. The old score loses 5 percent per clock unit since
// the last access, then a hit adds 100: with score 200 and 4 units passed, 4 * 5 * 200 / 100 = 40
// is lost, leaving 160, or 260 on a hit.
void CacheNode::Touch(bool hit) {
  if (flags & kCacheFlagTouched) return;
  SetDirty(true);
  uint32_t c = database != NULL ? database->GetClock() : 0;
  score = score - ((c - accessTime) * 5u * score) / 100u;
  if (hit) score += 100;
  accessTime = c;
  flags |= kCacheFlagTouched;
}

// Built from the node upwards by prepending, without the root's own name: for c below b below a,
// the buffer holds c, then b/c, then a/b/c.
char* CacheNode::BuildPath() const {
  uint32_t root = database != NULL ? database->GetRootId() : 0;
  if (offset == root) return CacheNewString("", 0);
  PrependBuffer pb(255);
  pb.Prepend(name, nameLength);
  int limit = WalkLimit();
  for (CacheNode* a = Find(parent); a != NULL && a->offset != root && limit-- > 0;
       a = Find(a->parent)) {
    pb.Prepend("/", 1);
    pb.Prepend(a->name, a->nameLength);
  }
  return pb.ToString();
}
