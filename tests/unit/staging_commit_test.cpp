// The commit of a staging folder at the top of a volume, and its undo: what an earlier update left at
// the names is taken into the folder and put back, never lost; a folder that lacks what was staged in it
// commits nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "boot_backup_folder.h"
#include "staging.h"
#include "staging_names.h"
#include "test_support.h"

namespace {
using test_support::Files;
using test_support::TempDir;
using test_support::WriteFile;

class StagingCommit : public ::testing::Test {
 protected:
  // A staging folder holding files ({staged name: data}), full and journalled as the staging leaves it.
  void Stage(const std::map<std::string, std::string>& files) {
    staging_.folder = UPDTVolumeFolderMake(volume_.path().c_str(), UPDT_STAGING_FOLDER);
    ASSERT_GE(staging_.folder.fd, 0);
    for (const auto& [name, data] : files) WriteFile(InFolder(name), data);
    staging::Journal journal;
    journal.origin = "a b";
    journal.state = staging::kStateStaged;
    staging_.staged = staging::StagedIdentities(staging_.folder.fd, &journal);
    ASSERT_EQ(staging::WriteJournal(staging_.folder.fd, volume_.path().c_str(), journal), 0);
  }
  std::string InFolder(const std::string& name) { return volume_ / UPDT_STAGING_FOLDER + "/" + name; }
  std::map<std::string, std::string> Top() {
    std::map<std::string, std::string> top = Files(volume_.path());
    std::erase_if(top, [](const auto& f) { return f.first.rfind(UPDT_STAGING_FOLDER, 0) == 0; });
    return top;
  }
  TempDir volume_{"staging-commit"};
  TempDir patch_{"staging-patch"};
  UPDT_STAGING staging_;
};

TEST_F(StagingCommit, TakesTheEarlierStagingIntoTheFolderAndTheUndoPutsItBack) {
  // An earlier update committed a tar, its record and an index archive; this one stages the archive as
  // it is, with its record, and no index archive.
  const std::map<std::string, std::string> earlier = {
      {"PlimUpgrade.tar", "earlier tar"}, {"checksum.plim", "earlier record"}, {"PlimUpgradeIndexdb.txz", "index"}};
  for (const auto& [name, data] : earlier) WriteFile(volume_ / name, data);
  Stage({{"PlimUpgrade.tar.gz", "new archive"}, {"checksum.plim", "new record"}});

  ASSERT_EQ(UPDTCommitStaging(patch_.path().c_str(), volume_.path().c_str(), &staging_), 0);
  EXPECT_EQ(Top(), (std::map<std::string, std::string>{{"PlimUpgrade.tar.gz", "new archive"},
                                                       {"checksum.plim", "new record"}}));

  UPDTUnstageArchives(patch_.path().c_str(), volume_.path().c_str(), &staging_);
  EXPECT_EQ(Top(), earlier);
  EXPECT_NE(access((volume_ / UPDT_STAGING_FOLDER).c_str(), F_OK), 0);
}

TEST_F(StagingCommit, AFinishedCommitDropsOnlyWhatItSuperseded) {
  WriteFile(volume_ / "PlimUpgrade.tar", "earlier tar");
  Stage({{"PlimUpgrade.tar.gz", "new archive"}, {"checksum.plim", "new record"}});
  ASSERT_EQ(UPDTCommitStaging(patch_.path().c_str(), volume_.path().c_str(), &staging_), 0);
  UPDTFinishStaging(volume_.path().c_str(), &staging_);
  EXPECT_EQ(Top(), (std::map<std::string, std::string>{{"PlimUpgrade.tar.gz", "new archive"},
                                                       {"checksum.plim", "new record"}}));
  // The folder stays with the journal alone: which patch committed what.
  EXPECT_EQ(test_support::Names(volume_ / UPDT_STAGING_FOLDER), (std::vector<std::string>{".journal"}));
}

TEST_F(StagingCommit, ARootArchiveWithoutItsRecordCommitsNothing) {
  WriteFile(volume_ / "checksum.plim", "earlier record");
  Stage({{"PlimUpgrade.tar", "new tar"}, {"PlimUpgradeIndexdb.txz", "index"}});
  EXPECT_EQ(UPDTCommitStaging(patch_.path().c_str(), volume_.path().c_str(), &staging_), -1);
  EXPECT_EQ(Top(), (std::map<std::string, std::string>{{"checksum.plim", "earlier record"}}));
}

TEST_F(StagingCommit, AFileReplacedInTheFolderAfterTheStagingCommitsNothing) {
  Stage({{"PlimUpgrade.tar", "new tar"}, {"checksum.plim", "new record"}});
  WriteFile(InFolder("PlimUpgrade.tar.new"), "other tar");
  ASSERT_EQ(rename((InFolder("PlimUpgrade.tar.new")).c_str(), (InFolder("PlimUpgrade.tar")).c_str()), 0);
  EXPECT_EQ(UPDTCommitStaging(patch_.path().c_str(), volume_.path().c_str(), &staging_), -1);
  EXPECT_TRUE(Top().empty());
}
}  // namespace
