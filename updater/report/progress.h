// The reports the update service reads: the progress file and the update log.
#pragma once

#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_UPDATE_LOG_PATH "/var/log/plimupdate.log"

/// Writes text at the start of path (no truncation) under an exclusive flock. path must hold a regular
/// file of ours with one link: anything else there is replaced by a new file holding text (mode 0644).
/// 0 on success, -1 when the file can be neither opened nor replaced, -2 when the lock is refused,
/// -3 when the write fails.
int UPDTFileWriteLocked(const char* path, const char* text, int wait);

/// Writes the progress record "<letter>:<value>:      " (value clamped to at most 100). A record
/// that a reader's lock keeps out is dropped.
void UPDTProgressSet(char letter, int value);

/// Writes a run's last progress record: as UPDTProgressSet, but it always reaches the file the update
/// service reads, whatever another process holds.
void UPDTProgressFinal(char letter, int value);

/// Ends a failed run's reports: logs and appends to the update log "Failed to accomplish the update!
/// (errno = <status>)", then writes the final record <letter>:-<status>.
void UPDTFailureReport(char letter, int status);

/// Appends "<local time>\t<message>" to the update log. A null message writes nothing.
void UPDTUpdateLog(const char* message);

// The same writers on another path, for tests. The progress form returns UPDTFileWriteLocked's result.
int UPDTProgressSetAt(const char* path, char letter, int value);
int UPDTProgressFinalAt(const char* path, char letter, int value);
void UPDTUpdateLogAt(const char* path, const char* message);
