// The library's process-wide error record: the last failure's code, module and line.
#pragma once

#define WLIB_ERR_NOMEM 0x0200
#define WLIB_ERR_NOSPACE 0x0100
#define WLIB_ERR_NOT_FOUND_FILE 0x0700
#define WLIB_ERR_NOT_DIR_PATH 0x0800
#define WLIB_ERR_OPEN 0x0900
#define WLIB_ERR_WRITE 0x0B00
#define WLIB_ERR_BAD_PARAM 0x0D00
#define WLIB_ERR_KEY_NOT_FOUND 0x2000
#define WLIB_ERR_STAT 0x2700
#define WLIB_ERR_RENAME 0x2800
#define WLIB_ERR_CHILD 0x2A00
#define WLIB_ERR_FORMAT 0x3800  // a format error, a mismatch, or a file too large for its format
#define WLIB_ERR_MKDIR 0x3C00
#define WLIB_ERR_JSON 0x4000
#define WLIB_ERR_ACCESS 0x8100
#define WLIB_ERR_FORK 0x9700
#define WLIB_ERR_NOT_DIR_COMPONENT 0xA100
#define WLIB_ERR_BUFFER_SMALL 0xBF00
#define WLIB_ERR_NOT_OUR_STREAM 0xE300

void WLIBCErrorSet(int code, const char* file, int line);
int WLIBCErrorGetCode(void);
const char* WLIBCErrorGetFile(void);
int WLIBCErrorGetLine(void);

/// Appends text and a line feed to path, then flushes and syncs. 0, or -1 with the error record set.
int WLIBCErrorLogSet(const char* path, const char* text);

// Every library source file names its module once, near its top:
//   namespace { constexpr const char kWlibModule[] = "file_get_key_value"; }
// and records failures with WLIB_ERROR(code).
#define WLIB_ERROR(code) WLIBCErrorSet((code), kWlibModule, __LINE__)
// Records the error and gives value, for one-line failure returns: return WLIB_FAIL(code, -1);
#define WLIB_FAIL(code, value) (WLIB_ERROR(code), (value))

// The suffix every caller puts behind a library failure: "... [0x%04X %s:%d]".
#define WLIB_ERR_FMT "[0x%04X %s:%d]"
#define WLIB_ERR_ARGS WLIBCErrorGetCode(), WLIBCErrorGetFile(), WLIBCErrorGetLine()
