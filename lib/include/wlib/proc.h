// Running other programs: fork with child set-up, run-and-wait, pipes, interruption-safe I/O.
// Programs are started by path with an argument vector; nothing here searches PATH or uses a shell.
#pragma once
#include <sys/types.h>

#include <cstdio>

// Fork flags: what WLIBCProcFork sets up in the child.
#define WLIB_FORK_NULL_STDIO 0x001      // stdin, stdout and stderr on /dev/null (always, see below)
#define WLIB_FORK_CLOSE_LOCKS 0x002     // close the lock files of the lock table
#define WLIB_FORK_CLOSE_FDS 0x004       // as CLOSE_LOCKS, and close every descriptor from 3 up
#define WLIB_FORK_CLEAN_ENV 0x008       // empty environment except PATH
#define WLIB_FORK_CHDIR_ROOT 0x010      // working directory "/"
#define WLIB_FORK_SETSID 0x020          // new session, no controlling terminal
#define WLIB_FORK_DAEMON 0x040          // double fork; the grandchild carries on
#define WLIB_FORK_RESET_PRIORITY 0x080  // nice value 0
#define WLIB_FORK_OUTLIVE_RUN 0x100     // not killed when the caller dies (see below)

// Every other child is killed when the process that forked it dies, so that a run killed midway
// leaves no copy, checksum or decompression behind to race a rerun. Daemon children and those forked
// with WLIB_FORK_OUTLIVE_RUN (a firmware flash, which must never be cut short) keep running. Each
// child but a daemon gets a process group of its own: a Ctrl-C meant for the run reaches the run alone.

// A child never keeps the caller's standard input, output and error: they are /dev/null in every child
// of WLIBCProcFork and WLIBCProcForkCloseIO, whatever the flags, and in WLIBCProcPopen those not on the
// pipe. A caller that wants one elsewhere puts it there itself after the fork (WLIBCProcExecvToFile).

// The updater's usual combinations: direct copies, and quiet runs from "/".
#define WLIB_FORK_COPY_FLAGS \
  (WLIB_FORK_NULL_STDIO | WLIB_FORK_CLOSE_LOCKS | WLIB_FORK_CLEAN_ENV | WLIB_FORK_SETSID | WLIB_FORK_RESET_PRIORITY)
#define WLIB_FORK_QUIET_FLAGS (WLIB_FORK_COPY_FLAGS | WLIB_FORK_CHDIR_ROOT)
static_assert(WLIB_FORK_COPY_FLAGS == 0xAB && WLIB_FORK_QUIET_FLAGS == 0xBB);

/// Flushes stdio, forks and sets the child up as flags ask. 0 in the child; in the parent the child's
/// id, or with WLIB_FORK_DAEMON 1 when the intermediate child exited 0 and -1 otherwise.
/// -1 (0x9700) when no child could be created.
pid_t WLIBCProcFork(int flags);

/// Runs path with the arguments that follow (argument zero is path), ended by a null, and waits.
/// The exit status 0..255 (255: the program could not be started); -1 (0x2A00) when no child could
/// be created, the wait failed or the child was ended by a signal; -1 (0x0D00) for a null path,
/// (0x0200) when the argument vector cannot be built. 0 when the child was reaped elsewhere, and at
/// once for a WLIB_FORK_DAEMON child, which is not waited for. SIGCHLD is kept waitable for the call.
int WLIBCProcExecl(const char* path, int flags, ...);

/// WLIBCProcExecl with the arguments after argument zero in a null-terminated array (null: none).
int WLIBCProcExecv(const char* path, int flags, const char* const argv[]);

/// WLIBCProcExecv of the program open at fd, as fexecve runs it: the file that was opened, whatever
/// its name leads to by now. name is argument zero and names it in log lines. A script for a POSIX
/// shell ("#!/bin/sh", "#!/bin/bash -e" ...) keeps name as $0: its shell, by that path, sources
/// /dev/fd/<fd> with the arguments as its positional parameters, and has name as argument zero where
/// that changes nothing in the shell (dash); a script for another interpreter sees /dev/fd/<fd> as its
/// path, as fexecve gives. Not with WLIB_FORK_DAEMON or WLIB_FORK_CLOSE_FDS. A negative fd: -1 (0x0D00).
int WLIBCProcFexecv(int fd, const char* name, int flags, const char* const argv[]);

// Output options of WLIBCProcExecvToFile.
#define WLIB_EXEC_OUT_APPEND 0x1  // append to out_path instead of truncating it
#define WLIB_EXEC_OUT_EXCL 0x2    // out_path must not exist yet
#define WLIB_EXEC_OUT_STDERR 0x4  // standard error goes to out_path too

/// WLIBCProcExecv with the child's standard output on out_path, which the child opens itself
/// (created owner-only, never through a symbolic link). An out_path that cannot be opened makes the
/// child exit 255. Null path or out_path: -1 (0x0D00).
int WLIBCProcExecvToFile(const char* path, int flags, const char* const argv[], const char* out_path, int out_options);

/// WLIBCProcExecl with flags 0xBB and up to four arguments (unused ones null).
int WLIBCProcExecQuiet(const char* path, const char* arg1, const char* arg2, const char* arg3, const char* arg4);

/// Called while WLIBCProcWaitWatched waits: periods is the number of whole periods gone by since the
/// wait began (1, 2, ...; a number is skipped only when the caller was held up for longer).
typedef void (*WLIB_PROC_WATCH_FN)(int periods, void* context);

/// waitpid(pid, status, 0) without a time limit that calls watch(periods, context) once each period_ms
/// while the child runs; an interrupted wait goes on. pid, or -1 with errno as waitpid left it.
/// A null watch or a period below 1 gives a plain wait.
pid_t WLIBCProcWaitWatched(pid_t pid, int* status, int period_ms, WLIB_PROC_WATCH_FN watch, void* context);

/// Plain fork (no flush): 0 in the child, whose stdio is /dev/null; the child's id in the parent;
/// -1 (0x9700) on failure.
pid_t WLIBCProcForkCloseIO(void);

/// Connects stdin, stdout and stderr to /dev/null (read-write). 0, or -1 when it cannot be opened.
int WLIBCProcStdioToNull(void);

/// Starts path with the arguments that follow (ended by a null) connected through a pipe.
/// mode: exactly one of r (read the child's stdout) and w (write the child's stdin), plus
/// e (keep the caller's end close-on-exec), B (r: stdout and stderr to the pipe),
/// E (r: only stderr to the pipe, stdout to /dev/null). Streams not on the pipe go to /dev/null.
/// A stream to close with WLIBCProcPclose, or null (0x0D00 bad argument, 0x8100 pipe, 0x0200 memory,
/// 0x9700 fork, 0x0900 stream).
FILE* WLIBCProcPopen(const char* path, const char* mode, ...);

/// Closes a stream of WLIBCProcPopen and waits for its child: the raw wait status (exit code in bits
/// 8..15), 0 when the child was already reaped elsewhere, -1 (0x0D00 null, 0xE300 not ours or the
/// wait failed; a foreign stream is not closed).
int WLIBCProcPclose(FILE* stream);

/// fgets that retries an interrupted read, three attempts at most; errno is left as it was.
/// Null (0x0D00) for a null buffer or stream or a size below 1.
char* WLIBCProcFgets(char* buf, int size, FILE* stream);

/// One write(2), retried when interrupted, three attempts at most; errno is left as it was.
/// A partial write is returned as it is. -1 (0x0D00) for a null buffer, count 0 or a negative fd.
ssize_t WLIBCProcWrite(int fd, const void* buf, size_t count);
