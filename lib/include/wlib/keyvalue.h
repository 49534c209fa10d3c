// key=value configuration files: reading, matching, atomic rewriting and checking.
#pragma once
#include <cstddef>

#define WLIB_KV_LAST_MATCH 0x1  // the key's last occurrence with a value counts, not its first
#define WLIB_KV_NO_FOLLOW 0x2   // a symbolic link at path is refused (files of another unit's disks)

// What a key=value file may hold: a larger file, or a longer line, is refused as a format error.
#define WLIB_KV_FILE_MAX (1 << 20)
#define WLIB_KV_LINE_MAX (64 << 10)

/// 1 when path exists (links followed) and is a regular file, else 0. Never sets the error record.
int WLIBCFileIsRegular(const char* path);

/// Next non-empty token of *cursor split at any of delims; null when none is left or an argument is null.
char* WLIBCStrSep(char** cursor, const char* delims);

/// Trims blanks and one pair of surrounding double quotes from src into dst (null or src: in place).
/// Returns the trimmed length, or -1.
int WLIBCStrTrimSpace(char* src, char* dst);

/// 1 when the (writable) line carries key; 0 otherwise. Cuts the line at its first '='.
int WLIBCFileLineKeyMatch(char* line, const char* key);

/// Value length plus one when found, 0 when not found (0x2000), -1 on failure: 0x0900 when path is not
/// a regular file that can be opened (it is opened without blocking, so a FIFO is refused at once),
/// 0x3800 when the file or one of its lines is over its limit (logged).
/// A null buffer with size 0 asks for the needed size.
int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size, int flags);

/// Replaces the key's first line (dropping later ones) or appends it, through a temporary file and a
/// rename that keep the old file's owner, group and mode. fmt takes the key text and the value; null
/// means "%s=%s\n". A missing file is created with the one line; a symbolic link at path is refused
/// (0x0900) and its target left alone. 1 on success, -1 on failure (the old file unchanged).
int WLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* fmt);

/// 1 when key is present and its value equals expected ignoring case; 0 otherwise.
int WLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected);
