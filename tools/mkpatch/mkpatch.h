// The patch tool's commands. Each returns the process exit status: 0 done, 1 failed, 2 usage error.
#pragma once
#include <string>

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

/// "version DIR [options]": writes DIR/VERSION.
int MkpatchVersion(const char* cksum, int argc, char** argv);

/// "checksum DIR [--summary] [--seed N] [FILE...]": writes DIR/checksum.plim.
int MkpatchChecksum(const char* cksum, int argc, char** argv);

/// "verify DIR": verifies DIR against its checksum.plim and reports.
int MkpatchVerify(const char* cksum, int argc, char** argv);

/// Replaces dir/name with content through a synced temporary file and a rename.
/// false with a message in *error on failure.
bool WriteFileAtomic(const std::string& dir, const char* name, const std::string& content, std::string* error);
