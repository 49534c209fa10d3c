// Decompression of the root-file-system archive in a child process, with progress `C` 0..70.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "wlib/checksum.h"

/// Decompresses the archive open as source (xz with "xz -cd", zstd in the child itself) into a fresh
/// hidden file below dirfd, which becomes name only once the decompressor succeeded and the file was
/// flushed, and waits, writing progress C once a second (none when extract_kib is 0 or less).
/// shown_source and shown name the archive and the target in the log. xz's threads' memory follows
/// the process's limits; a memory failure with several threads is retried on one. Meanwhile the
/// checksum tool reads what is written: *known gets its checksum and size of the staged file, or stays
/// empty (checksum "") when it could not. 0 when the archive is staged, -1 otherwise (nothing left at
/// a temporary name).
int UPDTDecompressArchive(int source, const char* shown_source, int dirfd, const char* name, const char* shown,
                          int64_t extract_kib, WLIB_CKSUM_KNOWN* known);

/// The progress value for target_bytes written of extract_kib: 0.7 x the percentage, truncated.
int UPDTDecompressProgress(int64_t target_bytes, int64_t extract_kib);

/// The memory limit to give xz's threads, in bytes: half the smaller of the address-space limit
/// (as_limit, RLIM_INFINITY: none) and the control group's memory.max (cgroup_max, 0: none); 0 when
/// neither limits the process. Half: the program, its libraries and its threads' stacks and
/// allocation arenas take address space that xz's own estimate leaves out.
uint64_t UPDTThreadMemoryLimit(uint64_t as_limit, uint64_t cgroup_max);
