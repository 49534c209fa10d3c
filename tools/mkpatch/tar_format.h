// The tar form of a patch (POSIX ustar): "pack" writes it, "info" reads it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

inline constexpr size_t kTarBlock = 512;
// The largest member the ustar size field holds (11 octal digits).
inline constexpr uint64_t kTarMaxSize = 077777777777ULL;

/// A ustar header for a regular file (directory: a directory, name without the trailing '/'), owned
/// by root (numeric 0 and the name "root"), with mode and mtime. false when the name does not fit
/// the header's name and prefix fields.
bool TarHeader(const std::string& name, bool directory, mode_t mode, uint64_t size, uint64_t mtime,
               char block[kTarBlock]);

/// A member as a header block describes it.
struct TarMember {
  std::string name;  // prefix and name joined
  char type = 0;     // '0' regular file ('\0' taken as '0'), '5' directory, others as they come
  mode_t mode = 0;
  uint64_t size = 0;
};

enum class TarRead { kMember, kEnd, kBad };

/// Reads a header block: kEnd for the zero block that ends the archive, kBad (with *error) for a block
/// whose checksum or numbers are not a ustar or GNU tar header's.
TarRead TarParseHeader(const char block[kTarBlock], TarMember* member, std::string* error);

/// The padding after a member's data of size bytes.
inline uint64_t TarPadding(uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

/// The "path" and "size" records of a pax extended header's data ("LEN key=value\n" each).
void TarPaxRecords(const std::string& data, std::string* path, std::string* size);

/// A member's name inside the patch: leading "./" and trailing '/' dropped; empty when it would lead
/// out of the patch (absolute, or with a "..", "." or empty part).
std::string TarInsideName(const std::string& raw);

/// The member stands for the patch directory itself: "." or "./", as tar -C DIR . writes it.
bool TarIsTopMember(const std::string& raw);
