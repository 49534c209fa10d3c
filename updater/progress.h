// The reports the update service reads: the progress file and the update log.
#pragma once

#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_UPDATE_LOG_PATH "/var/log/plimupdate.log"

/// Writes text at the start of path (no truncation) under an exclusive flock.
/// 0 on success, -1 when the file cannot be opened or created, -2 when the lock is refused, -3 when
/// the write fails.
int UPDTFileWriteLocked(const char* path, const char* text, int wait);

/// Writes the progress record "<letter>:<value>:      " (value clamped to at most 100).
void UPDTProgressSet(char letter, int value);

/// Appends "<local time>\t<message>" to the update log. A null message writes nothing.
void UPDTUpdateLog(const char* message);

// The same writers on another path, for tests. The progress form returns UPDTFileWriteLocked's result.
int UPDTProgressSetAt(const char* path, char letter, int value);
void UPDTUpdateLogAt(const char* path, const char* message);
