// Space checks: the system partition's size and resize rule, and the data-volume walk.
#include "space_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "wlib/strlist.h"

namespace {

// The partition listing comes from small shell scripts written to the temporary directory, so the
// size rules can be tested without a real disk.
class SpaceCheckTest : public test_support::TempDirTest {
 protected:
  SpaceCheckTest() : TempDirTest("spacetest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // No listing program is set yet; a test that checks the system partition must first call Disk
    // or set env_.sfdisk itself.
    env_ = {nullptr, "/dev/sda", nullptr, 0};
  }
  // A listing program with partition 1 of sectors1 sectors and partition 3 starting at start3.
  void Disk(long long sectors1, long long start3) {
    // The script answers by its third argument, -N1 or -N3, and fails on others. The shell reads
    // "$41" as $4 followed by 1, so with /dev/sda as fourth argument the line begins with
    // /dev/sda1. The start is the first number after the name and the size the third; the zeros
    // only fill columns.
    sfdisk_ = Write("sfdisk",
                    "#!/bin/sh\n"
                    "case \"$3\" in\n"
                    "-N1) echo \"$4"
                    "1  2048  0  " +
                        std::to_string(sectors1) +
                        "  83  Linux\" ;;\n"
                        "-N3) echo \"$4"
                        "3  " +
                        std::to_string(start3) +
                        "  0  1000  fd  Linux raid\" ;;\n"
                        "*) exit 1 ;;\n"
                        "esac\n",
                    0755);
    // Assigning sfdisk_ can move its characters, so the pointer is taken anew on each call.
    env_.sfdisk = sfdisk_.c_str();
  }

  std::string sfdisk_;
  UPDT_SYS_PARTITION_ENV env_;
};

TEST_F(SpaceCheckTest, ResizeableNeedsPartitionThreeBeyondTheStartLimitAndAKnownSize) {
  // 1333332 is the lowest start that qualifies. The size must be exactly 530082 or 273042 sectors;
  // 530083 and 273041, one sector off, are refused.
  struct {
    long long start3;
    int64_t sectors;
    int resizeable;
  } cases[] = {
      {1333331, 530082, 0}, {1333332, 530082, 1}, {1333332, 273042, 1},
      {1333332, 530083, 0}, {1333332, 273041, 0}, {0, 530082, 0},
  };
  for (const auto& c : cases) {
    // The size under test is passed as an argument, so the 1000 sectors in the listing play no
    // part.
    Disk(1000, c.start3);
    EXPECT_EQ(UPDTSysPartitionIsResizeableIn(&env_, c.sectors), c.resizeable) << c.start3 << " " << c.sectors;
  }
  std::string failing = Write("sfdisk-fail", "#!/bin/sh\nexit 1\n", 0755);
  env_.sfdisk = failing.c_str();
  EXPECT_EQ(UPDTSysPartitionIsResizeableIn(&env_, 530082), 0);
}

TEST_F(SpaceCheckTest, SystemPartitionSizeWithAndWithoutTheResizeRule) {
  // Room in KiB after the 10,240 KiB margin: 361,431 when resizeable, else sectors / 2.
  struct {
    // 530082 sectors are 265,041 KiB, which leaves 254,801 after the margin; if resizeable,
    // 361,431 leaves 351,191. 1000001 isn't a known size, so it is halved, rounding down to
    // 500,000, although partition 3 starts far enough out.
    long long sectors1;
    long long start3;
    uint64_t largest_fitting;
  } cases[] = {
      {530082, 1333332, 361431 - 10240},
      {530082, 1333331, 265041 - 10240},
      {273042, 1333332, 361431 - 10240},
      {1000001, 1333332, 500000 - 10240},
  };
  for (const auto& c : cases) {
    Disk(c.sectors1, c.start3);
    // The two calls pin the limit from both sides: a need equal to the room fits, one KiB more
    // doesn't.
    EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, c.largest_fitting), 1) << c.sectors1 << " " << c.start3;
    EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, c.largest_fitting + 1), 0) << c.sectors1 << " " << c.start3;
  }
}

TEST_F(SpaceCheckTest, UnmeasurableSystemPartitionIsNeverSufficient) {
  std::string failing = Write("sfdisk-fail", "#!/bin/sh\nexit 1\n", 0755);
  env_.sfdisk = failing.c_str();
  // Asking for 0 KiB rules out a lack of room, so the refusal can only come from the failed
  // measurement.
  EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, 0), 0);
  // A negative size in the listing is no size at all.
  std::string negative = Write("sfdisk-neg", "#!/bin/sh\necho '/dev/sda1 1 2 -4 83 Linux'\n", 0755);
  env_.sfdisk = negative.c_str();
  EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, 0), 0);
  // RAID: a missing device, or one that is not a block device.
  env_.support_raid = 1;
  std::string missing = Path("md0");
  env_.raid_device = missing.c_str();
  EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, 0), 0);
  // This is the path that was missing a moment ago, now holding a plain file.
  std::string regular = Write("md0", std::string(1 << 20, '\0'));
  env_.raid_device = regular.c_str();
  EXPECT_EQ(UPDTSysPartitionIsSufficientIn(&env_, 0), 0);
}

// Free bytes of the fake volumes.
std::map<std::string, uint64_t> g_free;
// An unlisted path has no room. The fixture doesn't reset g_free, so each test that uses it sets
// it up itself.
uint64_t FakeAvail(const char* path) {
  auto it = g_free.find(path);
  return it == g_free.end() ? 0 : it->second;
}

struct VolumeCase {
  const char* name;
  std::vector<std::pair<std::string, uint64_t>> volumes;  // path, free KiB
  int ret;
};

