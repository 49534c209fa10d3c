#include "staging.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive_decompress.h"
#include "database_dump.h"
#include "test_support.h"
#include "wlib/proc.h"

TEST(Staging, DecompressesOnlyWhenTheVolumeHoldsTheArchivesAndTheMargin) {
  struct Case {
    long long need;
    unsigned long long free;
    bool fits;
  } cases[] = {
      {1000, 1000 + 10239, false},  // one KiB short of the margin: moved
      {1000, 1000 + 10240, true},   // exactly need + margin: decompressed
      {1, 0, false},
      {0, 1ULL << 40, false},  // no sizes known: never decompressed by the rule
      {-5, 1ULL << 40, false},
      {INT64_MAX, ~0ULL, true},  // the margin is added without wrapping
      {INT64_MAX, 1ULL << 62, false},
  };
  for (const Case& c : cases) EXPECT_EQ(UPDTDecompressFits(c.need, c.free), c.fits) << c.need << " " << c.free;
}

TEST(Staging, ExtractNeedSaturatesOnTheDeclaredSizes) {
  struct Case {
    int64_t sizes[4];
    long long need;
  } cases[] = {
      {{100, 20, 3, 4}, 127},
      {{INT64_MAX, 1, 0, 0}, INT64_MAX},  // a patch declaring absurd sizes never wraps to small
      {{INT64_MAX, INT64_MAX, INT64_MAX, 1}, INT64_MAX},
      {{INT64_MIN, -1, 0, 0}, INT64_MIN},
      {{INT64_MAX, 1, INT64_MIN, 0}, 0},  // the true sum, not the order of the additions
  };
  for (const Case& c : cases) {
    UPDT_PATCH_INFO patch = {};
    patch.extractsize = c.sizes[0];
    patch.packageextractsize = c.sizes[1];
    patch.indexdbextractsize = c.sizes[2];
    patch.hdpackimgextractsize = c.sizes[3];
    EXPECT_EQ(UPDTExtractNeed(patch), c.need) << c.sizes[0] << " " << c.sizes[1];
  }
}

TEST(Staging, DecompressionProgressIsSeventyPercentOfTheShareWritten) {
  struct Case {
    int64_t bytes;
    int64_t extract_kib;
    int value;
  } cases[] = {
      {0, 1000, 0},    {500L * 1024, 1000, 35}, {999L * 1024, 1000, 69}, {1000L * 1024, 1000, 70},
      {1023, 1000, 0},  // whole KiB only
      {4096, 0, 0},     // no size declared
  };
  for (const Case& c : cases) EXPECT_EQ(UPDTDecompressProgress(c.bytes, c.extract_kib), c.value);
}

// The dump script run by /bin/sh with its system paths moved below a scratch root, where stand-ins
// record what it asks of the database's control script and of the dump tool.
class DatabaseDumpScript : public test_support::TempDirTest {
 protected:
  DatabaseDumpScript() : TempDirTest("database_dump_test") {}
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(Path("usr/bin"));
    std::filesystem::create_directories(Path("usr/plim/etc.defaults/rc.sysv"));
    std::filesystem::create_directories(Path("var/services"));
    std::filesystem::create_directories(Path("volume1/@database/pgsql"));
    std::filesystem::create_symlink("/usr/bin/readlink", Path("usr/bin/readlink"));
    std::filesystem::create_symlink(Path("volume1/@database/pgsql"), Path("var/services/pgsql"));
    Write("usr/bin/pg_dumpall",
          "#!/bin/sh\necho \"dump $*\" >> " + Path("calls") + "\necho dumping; echo warning >&2\n", 0755);
  }
  void ControlScript(const char* name) {
    Write(std::string("usr/plim/etc.defaults/rc.sysv/") + name,
          std::string("#!/bin/sh\necho \"") + name + " $1\" >> " + Path("calls") + "\n", 0755);
  }
  // Runs the script with every absolute system path it names taken below the scratch root.
  int Run() {
    std::string script = UPDTDatabaseDumpScript();
    for (const char* top : {"/usr/", "/var/"}) {
      for (size_t at = script.find(top); at != std::string::npos; at = script.find(top, at + dir_.size() + 1)) {
        script.insert(at, dir_);
      }
    }
    std::string file = Write("dump.sh", script, 0700);
    const char* const argv[] = {file.c_str(), nullptr};
    return WLIBCProcExecv("/bin/sh", 0, argv);
  }
  std::string Read(const std::string& rel) const { return test_support::ReadFile(Path(rel)); }
};

TEST_F(DatabaseDumpScript, StartsTheDatabaseDumpsEverythingIntoItsDataFolderAndStops) {
  ControlScript("S20pgsql.sh");
  ControlScript("pgsql.sh");
  ASSERT_EQ(Run(), 0);
  const std::string data = Path("volume1/@database/pgsql");
  EXPECT_EQ(Read("calls"), "S20pgsql.sh start\ndump -U postgres --disable-triggers -f " + data +
                               "/pgsql-32bit.sql\nS20pgsql.sh stop\n");
  // Everything the tool says goes into the log beside the dump.
  EXPECT_EQ(Read("volume1/@database/pgsql/pg_upgrade_dump.log"), "dumping\nwarning\n");
}

TEST_F(DatabaseDumpScript, OlderSystemsControlTheDatabaseThroughPgsqlSh) {
  ControlScript("pgsql.sh");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Read("calls"), "pgsql.sh start\ndump -U postgres --disable-triggers -f " + Path("volume1/@database/pgsql") +
                               "/pgsql-32bit.sql\npgsql.sh stop\n");
}

TEST(Staging, DecompressionThreadsGetHalfTheTighterMemoryLimit) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t as_limit;
    uint64_t cgroup_max;
    uint64_t limit;
  } cases[] = {
      {RLIM_INFINITY, 0, 0},  // no limit: xz's own default
      {60000ULL * 1024, 0, 30000ULL * 1024},
      {RLIM_INFINITY, 512 * kMiB, 256 * kMiB},
      {60000ULL * 1024, 512 * kMiB, 30000ULL * 1024},
      {1024 * kMiB, 512 * kMiB, 256 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(UPDTThreadMemoryLimit(c.as_limit, c.cgroup_max), c.limit) << c.as_limit;
}
