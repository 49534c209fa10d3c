/*
 * Releases a list with one free, since pointers and strings share its block.
 */
#include <cstdlib>

#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_free";
}

void WLIBCListFree(WLIBStrList* list) { free(list); }
