// File-system helpers: volume paths, the mount table, free space, mkdir -p, touch and directory listing.
#include "wlib/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {

// Checks the file-system helpers against real files in a temporary directory and mostly against
// hand-written mount tables, so that few results depend on what the host has mounted. ListHolder
// owns a string list for one scope, whereas FS_INFO results are released by hand. FsTest supplies
// the directory and a permission reader, and FileOpsTest adds shorthands relative to that
// directory for copying, moving, replacing and removing. The error record and the umask are shared
// by the whole process: several failure checks clear the record first, and tests that change the
// umask put it back.
struct ListHolder {
  WLIBStrList* list = WLIBCListAlloc(512);
  // Frees whatever list points to at the end of the scope, so a helper that swaps the pointer
  // through &list is covered too.
  ~ListHolder() { WLIBCListFree(list); }
  std::vector<std::string> Items() const { return test_support::Items(list); }
};

class FsTest : public test_support::TempDirTest {
 protected:
  FsTest() : TempDirTest("fstest") {}
  // The mask keeps the set-id and sticky bits along with the permissions. The result of stat is
  // not checked: a missing path reads as mode 0, because st starts zeroed.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

// ---- volume paths ------------------------------------------------------------------------------

TEST(VolumePathParse, Cases) {
  // ret is 1 for a volume path and 0 for any other. After the plain prefix the digits must run up
  // to a slash or the end, so "/volume12" gives 12 while "/volume1a" is refused. A missing number
  // reads as 0, and one too large for the field stops at INT32_MAX.
  struct Case {
    const char* path;
    int ret;
    int kind;
    int number;
  } cases[] = {
      {"/volume1/share", 1, WLIB_VOLUME_INTERNAL, 1},
      {"/volume12", 1, WLIB_VOLUME_INTERNAL, 12},
      {"/volume", 1, WLIB_VOLUME_INTERNAL, 0},
      {"/volume/", 1, WLIB_VOLUME_INTERNAL, 0},
      {"/volume1a", 0, 0, 0},
      {"/volume1a/share", 0, 0, 0},
      {"/volumeUSB2/share", 1, WLIB_VOLUME_USB, 2},
      {"/volumeUSBfoo", 1, WLIB_VOLUME_USB, 0},  // no digit test for these prefixes
      {"/volumeSATA3", 1, WLIB_VOLUME_SATA, 3},
      {"/volumeGluster7/x", 1, WLIB_VOLUME_GLUSTER, 7},
      {"/volumeX4/share", 1, WLIB_VOLUME_EXPANSION, 4},
      {"/volumeXa", 0, 0, 0},
      {"/volumeY1", 0, 0, 0},
      {"/tmp", 0, 0, 0},
      {"volume1", 0, 0, 0},
      {"", 0, 0, 0},
      {"/volume99999999999999", 1, WLIB_VOLUME_INTERNAL, INT32_MAX},
  };
  for (const Case& c : cases) {
    // No case expects -5, so finding it afterwards proves that a refused path left the output
    // untouched.
    WLIB_VOLUME_ID id{-5, -5};
    EXPECT_EQ(WLIBCVolumePathParse(c.path, &id), c.ret) << c.path;
    if (c.ret == 1) {
      EXPECT_EQ(id.kind, c.kind) << c.path;
      EXPECT_EQ(id.number, c.number) << c.path;
    } else {
      EXPECT_EQ(id.kind, -5) << c.path;  // left alone
      EXPECT_EQ(id.number, -5) << c.path;
    }
  }
  WLIB_VOLUME_ID id{};
  // Cleared first, so the code read below can only come from the null-path call.
  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCVolumePathParse(nullptr, &id), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCVolumePathParse("/volume1", nullptr), -1);
}

// ---- mount table -------------------------------------------------------------------------------

