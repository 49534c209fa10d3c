#include "tar_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Field offsets and sizes of the ustar header.
struct Field {
  size_t offset, size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kType{156, 1}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32}, kGname{297, 32},
    kPrefix{345, 155};

// Writes f.size - 1 zero-padded digits and a NUL: 8 in the mode field becomes "0000010". The value
// has to fit those digits, which for the size field means at most kTarMaxSize.
void PutOctal(char* block, Field f, uint64_t value) {
  snprintf(block + f.offset, f.size, "%0*llo", static_cast<int>(f.size - 1), static_cast<unsigned long long>(value));
}

// The fields are NUL-padded (the block starts zeroed); a field filled to its end has no NUL.
void PutText(char* block, Field f, const std::string& text) {
  text.copy(block + f.offset, std::min(text.size(), f.size));
}

// Counts the checksum field as eight spaces, so the sum is the same before and after that field is
// filled. A zeroed block gives 8 * 32 = 256. Bytes are added unsigned, or names with bytes above
// 127 would change the sum.
unsigned Checksum(const char* block) {
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Takes leading spaces, octal digits, then only spaces or NULs: "0000644" gives 420. A field
// without digits, or with any other byte, is refused.
bool GetOctal(const char* block, Field f, uint64_t* value) {
  size_t i = f.offset;
  size_t end = f.offset + f.size;
  while (i < end && block[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i, ++digits)
    v = v * 8 + static_cast<uint64_t>(block[i] - '0');
  for (; i < end; ++i) {
    if (block[i] != ' ' && block[i] != '\0') return false;
  }
  *value = v;
  return digits > 0;
}

std::string GetText(const char* block, Field f) {
  return std::string(block + f.offset, strnlen(block + f.offset, f.size));
}

}  // namespace

bool TarHeader(const std::string& name, bool directory, mode_t mode, uint64_t size, uint64_t mtime,
               char block[kTarBlock]) {
  memset(block, 0, kTarBlock);
  std::string full = directory ? name + "/" : name;
  std::string prefix;
  if (full.size() > kName.size) {
    // Split at a '/' so that the prefix and the rest each fit.
    size_t cut = 0;
    // Takes the first '/' that leaves at most 100 bytes after it. With 150 bytes and slashes at 30
    // and 60, the first leaves 119 and the second 89, so cut is 60. Neither part may be empty, so
    // a directory's final '/' is no split point.
    for (size_t i = 1; i <= kPrefix.size && i + 1 < full.size() && !cut; ++i) {
      if (full[i] == '/' && full.size() - i - 1 <= kName.size) cut = i;
    }
    if (!cut) return false;
    prefix = full.substr(0, cut);
    full = full.substr(cut + 1);
  }
  PutText(block, kName, full);
  PutText(block, kPrefix, prefix);
  PutOctal(block, kMode, mode & 07777);
  PutOctal(block, kUid, 0);
  PutOctal(block, kGid, 0);
  PutOctal(block, kSize, directory ? 0 : size);
  PutOctal(block, kMtime, mtime);
  block[kType.offset] = directory ? '5' : '0';
  PutText(block, kMagic, "ustar");  // and the NUL the zeroed block has
  PutText(block, kVersion, "00");
  PutText(block, kUname, "root");
  PutText(block, kGname, "root");
  char sum[8];
  // Has to come after all other fields are set. The largest possible sum, 512 * 255 = 130560, fits
  // six octal digits.
  snprintf(sum, sizeof sum, "%06o", Checksum(block));
  memcpy(block + kChecksum.offset, sum, 7);  // six digits and a NUL, then a space, as tar writes it
  block[kChecksum.offset + 7] = ' ';
  return true;
}

TarRead TarParseHeader(const char block[kTarBlock], TarMember* member, std::string* error) {
  bool zero = true;
  for (size_t i = 0; i < kTarBlock && zero; ++i) zero = block[i] == '\0';
  // Tested before the checksum, because a zero block has no digits there and would count as
  // damaged.
  if (zero) return TarRead::kEnd;
  uint64_t sum = 0;
  uint64_t mode = 0;
  if (!GetOctal(block, kChecksum, &sum) || sum != Checksum(block)) {
    *error = "a header's checksum does not match: not a tar archive, or a damaged one";
    return TarRead::kBad;
  }
  if (!GetOctal(block, kMode, &mode) || !GetOctal(block, kSize, &member->size)) {
    *error = "a header's mode or size is not an octal number";
    return TarRead::kBad;
  }
  member->mode = static_cast<mode_t>(mode & 07777);
  member->type = block[kType.offset] == '\0' ? '0' : block[kType.offset];
  // Comparing six bytes includes the NUL. GNU tar's older magic has a space there, and its header
  // uses the prefix area for other things.
  std::string prefix = memcmp(block + kMagic.offset, "ustar", 6) == 0 ? GetText(block, kPrefix) : "";
  member->name = prefix.empty() ? GetText(block, kName) : prefix + "/" + GetText(block, kName);
  return TarRead::kMember;
}

// A record's length counts itself, the space and the line end: "12 path=a/b" plus its newline is
// 12 bytes, and 8 are kept as the record. A later record replaces an earlier one of the same key;
// a record without a length ends the reading silently, keeping what was found.
void TarPaxRecords(const std::string& data, std::string* path, std::string* size) {
  size_t at = 0;
  while (at < data.size()) {
    size_t length = 0;
    size_t i = at;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i)
      length = length * 10 + static_cast<size_t>(data[i] - '0');
    if (i >= data.size() || data[i] != ' ' || length <= i - at + 1 || at + length > data.size()) return;
    std::string record = data.substr(i + 1, at + length - i - 2);  // without the length and the line end
    size_t eq = record.find('=');
    if (eq != std::string::npos && record.compare(0, eq, "path") == 0) *path = record.substr(eq + 1);
    if (eq != std::string::npos && record.compare(0, eq, "size") == 0) *size = record.substr(eq + 1);
    at += length;
  }
}

std::string TarInsideName(const std::string& raw) {
  std::string name = raw;
  while (name.compare(0, 2, "./") == 0) name = name.substr(2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name[0] == '/') return "";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == ".." || part == "." || part.empty()) return "";
    start = end + 1;
  }
  return name;
}

bool TarIsTopMember(const std::string& raw) {
  std::string name = raw;
  while (name.compare(0, 2, "./") == 0) name = name.substr(2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return !raw.empty() && raw[0] == '.' && (name.empty() || name == ".");
}
