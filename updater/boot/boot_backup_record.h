// The record that makes a backup of the boot images complete: written into the backup folder only
// after every copy in it is on disk, it names each row the backup covers and whether the partition
// held that file ("saved <name> <sha-256>", copy in the folder) or not ("absent <name>"). A backup
// without it was cut short; one whose saved rows carry no digest (an older program's) counts as cut
// short too, since nothing then says its copies are the images that were backed up.
#pragma once

#include <map>
#include <string>

#include "patch_manifest.h"

#define UPDT_BOOT_BACKUP_RECORD ".backup-complete"

enum class UPDT_BACKUP_STATE { kSaved, kAbsent };

struct UPDT_BACKUP_ENTRY {
  UPDT_BACKUP_STATE state = UPDT_BACKUP_STATE::kAbsent;
  UPDTDigest digest = {};  // of the image the partition held (saved rows only)
};
using UPDT_BACKUP_RECORD = std::map<std::string, UPDT_BACKUP_ENTRY>;

/// The SHA-256 of the regular file open at fd (name is for the log), read from its start: false
/// (logged) when it is not a regular file or cannot be read.
bool UPDTBackupDigest(const char* name, int fd, UPDTDigest* digest);

/// Reads the record of the backup folder open at dirfd. false when there is none, it is not a
/// readable regular file of ours, or a saved row has no digest: the backup is then incomplete.
bool UPDTBackupRecordRead(int dirfd, UPDT_BACKUP_RECORD* record);

/// Makes the backup folder open at dirfd complete with record (its copies already on disk): writes
/// the record through a synced temporary file, a rename and a synced folder. false on any failure
/// (the folder then has its earlier record, or none).
bool UPDTBackupRecordCommit(int dirfd, const UPDT_BACKUP_RECORD& record);

/// Makes the backup folder dir incomplete again, on disk: removes its record and syncs the folder.
/// An update that completed does this before it says so: a folder it leaves behind (its removal
/// failed, or the unit restarted first) holds the images of the release before, which no later
/// update may keep as its own backup. true when no record is left in a folder of ours.
bool UPDTBackupRecordDrop(const std::string& dir);
