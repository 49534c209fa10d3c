// The record that makes a backup of the boot images complete: written into the backup folder only
// after every copy in it is on disk, it names each row the backup covers and whether the partition
// held that file ("saved", copy in the folder) or not ("absent"). A backup without it was cut short.
#pragma once

#include <map>
#include <string>

#define UPDT_BOOT_BACKUP_RECORD ".backup-complete"

enum class UPDT_BACKUP_STATE { kSaved, kAbsent };
using UPDT_BACKUP_RECORD = std::map<std::string, UPDT_BACKUP_STATE>;

/// Reads the record of the backup folder dir. false when there is none (or it is not a readable
/// regular file of ours): the backup is then incomplete.
bool UPDTBackupRecordRead(const std::string& dir, UPDT_BACKUP_RECORD* record);

/// Makes the backup folder dir complete with record: syncs each saved copy and the folder, then
/// writes the record through a synced temporary file and a rename. false on any failure (the
/// folder then has its earlier record, or none).
bool UPDTBackupRecordCommit(const std::string& dir, const UPDT_BACKUP_RECORD& record);

/// Makes the backup folder dir incomplete again, on disk: removes its record and syncs the folder.
/// An update that completed does this before it says so: a folder it leaves behind (its removal
/// failed, or the unit restarted first) holds the images of the release before, which no later
/// update may keep as its own backup. true when no record is left.
bool UPDTBackupRecordDrop(const std::string& dir);
