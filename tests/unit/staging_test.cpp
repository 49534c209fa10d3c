#include "staging.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

#include "archive_decompress.h"
#include "database_dump.h"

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

TEST(Staging, DatabaseDumpScriptIsExact) {
  EXPECT_STREQ(UPDTDatabaseDumpScript(),
               "#!/bin/sh \n"
               "_PGDATA=/var/services/pgsql \n"
               "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
               "if [ -f /usr/plim/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
               "\tPGSQL_SCRIPT=\"/usr/plim/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
               "else \n"
               "\tPGSQL_SCRIPT=\"/usr/plim/etc.defaults/rc.sysv/pgsql.sh\" \n"
               "fi \n"
               "${PGSQL_SCRIPT} start \n"
               "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
               "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
               "${PGSQL_SCRIPT} stop \n");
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