TEST_F(FsTest, PathEnumFilters) {
  // The literal \\0405 puts \0405 in the table: the octal escape \040 is a space and the 5 is an
  // ordinary digit, hence "/volume 5" in the results. The last entry has rw after nodev, not at
  // the start of its options, and so counts as neither rw nor ro.
  std::string table = Write("mounts",
                            "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
                            "/dev/sdq1 /volumeUSB1 vfat rw,noatime 0 0\n"
                            "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
                            "none /volume3 aufs rw 0 0\n"
                            "/dev/sda1 / ext4 rw 0 0\n"
                            "/dev/md4 /volume\\0405 ext4 rw 0 0\n"
                            "/dev/md5 /volume6 ext4 nodev,rw 0 0\n");
  // Flags of 0 switch the mode filter off, which is the one way /volume6 gets listed. Asking for
  // RW and RO together is narrower than that, since an entry must still match one of them. The
  // aufs entry is absent from all results, and the expected vectors also fix the order as that of
  // the table.
  struct Case {
    const char* prefix;
    int flags;
    std::vector<std::string> expected;
  } cases[] = {
      {"/volume", WLIB_FS_FILTER_RW, {"/volume1", "/volumeUSB1", "/volume 5"}},
      {"/volume", WLIB_FS_FILTER_RO, {"/volume2"}},
      {"/volume", WLIB_FS_FILTER_RW | WLIB_FS_FILTER_RO, {"/volume1", "/volumeUSB1", "/volume2", "/volume 5"}},
      {"/volume", 0, {"/volume1", "/volumeUSB1", "/volume2", "/volume 5", "/volume6"}},
      {nullptr, WLIB_FS_FILTER_RW, {"/volume1", "/volumeUSB1", "/", "/volume 5"}},
  };
  for (const Case& c : cases) {
    ListHolder h;
    WLIB_FS_FILTER filter{c.prefix, c.flags};
    ASSERT_EQ(WLIBCFSPathEnumFrom(table.c_str(), &filter, &h.list), 0);
    EXPECT_EQ(h.Items(), c.expected) << (c.prefix ? c.prefix : "(null)") << " " << c.flags;
  }
  ListHolder all;
  ASSERT_EQ(WLIBCFSPathEnumFrom(table.c_str(), nullptr, &all.list), 0);
  // Seven table lines less the aufs one.
  EXPECT_EQ(all.list->count, 6);  // everything but the aufs entry

  EXPECT_EQ(WLIBCFSPathEnumFrom(Path("missing").c_str(), nullptr, &all.list), -1);
  EXPECT_EQ(WLIBCFSPathEnumFrom(table.c_str(), nullptr, nullptr), -1);
  // A valid address that holds a null list is refused just like a null address; the call does not
  // create a list for the caller.
  WLIBStrList* none = nullptr;
  EXPECT_EQ(WLIBCFSPathEnumFrom(table.c_str(), nullptr, &none), -1);
}

