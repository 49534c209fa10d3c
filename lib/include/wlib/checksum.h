// Checksum records ("checksum.plim"): per-file samples, verification of a directory, the one-line
// record of a staged archive, and the line parser they share.
//
// These operations return their code directly (0 on success) and never write the error record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wlib/error.h"

#ifndef WLIB_ERR_SHORT_READ
#define WLIB_ERR_SHORT_READ 0x0A00  // fewer bytes than asked for were read from a sampled file
#endif
#ifndef WLIB_ERR_SEEK
#define WLIB_ERR_SEEK 0x2600  // the sample position cannot be reached
#endif
#ifndef WLIB_ERR_NO_DIR
#define WLIB_ERR_NO_DIR 0x3100  // the directory argument is null or empty
#endif
#ifndef WLIB_ERR_SAMPLE_FIELD
#define WLIB_ERR_SAMPLE_FIELD 0x3200  // a sample field smaller than the file's size
#endif
#ifndef WLIB_ERR_FORMAT
#endif

#define WLIB_CHECKSUM_RECORD "checksum.plim"
#define WLIB_CKSUM_PROGRAM "/usr/bin/cksum"
#define WLIB_CKSUM_SCRATCH "/tmp/cksum.tmp"

// Longest record line read at once; a longer line is read (and parsed) in pieces of this size.
#define WLIB_CKSUM_LINE_MAX 511
#define WLIB_CKSUM_NUM_MAX 15
#define WLIB_CKSUM_PATH_MAX 255

/// One data line: checksum, size, path, sample field (size + position), sample sum, as text.
struct WLIB_CKSUM_LINE {
  char checksum[WLIB_CKSUM_NUM_MAX + 1];
  char size[WLIB_CKSUM_NUM_MAX + 1];
  char path[WLIB_CKSUM_PATH_MAX + 1];
  char sample[WLIB_CKSUM_NUM_MAX + 1];
  char sum[WLIB_CKSUM_NUM_MAX + 1];
};

/// The three totals of a summary line "#Plimcksum SIZES SAMPLE-FIELDS SAMPLE-SUMS".
struct WLIB_CKSUM_SUMMARY {
  int64_t size_total;
  int64_t sample_total;
  int64_t sum_total;
};

/// Copies the next field of *cursor (leading blanks and tabs skipped; it ends at a blank, tab, newline,
/// end of text, or after max characters) into buf, which holds max + 1 bytes, and advances *cursor.
/// Returns false, with buf empty, when the text ends before a field starts.
bool WLIBCChecksumFieldNext(const char** cursor, char* buf, size_t max);

/// A record number: decimal, signed 64-bit; conversion stops at the first non-digit (none: 0).
int64_t WLIBCChecksumNumber(const char* text);

/// Parses a data line: checksum, size, path, sample field, sample sum. The path is what the checksum
/// tool printed after the size, blanks included: everything up to the line's last two fields.
/// 0, or 0x3800 when a field is missing or the path is longer than its field.
int WLIBCChecksumLineParse(const char* line, WLIB_CKSUM_LINE* out);

/// true when path has a ".." component: a record line naming it would speak for a file outside the
/// record's directory.
bool WLIBCChecksumPathLeaves(const char* path);

/// Appends to scratch every data line of the record file whose path field names `name`, ignoring case
/// (a line that merely mentions the name elsewhere is not its record); a last line without its
/// newline gets one. The record must be a regular file. scratch is created owner-only if absent,
/// never through a symbolic link; exclusive: it must not exist yet.
/// 0 when at least one line was appended; 1 when none matched; 2 when the record cannot be read;
/// -1 for a null argument or a scratch file that cannot be opened or written.
int WLIBCChecksumRecordSelect(const char* record, const char* name, const char* scratch, int exclusive);

/// The first data line of the record file whose path field names `name` (case ignored) into *out.
/// 0 found; 1 none; 2 the record cannot be read or is not a regular file; -1 a null argument.
int WLIBCChecksumRecordFind(const char* record, const char* name, WLIB_CKSUM_LINE* out);

/// Parses a summary line ("#", optional blanks, the exact tag "Plimcksum", three numbers).
/// 0, or 0x3800 for a missing part or another tag.
int WLIBCChecksumSummaryParse(const char* line, WLIB_CKSUM_SUMMARY* out);

/// Sample of one file, from its own status (a symbolic link is never followed).
/// *position in: negative asks for a random position, otherwise a record's sample field.
/// On success (0) writes the adjusted position, the sample sum and the size; otherwise returns
/// 0x2700, 0x3200, 0x0900, 0x2600 or 0x0A00 and leaves the outputs alone.
int WLIBCFileSampleGet(const char* path, int64_t* position, int64_t* sum, int64_t* size);

/// Verifies dir against dir/checksum.plim with "/usr/bin/cksum -o 3" and /tmp/cksum.tmp.
/// 0, or the first failure's code.
int WLIBCPatchChecksumVerify(const char* dir);