TEST_F(SpaceCheckTest, VolumeWalk) {
  const uint64_t need = 2200;  // twice a packageextractsize of 1,100 KiB
  // Names such as /volumeSATA1 and /volumefoo don't count as internal, so a list of them alone
  // passes even with no room at all. An internal volume needs more than 2,200 KiB; exactly that
  // much fails.
  const VolumeCase cases[] = {
      {"no volume", {}, 0},
      {"external only", {{"/volumeUSB1", 0}, {"/volumeX1", 0}, {"/volumeSATA1", 0}, {"/volumefoo", 0}}, 0},
      {"exactly need", {{"/volume1", need}}, -1},
      {"one more", {{"/volume1", need + 1}}, 0},
      {"second internal has room", {{"/volume1", 10}, {"/volumeUSB1", 1 << 30}, {"/volume2", need + 1}}, 0},
      {"external with room does not count", {{"/volumeUSB1", 1 << 30}, {"/volume1", need}}, -1},
  };
  for (const VolumeCase& c : cases) {
    // A message left by the previous case would make the checks for a missing file fail.
    std::filesystem::remove(Path("message"));
    WLIBStrList* list = WLIBCListAlloc(1024);
    g_free.clear();
    for (const auto& [path, kib] : c.volumes) {
      WLIBCListAdd(&list, path.c_str());
      g_free[path] = kib << 10;
    }
    // Without a message path the walk decides alike and writes nothing.
    EXPECT_EQ(UPDTVolumeCheckList("CheckPackageSizeFullVolume", list, need, FakeAvail, nullptr), c.ret) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Path("message"))) << c.name;
    EXPECT_EQ(UPDTVolumeCheckList("CheckPackageSize", list, need, FakeAvail, Path("message").c_str()), c.ret) << c.name;
    if (c.ret == 0) {
      EXPECT_FALSE(std::filesystem::exists(Path("message"))) << c.name;
    } else {
      // 2,200 KiB are 2 whole MB, and one is added, hence 3.00. All failing cases share this need
      // and so this text.
      EXPECT_EQ(test_support::ReadFile(Path("message")),
                "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least "
                "3.00 MB available.\"\n")
          << c.name;
    }
    // The walk leaves the list to its caller: the same list serves both calls above and is freed
    // here.
    WLIBCListFree(list);
  }
}

TEST_F(SpaceCheckTest, VolumeCheckListsWritableVolumesOfTheMountTable) {
  std::string mounts = Write("mounts",
                             "v /volume1 ext4 ro 0 0\n"
                             "u /volumeUSB1 vfat rw 0 0\n"
                             "v /volume2 ext4 rw 0 0\n"
                             "r / ext4 rw 0 0\n");
  // /volume1 is read-only and /volumeUSB1 external, so their 1 TiB each doesn't help. Only the 100
  // KiB of /volume2 decide: a need of 99 passes and 100 fails.
  g_free = {{"/volume1", 1ULL << 40}, {"/volumeUSB1", 1ULL << 40}, {"/volume2", 100 << 10}};
  EXPECT_EQ(UPDTVolumeCheck("CheckPackageSize", mounts.c_str(), 99, FakeAvail, Path("message").c_str()), 0);
  EXPECT_EQ(UPDTVolumeCheck("CheckPackageSize", mounts.c_str(), 100, FakeAvail, Path("message").c_str()), -1);
  EXPECT_NE(test_support::ReadFile(Path("message")).find("extramsg="), std::string::npos);

  // A mount table that cannot be read fails the check without a message.
  std::filesystem::remove(Path("message"));
  // With a need of 0 the failure can't be blamed on missing room.
  EXPECT_EQ(UPDTVolumeCheck("CheckPackageSize", Path("none").c_str(), 0, FakeAvail, Path("message").c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(Path("message")));
}

TEST(VolumeNeed, TwicePackageSizeWithoutWrapping) {
  EXPECT_EQ(UPDTVolumeNeed(1100), 2200U);
  EXPECT_EQ(UPDTVolumeNeed(0), 0U);
  // Twice INT64_MAX is 2^64 - 2, which still fits an unsigned 64-bit value. UINT64_MAX is thus
  // left free to mark a negative size, and since room must exceed the need, no volume can satisfy
  // it.
  EXPECT_EQ(UPDTVolumeNeed(INT64_MAX), UINT64_MAX - 1);
  // A negative size in the patch record needs more than any volume has.
  EXPECT_EQ(UPDTVolumeNeed(-1), UINT64_MAX);
  EXPECT_EQ(UPDTVolumeNeed(INT64_MIN), UINT64_MAX);
}

TEST_F(SpaceCheckTest, VolumeMessageRoundsTheNeedDownThenAddsOne) {
  WLIBStrList* list = WLIBCListAlloc(1024);
  WLIBCListAdd(&list, "/volume1");
  g_free = {{"/volume1", 0}};
  // A line already in the message file must survive, as the check appends its own after it.
  Write("message", "other=\"kept\"\n");
  // 1,023 KiB are 0 whole MB, plus one gives 1.00, so the message never asks for 0 MB.
  EXPECT_EQ(UPDTVolumeCheckList("CheckPackageSize", list, 1023, FakeAvail, Path("message").c_str()), -1);
  EXPECT_EQ(test_support::ReadFile(Path("message")),
            "other=\"kept\"\nextramsg=\"Insufficient capacity for update. Please make sure the volume has at "
            "least 1.00 MB available.\"\n");
  WLIBCListFree(list);
}

}  // namespace