TEST_F(FsTest, InfoGetAllFillsKnownFileSystems) {
  std::filesystem::create_directories(Path("a"));
  std::filesystem::create_directories(Path("c"));
  std::filesystem::create_directories(Path("g"));
  struct statfs host {};
  // a, c and g are plain directories on the same file system as dir_, so these figures serve as
  // the expected sizes even though the table claims separate devices for them.
  ASSERT_EQ(statfs(dir_.c_str(), &host), 0);
  std::string a = Path("a");
  std::string b = Path("b");
  std::string c = Path("c");
  std::string g = Path("g");
  std::string gone = Path("gone");
  std::string table = Write("mounts", "/dev/old " + a + " ext4 rw 0 0\n" + "/dev/sdz1 " + a +
                                          " ext4 rw,relatime 0 0\n" +  // mounted over
                                          "/dev/md9 " + c + " xfs rw,errors=corrupt 0 0\n" + "none " + b +
                                          " aufs rw 0 0\n" + "proc /proc proc rw 0 0\n" + "/dev/x " + gone +
                                          " ext4 rw 0 0\n" + "gl:/v " + g + " fuse.glusterfs ro 0 0\n");
  ListHolder h;
  // The order here fixes the result slots: 0 is a, 1 is b, 2 is c, 3 is /proc, 4 is gone and 5 is
  // g.
  for (const std::string& item : {a, b, c, std::string("/proc"), gone, g}) WLIBCListAdd(&h.list, item.c_str());

  FS_INFO** infos = nullptr;
  // The return value counts filled slots, not list items: a, c and g succeed out of six, and the
  // others stay null in their places. A caller must therefore walk the array by the list's count
  // and test each slot.
  ASSERT_EQ(FSInfoGetAllFrom(table.c_str(), h.list, &infos), 3);
  ASSERT_NE(infos, nullptr);
  ASSERT_NE(infos[0], nullptr);
  EXPECT_STREQ(infos[0]->mount_point, a.c_str());
  EXPECT_STREQ(infos[0]->device, "/dev/sdz1");  // the later entry wins
  EXPECT_EQ(infos[0]->state, WLIB_FS_STATE_RW);
  // The type comes from the table's text here, so it holds whatever file system the host really
  // uses.
  EXPECT_EQ(infos[0]->type, WLIB_FS_TYPE_EXT4);
  EXPECT_EQ(infos[0]->total, static_cast<uint64_t>(host.f_bsize) * host.f_blocks);
  EXPECT_LE(infos[0]->available, infos[0]->total);
  EXPECT_EQ(infos[0]->total_inodes, static_cast<uint64_t>(host.f_files));
  EXPECT_EQ(infos[1], nullptr);  // only an aufs entry
  ASSERT_NE(infos[2], nullptr);
  // The entry says rw, but errors=corrupt among its options overrides that and the state is
  // reported as read-only.
  EXPECT_EQ(infos[2]->state, WLIB_FS_STATE_RO);  // damaged
  // The table calls this entry xfs, yet the expected kind follows what statfs finds underneath.
  // The check is therefore limited to hosts whose temporary directory reports this magic number.
  if (host.f_type == 0xEF53) {
    EXPECT_EQ(infos[2]->type, WLIB_FS_TYPE_EXT3);  // kind from the magic number
  }
  EXPECT_EQ(infos[3], nullptr);  // proc: a magic number outside the table
  EXPECT_EQ(infos[4], nullptr);  // cannot be examined
  ASSERT_NE(infos[5], nullptr);
  EXPECT_EQ(infos[5]->type, WLIB_FS_TYPE_GLUSTERFS);
  EXPECT_EQ(infos[5]->state, WLIB_FS_STATE_RO);
  // Each record is released separately and the array afterwards with free. The null slots go
  // through the same call, which accepts null.
  for (int i = 0; i < h.list->count; ++i) WLIBCFSInfoFree(infos[i]);
  free(infos);

  // One mount point.
  FS_INFO* one = nullptr;
  EXPECT_EQ(WLIBCFSInfoGetFrom(table.c_str(), c.c_str(), &one), 1);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->device, "/dev/md9");
  WLIBCFSInfoFree(one);
  // Starts from a non-null junk pointer, so the null seen below shows that the call itself clears
  // the output when it finds nothing.
  one = reinterpret_cast<FS_INFO*>(&h);
  EXPECT_EQ(WLIBCFSInfoGetFrom(table.c_str(), b.c_str(), &one), 0);
  EXPECT_EQ(one, nullptr);
}

TEST_F(FsTest, InfoGetAllFailures) {
  ListHolder h;
  WLIBCListAdd(&h.list, "/");
  // The same junk start as above: on failure the output has to be reset to null, or a caller that
  // frees it would free a stray pointer.
  FS_INFO** infos = reinterpret_cast<FS_INFO**>(&h);
  EXPECT_EQ(FSInfoGetAllFrom(Path("missing").c_str(), h.list, &infos), -1);
  EXPECT_EQ(infos, nullptr);
  infos = reinterpret_cast<FS_INFO**>(&h);
  EXPECT_EQ(FSInfoGetAllFrom(WLIB_MOUNTS_PATH, nullptr, &infos), -1);
  EXPECT_EQ(infos, nullptr);
  EXPECT_EQ(FSInfoGetAll(h.list, nullptr), -1);
  EXPECT_EQ(WLIBCFSInfoGet(nullptr, nullptr), -1);

  // An empty list still gives an array.
  ListHolder empty;
  ASSERT_EQ(FSInfoGetAll(empty.list, &infos), 0);
  // A count of 0 does not mean there is nothing to release: the array exists without records, and
  // the caller still frees it.
  EXPECT_NE(infos, nullptr);
  free(infos);
}