/// Where a verification stopped, for reports (the verifier itself logs nothing).
struct WLIB_CKSUM_VERIFY_INFO {
  long line;                           // number of the record line that failed, or of the last line read
  int data_lines;                      // data lines that passed
  int summary;                         // 1 when a matching summary line ended the check
  char path[WLIB_CKSUM_PATH_MAX + 1];  // path field of the failing data line, or empty
};

/// As WLIBCPatchChecksumVerify with the checksum program and scratch file given; info may be null.
int WLIBCPatchChecksumVerifyWith(const char* dir, const char* cksum_program, const char* scratch,
                                 WLIB_CKSUM_VERIFY_INFO* info);

/// As WLIBCPatchChecksumVerifyWith for a prepared change of dir (WLIBCFilePrepareAt): the record is
/// the temporary of checksum.plim, and each file it names is read as its temporary when there is one.
int WLIBCPatchChecksumVerifyPrepared(const char* dir, const char* cksum_program, const char* scratch,
                                     WLIB_CKSUM_VERIFY_INFO* info);

/// As above, reading the record from an open stream (the caller keeps it).
int WLIBCPatchChecksumVerifyStream(FILE* record, const char* dir, const char* cksum_program, const char* scratch,
                                   WLIB_CKSUM_VERIFY_INFO* info);

/// What a code of the record writer or the verifier means, as one phrase ("unknown failure" for any other).
const char* WLIBCChecksumCodeText(int code);

/// Where and why a verification failed, for a log line or a report: "line 2 (rd.gz): TEXT [0x3800]",
/// "line 5: TEXT [0x3800]" when the line named no path, "TEXT [0x0900]" when no line was read.
/// info may be null. 0, or -1 for a null or too small buffer (the text is then cut).
int WLIBCChecksumVerifyDescribe(int code, const WLIB_CKSUM_VERIFY_INFO* info, char* buf, size_t size);

/// 0 when the first line of /tmp/cksum.tmp starts with the expected checksum and size texts;
/// 0x0900 when it cannot be opened, 0x3800 otherwise.
int WLIBCCksumOutputMatch(const char* checksum, const char* size);

/// As WLIBCCksumOutputMatch, reading the scratch file given.
int WLIBCCksumOutputMatchAt(const char* scratch, const char* checksum, const char* size);

/// Writes the one-line record "checksum.plim" beside file_path (created or truncated, synced):
/// the checksum tool's last output line for the base name, size + sample position, sample sum.
/// 0; 0x3100 null or empty path, 0x0D00 a path too long, 0x0900 the directory cannot be entered
/// or left or the record cannot be created, 0x2700 not a regular file, 0x8100 the tool fails or
/// prints nothing, 0x0B00 the record cannot be written whole (it is then removed), or a sample code.
int WLIBCChecksumRecordWrite(const char* file_path);

/// WLIBCChecksumRecordWrite for the file name (a base name) in the directory open as dirfd.
int WLIBCChecksumRecordWriteAt(int dirfd, const char* name);

/// What the checksum tool printed for a file's bytes read on its standard input: its checksum and size.
typedef struct {
  char checksum[WLIB_CKSUM_NUM_MAX + 1];
  char size[WLIB_CKSUM_NUM_MAX + 1];
} WLIB_CKSUM_KNOWN;

/// WLIBCChecksumRecordWriteAt with the tool's checksum and size already known (null: the tool runs on
/// the file): the record's line is "CHECKSUM SIZE NAME", as the tool prints it for the file.
int WLIBCChecksumRecordWriteKnownAt(int dirfd, const char* name, const WLIB_CKSUM_KNOWN* known);

/// As WLIBCChecksumRecordWrite with the checksum program given.
int WLIBCChecksumRecordWriteWith(const char* file_path, const char* cksum_program);

/// Values of one data line, for the totals of a summary line.
struct WLIB_CKSUM_ENTRY {
  int64_t size;
  int64_t sample_field;
  int64_t sum;
};

/// Builds the data line (newline included) for dir/rel as the verifier checks it: the checksum tool's
/// checksum and size (or "0 0" for a FIFO or device, "0 SIZE" for a symbolic link), rel, and the
/// sample of WLIBCFileSampleGet with position (negative: random). entry may be null.
/// 0; 0x0D00 a bad argument, a rel the record cannot carry (empty, blanks, longer than 255) or a
/// line that does not fit; 0x2700, 0x8100 (the tool fails or prints no checksum and size), or a
/// sample code.
int WLIBCChecksumLineMake(const char* dir, const char* rel, const char* cksum_program, int64_t position, char* line,
                          size_t size, WLIB_CKSUM_ENTRY* entry);

/// Formats the summary line "#Plimcksum SIZES SAMPLE-FIELDS SAMPLE-SUMS\n". 0, or 0x0D00.
int WLIBCChecksumSummaryMake(const WLIB_CKSUM_SUMMARY* totals, char* line, size_t size);

/// Verifies a directory's record: 0, or -1 with the line "fail to copy checksum file." logged and a
/// second line naming the failing record line, its path and the reason.
int PLIMBootVerifyPatch(const char* dir);

/// The same for the prepared change of dir (WLIBCPatchChecksumVerifyPrepared).
int PLIMBootVerifyPrepared(const char* dir);
