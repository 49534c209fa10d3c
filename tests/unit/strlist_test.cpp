/*
 * Exercises a string list whose header, item pointers and texts share one block, checking the byte
 * accounting along with the contents. In these sums the header takes 32 bytes, an item pointer 8,
 * and a text its length plus the NUL. An operation that needs more room than is free may replace
 * the block, so adding and inserting take the address of the caller's pointer, while reading,
 * removing and clearing take the pointer itself. Most tests go through the owning wrapper below
 * and compare the whole list by copying it into a vector.
 */
#include "wlib/strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "wlib/error.h"

namespace {

// Owns a list; Addr() is what operations that may grow it take.
class List {
 public:
  explicit List(int size) : list_(WLIBCListAlloc(size)) {}
  ~List() { WLIBCListFree(list_); }
  // A copy would hold the same block, and both destructors would free it.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  WLIBStrList* get() const { return list_; }
  // Hands out the address of the member itself, so growth updates list_ and the destructor frees
  // the current block rather than the one first allocated.
  WLIBStrList** Addr() { return &list_; }
  WLIBStrList* operator->() const { return list_; }

 private:
  WLIBStrList* list_;
};

using test_support::Items;

TEST(StrList, AllocRoundsUpTo512AndCountsTheHeader) {
  List small(100);
  ASSERT_NE(small.get(), nullptr);
  EXPECT_EQ(small->size, 512);
  EXPECT_EQ(small->free, 480);
  EXPECT_EQ(small->count, 0);
  EXPECT_EQ(small->mode, 0);
  // 1024 is already a multiple of 512 and stays as it is: 1024 - 32 = 992 free.
  List big(1024);
  EXPECT_EQ(big->size, 1024);
  EXPECT_EQ(big->free, 992);
}

TEST(StrList, AddCostsLengthPlusNulPlusOnePointer) {
  List list(512);
  EXPECT_EQ(WLIBCListAdd(list.Addr(), "abc"), 0);
  EXPECT_EQ(list->free, 480 - 4 - 8);
  EXPECT_EQ(WLIBCListAdd(list.Addr(), ""), 1);
  // The empty text still costs its NUL and a pointer, 1 + 8 = 9, which leaves 459.
  EXPECT_EQ(list->free, 480 - 12 - 9);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"abc", ""}));
}

TEST(StrList, GrowsByDoublingAndMovesTheCallersPointer) {
  struct Case {
    size_t length;
    int size_after;
  };
  // After "first" 466 bytes are free. Length 600 needs 609 and fits once the block is 1024. Length
  // 1000 needs 1009, but 1024 would leave only 978, so the size doubles twice.
  for (const Case& c : {Case{600, 1024}, Case{1000, 2048}}) {
    SCOPED_TRACE(c.length);
    List list(512);
    ASSERT_EQ(WLIBCListAdd(list.Addr(), "first"), 0);
    // Kept for comparing addresses only; it must not be dereferenced after the add, which replaces
    // the block.
    WLIBStrList* before = list.get();
    std::string text(c.length, 'x');
    ASSERT_EQ(WLIBCListAdd(list.Addr(), text.c_str()), 1);
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(list->size, c.size_after);
    EXPECT_EQ(list->free, c.size_after - 32 - 2 * 8 - 6 - static_cast<int>(c.length + 1));
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"first", text}));
  }
}

// Filling the free space exactly must not let the newest string overlap the newest item pointer.
TEST(StrList, ExactFitKeepsEveryItemIntact) {
  List list(512);
  ASSERT_EQ(WLIBCListAdd(list.Addr(), "a"), 0);
  int left = list->free;                                 // 470
  std::string text(static_cast<size_t>(left - 9), 'y');  // costs exactly what is left
  ASSERT_EQ(WLIBCListAdd(list.Addr(), text.c_str()), 1);
  // At least 0, not exactly 0: the test accepts a list that grows here as well as one that fills
  // up to the last byte.
  EXPECT_GE(list->free, 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", text}));
  EXPECT_EQ(WLIBCListAdd(list.Addr(), "z"), 2);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", text, "z"}));
}

TEST(StrList, InsertBeyondTheEndFillsTheGapWithEmptyStrings) {
  List list(512);
  // Index 3 in an empty list makes four items. The three fillers cost a pointer each and no text,
  // so the price is 4 * 8 + 2 = 34 bytes.
  ASSERT_EQ(WLIBCListInsert(list.Addr(), 3, "x"), 3);
  EXPECT_EQ(list->count, 4);
  EXPECT_EQ(list->free, 480 - 2 - 4 * 8);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"", "", "", "x"}));
  // Fillers read as "" but are not matches for "", so a search can tell a gap from a text that was
  // stored.
  EXPECT_EQ(WLIBCListFind(list.get(), ""), -1);
  EXPECT_EQ(WLIBCListFind(list.get(), "x"), 3);

  // A stored empty text is found; gap fillers still are not, also after the block grew.
  ASSERT_EQ(WLIBCListAdd(list.Addr(), ""), 4);
  // 437 bytes are free and 609 are needed, so this add forces the growth that the checks below
  // rely on.
  ASSERT_EQ(WLIBCListAdd(list.Addr(), std::string(600, 'g').c_str()), 5);
  EXPECT_EQ(list->size, 1024);
  EXPECT_EQ(WLIBCListFind(list.get(), ""), 4);
  EXPECT_STREQ(WLIBCListGet(list.get(), 1), "");
}