TEST_F(FsTest, InfoGetOnTheSystemMountTable) {
  FS_INFO* root = nullptr;
  ASSERT_EQ(WLIBCFSInfoGet("/", &root), 1);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->mount_point, "/");
  EXPECT_GT(root->total, 0U);
  WLIBCFSInfoFree(root);
  WLIBCFSInfoFree(nullptr);
}

TEST_F(FsTest, AvailSize) {
  struct statfs st {};
  ASSERT_EQ(statfs(dir_.c_str(), &st), 0);
  uint64_t avail = WLIBCFSGetAvailSize(dir_.c_str());
  // f_bavail is the space open to ordinary users; f_bfree would also count blocks reserved for
  // root and give a larger figure.
  uint64_t expected = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
  // Other processes can write between the two statfs readings, so a difference of up to 64 MiB is
  // accepted.
  EXPECT_NEAR(static_cast<double>(avail), static_cast<double>(expected), 64.0 * 1024 * 1024);
  // Failure is reported as 0, which a caller cannot tell from a full file system.
  EXPECT_EQ(WLIBCFSGetAvailSize(Path("missing").c_str()), 0U);
  EXPECT_EQ(WLIBCFSGetAvailSize(nullptr), 0U);
}

// ---- mkdir -p ----------------------------------------------------------------------------------

TEST_F(FsTest, MkdirPCreatesWithExactModeAndKeepsUmask) {
  // Under this mask a plain mkdir with 0751 would give 0700, so the modes checked below prove that
  // the requested mode is not cut down by the umask.
  mode_t old = umask(077);
  // The doubled slash and the trailing one must not produce empty components.
  std::string p = Path("a/b//c/");
  const char* end = nullptr;
  ASSERT_EQ(PLIMFSMkdirP(p.c_str(), &end, 0, -1, -1, 0751), 0);
  // umask sets and returns the previous mask in one call: this checks that the helper left 077 in
  // place and restores the test's own mask.
  EXPECT_EQ(umask(old), 077);  // restored
  EXPECT_EQ(Mode(Path("a")), 0751U);
  EXPECT_EQ(Mode(Path("a/b/c")), 0751U);
  EXPECT_EQ(end, p.c_str() + p.size() - 1);  // at the end of the last component, before the slash

  umask(027);
  // A mode of -1 asks for the default, which does follow the umask: 0777 without 027 is 0750.
  ASSERT_EQ(PLIMFSMkdirP(Path("d/e").c_str(), nullptr, 0, -1, -1, -1), 0);
  umask(old);
  EXPECT_EQ(Mode(Path("d/e")), 0750U);

  // Existing directories are left as they are.
  ASSERT_EQ(chmod(Path("a/b").c_str(), 0700), 0);
  ASSERT_EQ(PLIMFSMkdirP(Path("a/b/c/x").c_str(), nullptr, 0, -1, -1, 0755), 0);
  EXPECT_EQ(Mode(Path("a/b")), 0700U);
  EXPECT_EQ(Mode(Path("a/b/c/x")), 0755U);
}

