// The library's string list: one heap block holding the item pointers and the string bytes.
#pragma once
#include <cstdint>

/// Strings are packed downward from the end of the block; item pointers grow upward after the header.
/// The block moves when it grows, so operations that may grow it take the address of the caller's pointer.
struct WLIBStrList {
  int32_t size;   // size of the whole block in bytes
  int32_t count;  // number of items
  int32_t free;   // bytes not yet used between the item array and the string area
  int32_t mode;   // 0: unsorted (the only mode)
  char* strings;  // lowest byte in use by the string area
  char* empty;    // last byte of the block, always NUL: fills gaps
  char* items[];  // item i points at its string inside the block, or at *empty
};

#define WLIB_LIST_MIN_SIZE 512

/// A new empty list of max(size, 512) bytes; null (0x0200) when memory runs out.
WLIBStrList* WLIBCListAlloc(int size);

/// Releases the block; strings handed out by the list die with it. Null is ignored.
void WLIBCListFree(WLIBStrList* list);

/// Count 0, string area and free space reset; size and mode kept. Null is ignored.
void WLIBCListClear(WLIBStrList* list);

/// Item index's string (owned by the list); null (0x0D00) for a null list or an index outside 0..count-1.
const char* WLIBCListGet(const WLIBStrList* list, int index);

/// Index of the first item equal to text (bytes); gap fillers never match. -1 when none (0x0D00 for null).
int WLIBCListFind(const WLIBStrList* list, const char* text);

/// Stores a copy of text at index (past the end: the gap is filled with empty strings), growing the
/// list by doubling when needed (*list then changes). The index, or -1 (0x0D00 bad argument,
/// 0x0200 out of memory; the list stays valid).
int WLIBCListInsert(WLIBStrList** list, int index, const char* text);

/// WLIBCListInsert at index count.
int WLIBCListAdd(WLIBStrList** list, const char* text);

/// Takes item index out; its string stays readable until the list grows, is cleared or freed.
/// Null (0x0D00) for a null or empty list or a bad index.
char* WLIBCListRemove(WLIBStrList* list, int index);

/// Owns a list for one scope. Operations that may grow it take the address of the owner's pointer
/// (&owner.list), so the owner always frees the block the list lives in now.
struct WLIBStrListOwner {
  WLIBStrList* list;
  explicit WLIBStrListOwner(int size) : list(WLIBCListAlloc(size)) {}
  ~WLIBStrListOwner() { WLIBCListFree(list); }
  WLIBStrListOwner(const WLIBStrListOwner&) = delete;
  WLIBStrListOwner& operator=(const WLIBStrListOwner&) = delete;
};

/// Joins the items with sep into buf (zero-filled first). The text's length, or -1: 0x0D00 for a bad
/// argument, 0xBF00 when it does not fit (buf then holds the items that fitted, NUL-terminated).
int WLIBCListDumpToStr(const WLIBStrList* list, const char* sep, char* buf, int size);