TEST(StrList, InsertInsideShiftsTheFollowingItems) {
  List list(512);
  for (const char* s : {"a", "c"}) ASSERT_GE(WLIBCListAdd(list.Addr(), s), 0);
  EXPECT_EQ(WLIBCListInsert(list.Addr(), 1, "b"), 1);
  EXPECT_EQ(WLIBCListInsert(list.Addr(), 0, "start"), 0);
  // Index 4 equals the count at this point, so this insert is a plain append and leaves no gap.
  EXPECT_EQ(WLIBCListInsert(list.Addr(), 4, "end"), 4);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"start", "a", "b", "c", "end"}));
  EXPECT_EQ(WLIBCListFind(list.get(), "c"), 3);
  EXPECT_EQ(WLIBCListFind(list.get(), "C"), -1);
}

TEST(StrList, RemoveKeepsOrderAndTheStringUntilGrowthPacksItOut) {
  List list(512);
  for (const char* s : {"one", "two", "three", "four"}) ASSERT_GE(WLIBCListAdd(list.Addr(), s), 0);
  int free_before = list->free;
  char* removed = WLIBCListRemove(list.get(), 1);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "two");
  // Only the pointer's 8 bytes come back. The 4 bytes of "two" stay in use, which is why the
  // returned text can still be read.
  EXPECT_EQ(list->free, free_before + 8);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_STREQ(removed, "two");  // still inside the block

  // Growth copies only the live strings.
  std::string big(600, 'b');
  // The removed pointer is not used from here on, since it pointed into the block that this add
  // outgrows.
  ASSERT_EQ(WLIBCListAdd(list.Addr(), big.c_str()), 3);
  EXPECT_EQ(list->size, 1024);
  // 15 bytes for the three short texts that are left and 601 for the new one; the 4 bytes of "two"
  // are no longer counted. That leaves 344.
  EXPECT_EQ(list->free, 1024 - 32 - 4 * 8 - (4 + 6 + 5) - 601);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"one", "three", "four", big}));
}

TEST(StrList, ClearKeepsTheGrownSize) {
  List list(512);
  ASSERT_GE(WLIBCListAdd(list.Addr(), std::string(700, 'c').c_str()), 0);
  WLIBCListClear(list.get());
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->size, 1024);
  EXPECT_EQ(list->free, 992);
  EXPECT_EQ(WLIBCListAdd(list.Addr(), "again"), 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"again"}));
  WLIBCListClear(nullptr);
  WLIBCListFree(nullptr);
}

TEST(StrList, ManyItemsSurviveRepeatedGrowth) {
  List list(512);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(WLIBCListAdd(list.Addr(), ("item-" + std::to_string(i)).c_str()), i);
  }
  // Goes from the end down, so a removal shifts only items already dealt with and index i still
  // holds item-i. The even items remain, with item-2i at index i.
  for (int i = 1999; i >= 0; i -= 2) ASSERT_NE(WLIBCListRemove(list.get(), i), nullptr);
  ASSERT_EQ(list->count, 1000);
  // A text as long as the free space needs 9 bytes more than there are, so the list must grow with
  // 1000 removed texts still in its block.
  ASSERT_GE(WLIBCListAdd(list.Addr(), std::string(static_cast<size_t>(list->free), 'z').c_str()), 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_STREQ(WLIBCListGet(list.get(), i), ("item-" + std::to_string(2 * i)).c_str());
  }
  EXPECT_EQ(WLIBCListFind(list.get(), "item-1998"), 999);
  EXPECT_EQ(WLIBCListFind(list.get(), "item-1999"), -1);
}