TEST_F(FsTest, MkdirPWithAFileInTheWay) {
  Write("f", "x");
  std::string mid = Path("f/sub");
  const char* end = nullptr;
  WLIBCErrorSet(0, "", 0);
  errno = 0;
  // The file blocks the path as a middle component, so errno is ENOTDIR; when it is the last
  // component, as further below, errno is EEXIST and the error code differs too.
  EXPECT_EQ(PLIMFSMkdirP(mid.c_str(), &end, 0, -1, -1, 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOT_DIR_COMPONENT);
  EXPECT_STREQ(WLIBCErrorGetFile(), "fs_mkdir_p");
  // On failure end marks where the walk stopped, just behind the "f" that blocked it, so the text
  // from mid up to end names the culprit.
  EXPECT_EQ(end, mid.c_str() + Path("f").size());

  std::string last = Path("f");
  errno = 0;
  EXPECT_EQ(PLIMFSMkdirP(last.c_str(), &end, 0, -1, -1, 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOT_DIR_PATH);
  EXPECT_EQ(end, last.c_str() + last.size());

  // The replace flag turns the file into a directory.
  ASSERT_EQ(PLIMFSMkdirP(mid.c_str(), &end, 1, -1, -1, 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(mid));

  WLIBCErrorSet(0, "", 0);
  // Directories cannot be made in /proc even by root, so the failure comes from mkdir itself and
  // not from a file in the way.
  EXPECT_EQ(PLIMFSMkdirP("/proc/no-such-dir/x", nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_MKDIR);

  EXPECT_EQ(PLIMFSMkdirP(nullptr, nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(PLIMFSMkdirP("", nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST_F(FsTest, MkdirPOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ASSERT_EQ(PLIMFSMkdirP(Path("keep").c_str(), nullptr, 0, -1, -1, 0755), 0);
  // The owner goes to both directories made by this call. A group of -1 means no change, so they
  // keep the group they were created with.
  ASSERT_EQ(PLIMFSMkdirP(Path("keep/new/deeper").c_str(), nullptr, 0, 1234, static_cast<gid_t>(-1), 0755), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);  // existing: unchanged
  ASSERT_EQ(stat(Path("keep/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234U);
  EXPECT_EQ(st.st_gid, getegid());
  ASSERT_EQ(stat(Path("keep/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234U);
}

// ---- touch -------------------------------------------------------------------------------------

TEST_F(FsTest, TouchCreatesOrLeavesAlone) {
  std::string fresh = Path("fresh");
  ASSERT_EQ(WLIBCFileTouch(fresh.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
  EXPECT_EQ(std::filesystem::file_size(fresh), 0U);

  std::string old = Write("old", "content");
  // A time far in the past makes any refresh visible: unlike the touch command, the helper must
  // leave an existing file's times alone.
  struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  ASSERT_EQ(WLIBCFileTouch(old.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
  EXPECT_EQ(st.st_size, 7);

  std::filesystem::create_directory(Path("dir"));
  EXPECT_EQ(WLIBCFileTouch(Path("dir").c_str()), -1);

  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST_F(FsTest, TouchNeverWritesThroughALinkOrBlocksOnAFifo) {
  std::string victim = Path("victim");
  std::string link = Path("planted");
  // The link dangles, so an open that followed it would create victim.
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(WLIBCFileTouch(link.c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(victim));

  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody has the FIFO open for reading, so an ordinary open for writing would wait here for good
  // instead of returning -1.
  EXPECT_EQ(WLIBCFileTouch(fifo.c_str()), -1);
}

// ---- directory listing -------------------------------------------------------------------------

TEST_F(FsTest, EnumDir) {
  std::filesystem::create_directories(Path("top/d1"));
  std::filesystem::create_directories(Path("top/d2"));
  Write("top/f1", "");
  Write("top/f2.cfg", "");
  ASSERT_EQ(symlink(Path("top/d1").c_str(), Path("top/ld").c_str()), 0);
  ASSERT_EQ(symlink(Path("top/nothing").c_str(), Path("top/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("top/fifo").c_str(), 0600), 0);
  std::string top = Path("top");

  // Flags of 0 mean the same as both kinds together. A link is judged by its target, so ld counts
  // as a directory, while the dangling link and the FIFO are neither kind and appear in no result.
  // Sets are compared because directory order is not defined.
  struct Case {
    const char* pattern;
    int flags;
    std::set<std::string> expected;
  } cases[] = {
      {nullptr, 0, {"d1", "d2", "f1", "f2.cfg", "ld"}},
      {nullptr, WLIB_ENUM_DIRS | WLIB_ENUM_FILES, {"d1", "d2", "f1", "f2.cfg", "ld"}},
      {nullptr, WLIB_ENUM_DIRS, {"d1", "d2", "ld"}},
      {nullptr, WLIB_ENUM_FILES, {"f1", "f2.cfg"}},
      {"*.cfg", 0, {"f2.cfg"}},
  };
  for (const Case& c : cases) {
    ListHolder h;
    int n = WLIBCFileEnumDir(top.c_str(), c.pattern, &h.list, c.flags);
    std::vector<std::string> items = h.Items();
    EXPECT_EQ(n, static_cast<int>(items.size()));
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), c.expected) << c.flags;
  }

  // Names are appended after what the list held; the count covers both.
  ListHolder h;
  WLIBCListAdd(&h.list, "before");
  // Three is the existing entry plus f1 and f2.cfg.
  EXPECT_EQ(WLIBCFileEnumDir(top.c_str(), nullptr, &h.list, WLIB_ENUM_FILES), 3);
  EXPECT_STREQ(WLIBCListGet(h.list, 0), "before");

  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCFileEnumDir(Path("missing").c_str(), nullptr, &h.list, 0), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_EQ(WLIBCFileEnumDir(top.c_str(), nullptr, &h.list, -1), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCFileEnumDir(nullptr, nullptr, &h.list, 0), -1);
  EXPECT_EQ(WLIBCFileEnumDir(top.c_str(), nullptr, nullptr, 0), -1);
}

}  // namespace

// ---- copy, move and remove in the process ----

class FileOpsTest : public FsTest {
 protected:
  std::string Content(const std::string& rel) const { return test_support::ReadFile(Path(rel)); }
  bool Exists(const std::string& rel) const {
    // lstat looks at the name itself, so a dangling link counts as existing.
    struct stat st {};
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  int Copy(const std::string& from, const std::string& to, int preserve = 0) const {
    // The result is like a command's exit status: 0 for success and 1 for failure, not the -1 used
    // by the helpers above.
    return WLIBCFileCopy(Path(from).c_str(), Path(to).c_str(), preserve);
  }
};

TEST_F(FileOpsTest, CopyWritesWhatCpWould) {
  mode_t old = umask(022);
  Write("src", std::string(size_t{300} * 1024, 'n'), 0755);  // more than one chunk
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // Longer than the source by 200 KiB, so a copy that forgot to cut the file would leave a tail of
  // "o" behind.
  Write("existing", std::string(size_t{500} * 1024, 'o'), 0600);
  Write("readonly", "old", 0444);

  EXPECT_EQ(Copy("src", "dir"), 0);  // into a directory, under the source's name
  EXPECT_EQ(Content("dir/src"), Content("src"));
  EXPECT_EQ(Copy("src", "new"), 0);  // a new file: the source's permissions under the umask
  EXPECT_EQ(Mode(Path("new")), 0755U);
  EXPECT_EQ(Copy("src", "existing"), 0);  // written over in place: shorter now, mode kept
  EXPECT_EQ(Content("existing"), Content("src"));
  EXPECT_EQ(Mode(Path("existing")), 0600U);
  EXPECT_EQ(Copy("src", "readonly"), 0);  // root opens it anyway; otherwise it is made anew
  EXPECT_EQ(Content("readonly"), Content("src"));
  umask(old);

  // A source the kernel cannot send from directly (a FIFO) is copied through a buffer.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Opening a FIFO waits for the other end, so writer and reader need separate threads; in a
  // single one the first open would never return.
  std::thread writer([this] { test_support::WriteFile(Path("fifo"), "through the pipe"); });
  EXPECT_EQ(Copy("fifo", "piped"), 0);
  writer.join();
  EXPECT_EQ(Content("piped"), "through the pipe");
}

TEST_F(FileOpsTest, CopyFailuresReturnOneAndLeaveTheSourceAlone) {
  Write("src", "data");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("src").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  struct Case {
    const char* what;
    std::string from, to;
    int preserve;
  } cases[] = {
      {"missing source", "absent", "out", 0},
      {"directory source", "dir", "out", 0},
      {"the same file", "src", "src", 0},
      {"the same file through a link", "link", "src", 0},
      {"a link as the source of cp -a", "link", "out", 1},
      {"target directory missing", "src", "absent/out", 0},
      {"through a dangling link", "src", "dangling", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Copy(c.from, c.to, c.preserve), 1) << c.what;
    // Checked after each case, above all for the two same-file ones: opening the target with
    // truncation before comparing the files would empty the source.
    EXPECT_EQ(Content("src"), "data") << c.what;
  }
  // No failed case may leave an empty or partial target behind.
  EXPECT_FALSE(Exists("out"));
  EXPECT_FALSE(Exists("nowhere"));
  EXPECT_EQ(Copy("link", "followed"), 0);  // cp -f follows a link at the source
  EXPECT_EQ(Content("followed"), "data");
}

TEST_F(FileOpsTest, CopyPreservingTakesOwnerModeAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string src = Write("src", "record", 0640);
  ASSERT_EQ(chown(src.c_str(), 123, 456), 0);
  const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
  // Set after the content is written, since writing would move the modification time again. The
  // second entry is the modification time, compared below down to the nanosecond.
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  // Longer than the source and with another mode, so content, length and permissions all have to
  // change for the checks to pass.
  Write("old", "something longer than the record", 0666);
  ASSERT_EQ(Copy("src", "old", 1), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
  EXPECT_EQ(Content("old"), "record");
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(st.st_uid, 123U);
  EXPECT_EQ(st.st_gid, 456U);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
}

TEST_F(FileOpsTest, MoveRenamesOrMovesIntoADirectory) {
  Write("a", "A");
  std::filesystem::create_directories(Path("tree"));
  Write("tree/x", "X");
  Write("over", "old");
  ASSERT_EQ(mkdir(Path("into").c_str(), 0755), 0);
  EXPECT_EQ(WLIBCFileMove(Path("a").c_str(), Path("over").c_str()), 0);
  EXPECT_EQ(Content("over"), "A");
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(WLIBCFileMove(Path("tree").c_str(), Path("into").c_str()), 0);  // as mv: into it
  EXPECT_EQ(Content("into/tree/x"), "X");
  EXPECT_EQ(WLIBCFileMove(Path("absent").c_str(), Path("b").c_str()), 1);
  EXPECT_FALSE(Exists("b"));
}

// A writer callback gets the open descriptor of the new file and returns true only when everything
// was written.
bool WriteHello(int out, void* /*context*/) { return write(out, "hello", 5) == 5; }
// Leaves three bytes behind before failing, so there is a partial file to clean up. errno is set
// by hand, and callers check that this value survives the cleanup.
bool WriteHalfThenFail(int out, void* /*context*/) {
  (void)!write(out, "hel", 3);
  errno = ENOSPC;
  return false;
}

TEST_F(FileOpsTest, ReplaceIsWholeOrNothing) {
  Write("image", "old image");
  Write("victim", "V");
  // Occupies the name the temporary uses, so a leftover from an earlier run must not block the
  // next replacement. It has to be gone even after the failing call below.
  Write(".image.new", "left by an interrupted run");
  int dir = open(Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(WLIBCFileReplaceAt(dir, "image", 0640, WriteHalfThenFail, nullptr), 1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Content("image"), "old image");
  EXPECT_FALSE(Exists(".image.new"));

  EXPECT_EQ(WLIBCFileReplaceAt(dir, "image", 0640, WriteHello, nullptr), 0);
  EXPECT_EQ(Content("image"), "hello");
  struct stat st {};
  ASSERT_EQ(stat(Path("image").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);

  // A link at the name is replaced, never written through.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("linked").c_str()), 0);
  EXPECT_EQ(WLIBCFileReplaceAt(dir, "linked", 0600, WriteHello, nullptr), 0);
  EXPECT_EQ(Content("victim"), "V");
  EXPECT_EQ(Content("linked"), "hello");
  close(dir);
}

// Each way of the one replacement: where it stops, what it leaves, and what the new file gets.
TEST_F(FileOpsTest, ReplaceWithStopsAtItsStepAndLeavesNoTemporary) {
  int dir = open(Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Lists the directory instead of probing one name, because with fresh_name the temporary's name
  // is not known here. Only the top level is read, so progress/entry does not show up.
  auto names = [this] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) found.insert(entry.path().filename());
    return found;
  };
  WLIB_FILE_REPLACE fresh = WLIBCFileReplaceHow(02640);
  fresh.fresh_name = 1;
  fresh.uid = 1000;
  fresh.gid = 1000;

  Write("record", "old");
  // Unlike WLIBCFileReplaceAt, the result names the step that stopped, here the write; the old
  // record is untouched because the rename was never reached.
  EXPECT_EQ(WLIBCFileReplaceWith(dir, "record", &fresh, WriteHalfThenFail, nullptr), WLIB_REPLACE_WRITE);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Content("record"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"record"});

  EXPECT_EQ(WLIBCFileReplaceWith(dir, "record", &fresh, WriteHello, nullptr), WLIB_REPLACE_DONE);
  EXPECT_EQ(Content("record"), "hello");
  EXPECT_EQ(names(), std::set<std::string>{"record"});
  struct stat st {};
  ASSERT_EQ(stat(Path("record").c_str(), &st), 0);
  // The owner is given first, so the set-group-id bit the mode asks for stays.
  EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{1000}, gid_t{1000}));
  EXPECT_EQ(st.st_mode & 07777, 02640U);

  // A directory at the name: replaced only when empty and asked for; a full one stays, with no temporary.
  std::filesystem::create_directories(Path("progress/entry"));
  WLIB_FILE_REPLACE report = WLIBCFileReplaceHow(0644);
  report.fresh_name = 1;
  report.replace_empty_dir = 1;
  // The new content is already written when the rename meets the full directory, so the temporary
  // must be removed at this late step too.
  EXPECT_EQ(WLIBCFileReplaceWith(dir, "progress", &report, WriteHello, nullptr), WLIB_REPLACE_RENAME);
  EXPECT_TRUE(std::filesystem::is_directory(Path("progress/entry")));
  EXPECT_EQ(names(), (std::set<std::string>{"record", "progress"}));
  std::filesystem::remove(Path("progress/entry"));
  EXPECT_EQ(WLIBCFileReplaceWith(dir, "progress", &report, WriteHello, nullptr), WLIB_REPLACE_DONE);
  EXPECT_EQ(Content("progress"), "hello");
  report.replace_empty_dir = 0;
  // progress is a regular file by now, so it is removed and made a directory again to show that
  // without the flag even an empty one is refused.
  std::filesystem::remove(Path("progress"));
  std::filesystem::create_directories(Path("progress"));
  EXPECT_EQ(WLIBCFileReplaceWith(dir, "progress", &report, WriteHello, nullptr), WLIB_REPLACE_RENAME);

  // Nothing can be made in a directory that is gone.
  EXPECT_EQ(WLIBCFileReplacePath(Path("absent/record").c_str(), &report, WriteHello, nullptr), WLIB_REPLACE_CREATE);
  EXPECT_EQ(WLIBCFileReplacePath(Path("record").c_str(), &report, WriteHello, nullptr), WLIB_REPLACE_DONE);
  close(dir);
}

TEST_F(FileOpsTest, RemoveIsRmFAndRmRf) {
  std::filesystem::create_directories(Path("outside"));
  std::filesystem::create_directories(Path("tree/a/b"));
  Write("outside/keep", "K");
  Write("tree/a/b/file", "F");
  // Points out of the tree, so a recursive removal that followed links would delete outside/keep.
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/a/link").c_str()), 0);
  Write("plain", "P");
  // An absent path counts as success in both modes, so a caller can repeat a removal without
  // checking first.
  EXPECT_EQ(WLIBCFileRemove(Path("absent").c_str(), 0), 0);
  EXPECT_EQ(WLIBCFileRemove(Path("absent").c_str(), 1), 0);
  EXPECT_EQ(WLIBCFileRemove(Path("tree").c_str(), 0), 1);  // a directory needs -r
  EXPECT_TRUE(Exists("tree/a/b/file"));
  EXPECT_EQ(WLIBCFileRemove(Path("plain").c_str(), 0), 0);
  EXPECT_FALSE(Exists("plain"));
  EXPECT_EQ(WLIBCFileRemove(Path("tree").c_str(), 1), 0);
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(Content("outside/keep"), "K");  // the link was removed, not followed
}

// As with rm, a path below a file names nothing: there is nothing to remove.
TEST_F(FileOpsTest, RemoveTakesAPathBelowAFileAsAbsent) {
  Write("plain", "P");
  for (int recursive : {0, 1}) {
    // The kernel reports ENOTDIR for such a path, not ENOENT, so both errors have to be taken as
    // absent.
    EXPECT_EQ(WLIBCFileRemove(Path("plain/below").c_str(), recursive), 0) << recursive;
    EXPECT_EQ(WLIBCFileRemove(Path("plain/below/deeper").c_str(), recursive), 0) << recursive;
  }
  EXPECT_EQ(Content("plain"), "P");
}