TEST(StrList, DumpJoinsIntoExactSizeBuffers) {
  List list(512);
  for (const char* s : {"a", "b", "c"}) ASSERT_GE(WLIBCListAdd(list.Addr(), s), 0);
  struct Case {
    int size;
    int result;
    const char* text;
  };
  // The full text is 7 characters, so 8 bytes are enough. With 7 the last step would need ", c"
  // and the NUL, so the result stops after "b": a separator is not left without its item.
  for (const Case& c :
       {Case{9, 7, "a, b, c"}, Case{8, 7, "a, b, c"}, Case{7, -1, "a, b"}, Case{2, -1, "a"}, Case{1, -1, ""}}) {
    SCOPED_TRACE(c.size);
    char buf[16];
    memset(buf, 'Q', sizeof buf);
    // Clears the code left by the case before, so the check below sees only what this call set.
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCListDumpToStr(list.get(), ", ", buf, c.size), c.result);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], 'Q');  // nothing written past the given size
    EXPECT_EQ(WLIBCErrorGetCode(), c.result < 0 ? WLIB_ERR_BUFFER_SMALL : 0);
  }
  char buf[8];
  EXPECT_EQ(WLIBCListDumpToStr(list.get(), "", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  List empty(512);
  EXPECT_EQ(WLIBCListDumpToStr(empty.get(), ",", buf, 1), 0);
  EXPECT_STREQ(buf, "");
}

TEST(StrList, BadArgumentsGiveTheParameterCode) {
  List list(512);
  ASSERT_EQ(WLIBCListAdd(list.Addr(), "only"), 0);
  WLIBStrList* null_list = nullptr;
  char buf[8];
  // The call under test runs while the argument is evaluated, before this body, so its code is
  // already set here. Clearing it afterwards keeps one call's code from passing for the next
  // one's.
  auto expect_bad = [](bool failed) {
    EXPECT_TRUE(failed);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
    WLIBCErrorSet(0, "", 0);
  };
  expect_bad(WLIBCListGet(list.get(), 1) == nullptr);  // index == count
  expect_bad(WLIBCListGet(list.get(), -1) == nullptr);
  expect_bad(WLIBCListGet(nullptr, 0) == nullptr);
  expect_bad(WLIBCListFind(nullptr, "x") == -1);
  expect_bad(WLIBCListFind(list.get(), nullptr) == -1);
  expect_bad(WLIBCListInsert(nullptr, 0, "x") == -1);
  // The address is valid but the pointer stored there is null, which is a different case from the
  // line above.
  expect_bad(WLIBCListInsert(&null_list, 0, "x") == -1);
  expect_bad(WLIBCListInsert(list.Addr(), -1, "x") == -1);
  expect_bad(WLIBCListInsert(list.Addr(), 0, nullptr) == -1);
  expect_bad(WLIBCListAdd(nullptr, "x") == -1);
  expect_bad(WLIBCListRemove(list.get(), 1) == nullptr);
  expect_bad(WLIBCListRemove(nullptr, 0) == nullptr);
  expect_bad(WLIBCListDumpToStr(nullptr, ",", buf, 8) == -1);
  expect_bad(WLIBCListDumpToStr(list.get(), nullptr, buf, 8) == -1);
  expect_bad(WLIBCListDumpToStr(list.get(), ",", nullptr, 8) == -1);
  // Size 0 has no room even for the NUL.
  expect_bad(WLIBCListDumpToStr(list.get(), ",", buf, 0) == -1);
  ASSERT_NE(WLIBCListRemove(list.get(), 0), nullptr);
  expect_bad(WLIBCListRemove(list.get(), 0) == nullptr);  // empty list
  EXPECT_EQ(list->count, 0);
}

TEST(StrList, InsertTooFarOutFailsAndLeavesTheListUsable) {
  List list(512);
  ASSERT_EQ(WLIBCListAdd(list.Addr(), "kept"), 0);
  WLIBStrList* before = list.get();
  // Over two thousand million pointers of 8 bytes do not fit an int size. The insert has to fail
  // before it changes the block or the caller's pointer.
  EXPECT_EQ(WLIBCListInsert(list.Addr(), 0x7FFFFFF0, "far"), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOMEM);
  EXPECT_EQ(list.get(), before);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"kept"}));
}

}  // namespace
