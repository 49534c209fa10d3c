/*
 * Checks a tar as its bytes arrive and passes on what the rules allow. Take runs a state machine:
 * a full header block goes to Header, which applies the name, kind and order rules and opens a
 * member; data is hashed and either written or kept in memory; EndOfData compares the digest;
 * padding leads to the next header. The manifest, signature and checksum record set up the tables
 * that later members are checked against. MostStillExpected derives a bound from those tables, and
 * Finish, called after the last byte, finds what is absent.
 */
#include "receive_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "patch_manifest.h"
#include "wlib/checksum.h"

namespace {

constexpr uint64_t kTarRecord = 20 * kTarBlock;  // tar writes its output in records of this size
constexpr uint64_t kEndBlocks = 2 * kTarBlock;
// Without a manifest nothing lists the members: as many as a patch directory may hold.
constexpr size_t kMaxUnlistedMembers = 100000;
// The checksum record is read into memory; its lines are at most 511 characters each.
constexpr uint64_t kRecordMaxSize = 4 << 20;

// The steps of the members that must come first.
enum HeadStep { kWantManifest, kWantSignature, kWantRecord, kBody };

// A multiple stays as it is: with unit 10240, 10240 gives 10240 and 10241 gives 20480.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Why a member of this type is not taken.
const char* KindRefusal(char type) {
  // Header asks only for types other than '0' and '5', so the default covers whatever else a
  // header may carry.
  switch (type) {
    case '1': return "a hard link (a shipped patch holds regular files and directories only)";
    case '2': return "a symbolic link (a shipped patch holds regular files and directories only)";
    case '3': return "a character device (a shipped patch holds regular files and directories only)";
    case '4': return "a block device (a shipped patch holds regular files and directories only)";
    case '6': return "a FIFO (a shipped patch holds regular files and directories only)";
    case 'x':
    case 'g': return "a pax extended header (a shipped patch has plain ustar headers)";
    case 'L':
    case 'K': return "a GNU long-name header (a shipped patch has plain ustar headers)";
    default: return "not a regular file or a directory (a shipped patch holds no other kind)";
  }
}

// nullptr lets the member pass. With several of the bits set, the first one tested here names the
// reason.
const char* ModeRefusal(mode_t mode, bool directory) {
  if (mode & S_ISUID)
    return directory ? "a set-uid directory (a shipped patch holds none)"
                     : "a set-uid file (a shipped patch holds none)";
  if (mode & S_ISGID)
    return directory ? "a set-gid directory (a shipped patch holds none)"
                     : "a set-gid file (a shipped patch holds none)";
  if (mode & S_ISVTX)
    return directory ? "a sticky directory (a shipped patch holds none)" : "a sticky file (a shipped patch holds none)";
  return nullptr;
}

bool IsHeadName(const std::string& name) {
  return name == UPDT_MANIFEST_NAME || name == UPDT_SIGNATURE_NAME || name == WLIB_CHECKSUM_RECORD;
}

// What a member takes up in the tar: 700 bytes of data need a 512-byte header and 324 bytes of
// padding, 1536 in all. Listed adds this amount and FileHeader takes it off, so both must use the
// same sum.
uint64_t MemberBytes(uint64_t size) { return kTarBlock + size + TarPadding(size); }

}  // namespace

std::string ReceiveFoldedName(const std::string& name) {
  std::string folded = name;
  // tolower is undefined for a negative char, hence the cast for bytes above 0x7f.
  for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return folded;
}

ReceiveStream::ReceiveStream(const RECEIVE_RULES& rules, ReceiveWriter* writer)
    : rules_(rules), writer_(writer), md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

// The patch itself is at fault: refused() turns true, which tells this from a failed write or a
// cut. It returns false so that a caller can return it directly.
bool ReceiveStream::Refuse(const std::string& what, const std::string& why, std::string* error) {
  refused_ = true;
  *error = UPDTPrintableName(what) + ": " + why;
  return false;
}

// Callers often pass *error as why, to keep the writer's own message; assigning a string to itself
// leaves it unchanged.
bool ReceiveStream::Fail(const std::string& why, std::string* error) {
  refused_ = false;
  *error = why;
  return false;
}

// Every field that describes the tar must be set back here, or a second pass would meet names in
// seen_ and refuse them as duplicates. rules_ and writer_ stay, and md_ is started afresh by each
// FileHeader.
void ReceiveStream::Reset() {
  state_ = State::kHeader;
  refused_ = false;
  position_ = end_ = left_ = padding_ = expected_ = 0;
  block_.clear();
  name_.clear();
  content_.clear();
  small_ = top_seen_ = has_manifest_ = has_signature_ = has_record_ = false;
  members_ = files_ = unsized_ = directories_ = 0;
  head_ = kWantManifest;
  manifest_text_.clear();
  manifest_ = UPDT_MANIFEST();
  covered_.clear();
  record_sizes_.clear();
  seen_.clear();
}

bool ReceiveStream::Restart(std::string* error) {
  // Reset also clears refused_, so a Drop that fails counts as a failure to write.
  Reset();
  return writer_->Drop(error);
}

bool ReceiveStream::Take(const char* data, size_t size, std::string* error) {
  // Tested once per call: a chunk already begun is worked through.
  if (rules_.stop && *rules_.stop) return Fail("cut by a signal", error);
  while (size > 0) {
    size_t n = 0;
    switch (state_) {
      case State::kHeader:
      case State::kEndBlock: {
        // A header may be spread over several calls; block_ collects it up to one full block.
        // While it is short, n is all of size and the loop ends.
        n = std::min(size, kTarBlock - block_.size());
        block_.append(data, n);
        position_ += n;
        if (block_.size() < kTarBlock) break;
        bool ok = true;
        if (state_ == State::kHeader) {
          // position_ already counts this block, and Header reads block_, so the block is cleared
          // only afterwards.
          ok = Header(error);
        } else if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
          state_ = State::kTrailer;
          end_ = position_;
        } else {
          ok = Refuse("the tar", "data after a lone end block", error);
        }
        block_.clear();
        if (!ok) return false;
        break;
      }
      case State::kData: {
        // left_ is above 0 in this state, because FileHeader finishes an empty member itself. The
        // loop therefore moves on each time.
        n = static_cast<size_t>(std::min<uint64_t>(size, left_));
        EVP_DigestUpdate(md_.get(), data, n);
        if (small_) {
          content_.append(data, n);
        } else if (!writer_->Write(data, n, error)) {
          return Fail(*error, error);
        }
        left_ -= n;
        position_ += n;
        if (left_ == 0 && !EndOfData(error)) return false;
        break;
      }
      case State::kPadding:
        n = static_cast<size_t>(std::min<uint64_t>(size, padding_));
        padding_ -= n;
        position_ += n;
        if (padding_ == 0) state_ = State::kHeader;
        break;
      case State::kTrailer: return Trailer(data, size, error);
    }
    data += n;
    size -= n;
  }
  return true;
}

// After the end blocks only the zeros that fill the tar's last record may come.
bool ReceiveStream::Trailer(const char* data, size_t size, std::string* error) {
  bool zero = std::all_of(data, data + size, [](char c) { return c == '\0'; });
  // The limit is fixed by end_, not by what has come since: with the end blocks closing at 6144,
  // zeros may follow up to 10240 and no further, however they are split into calls.
  if (!zero || position_ + size > RoundUp(end_, kTarRecord)) {
    return Refuse("the tar", "data after its end (only the zeros of its last 10240-byte record may follow)", error);
  }
  position_ += size;
  return true;
}

bool ReceiveStream::Header(std::string* error) {
  TarMember m;
  std::string why;
  TarRead read = TarParseHeader(block_.data(), &m, &why);
  // The first zero block only changes the state; Take demands a second one before the tar counts
  // as ended.
  if (read == TarRead::kEnd) {
    state_ = State::kEndBlock;
    return true;
  }
  if (read == TarRead::kBad) return Refuse("the header at byte " + std::to_string(position_ - kTarBlock), why, error);
  ++members_;
  while (m.name.size() > 1 && m.name.back() == '/') m.name.pop_back();  // a directory's, as messages name it
  // With a manifest this limit is not needed: files must be listed, directories covered, and no
  // name may come twice.
  if (!has_manifest_ && members_ > kMaxUnlistedMembers) {
    return Refuse(m.name, "more members than a patch holds (" + std::to_string(kMaxUnlistedMembers) + ")", error);
  }
  if (m.type != '0' && m.type != '5') return Refuse(m.name, KindRefusal(m.type), error);
  const bool directory = m.type == '5';
  if (const char* refusal = ModeRefusal(m.mode, directory)) return Refuse(m.name, refusal, error);
  // The patch directory's own entry is taken before HeadRule, so it may stand ahead of the
  // manifest. It has no name inside the patch and gets no entry in seen_; top_seen_ catches a
  // second one.
  if (directory && TarIsTopMember(m.name)) {
    if (top_seen_) return Refuse(m.name, "in the tar twice", error);
    top_seen_ = true;
    ++directories_;  // the header MostStillExpected keeps for it has come
    return true;
  }
  std::string name = TarInsideName(m.name);
  if (name.empty() || !UPDTManifestPathValid(name)) {
    return Refuse(m.name, "a name that leads out of the patch (absolute, or with \"..\")", error);
  }
  // Parents enters directories here as well, so a directory's own header must come before anything
  // inside it; later it counts as a duplicate.
  if (seen_.contains(name)) return Refuse(name, "in the tar twice", error);
  if (!HeadRule(name, directory, error)) return false;
  return directory ? DirectoryHeader(name, error) : FileHeader(m, name, error);
}

// The manifest and its signature come first, then the checksum record: what the rest is checked
// against is known before any of it comes.
bool ReceiveStream::HeadRule(const std::string& name, bool directory, std::string* error) {
  const bool keyed = rules_.keys && !rules_.keys->empty();
  const bool file = !directory;
  if (head_ == kWantManifest) {
    if (file && name == UPDT_MANIFEST_NAME) return true;
    if (keyed)
      return Refuse(name, UPDT_MANIFEST_NAME " must be the tar's first member (the signed manifest first)", error);
    head_ = kWantRecord;
  } else if (head_ == kWantSignature) {
    if (file && name == UPDT_SIGNATURE_NAME) return true;
    if (keyed) return Refuse(name, UPDT_SIGNATURE_NAME " must come right after " UPDT_MANIFEST_NAME, error);
    head_ = kWantRecord;
  }
  if (head_ == kWantRecord) {
    if (file && name == WLIB_CHECKSUM_RECORD) return true;
    // The record may be left out only when a manifest is known and does not list it. Then this
    // name is already the first of the body.
    if (!has_manifest_ || manifest_.digests.contains(WLIB_CHECKSUM_RECORD)) {
      return Refuse(name,
                    WLIB_CHECKSUM_RECORD " must come right after the manifest and its signature (sizes before data)",
                    error);
    }
    head_ = kBody;
    // This also counts the member whose header is in hand, as it is not in seen_ yet; FileHeader
    // takes it off again.
    Listed();
  }
  if (IsHeadName(name)) return Refuse(name, "out of place (it must come before the other members)", error);
  return true;
}

// What the listed members still to come add up to, now that the manifest and the record are known.
void ReceiveStream::Listed() {
  for (const auto& [path, digest] : manifest_.digests) {
    // The head members already taken are in seen_ and must not be counted as still to come.
    if (seen_.contains(path)) continue;
    auto size = record_sizes_.find(ReceiveFoldedName(path));
    if (size == record_sizes_.end()) {
      // One file without a size makes the sum useless as a bound, so MostStillExpected gives
      // UINT64_MAX until this count is back to 0.
      ++unsized_;
    } else {
      expected_ += MemberBytes(size->second);
    }
  }
}

bool ReceiveStream::Parents(const std::string& name, std::string* error) {
  // For "a/b/c" the parents are "a" and then "a/b", outermost first, so each is made inside one
  // that exists.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string parent = name.substr(0, slash);
    auto it = seen_.find(parent);
    if (it != seen_.end() && !it->second) return Refuse(name, "lies below a file of the tar", error);
    if (it != seen_.end()) continue;
    if (!writer_->MakeDirectory(parent, error)) return Fail(*error, error);
    seen_[parent] = true;
    // A directory made here can no longer bring a header of its own, so it leaves the allowance in
    // MostStillExpected just like one that had a header.
    ++directories_;
  }
  return true;
}

bool ReceiveStream::DirectoryHeader(const std::string& name, std::string* error) {
  // The manifest decides when there is one. Without it only the record can tell that the name
  // should be a file.
  if (has_manifest_) {
    if (manifest_.digests.contains(name)) return Refuse(name, "a directory where the manifest lists a file", error);
    if (!UPDTUncoveredDirectory(manifest_, {name}).empty()) {
      return Refuse(name, "a directory the manifest does not cover", error);
    }
  } else if (record_sizes_.contains(ReceiveFoldedName(name))) {
    return Refuse(name, "a directory where the checksum record lists a file", error);
  }
  if (!Parents(name, error)) return false;
  if (!writer_->MakeDirectory(name, error)) return Fail(*error, error);
  seen_[name] = true;
  ++directories_;
  return true;
}

bool ReceiveStream::FileHeader(const TarMember& m, const std::string& name, std::string* error) {
  // HeadRule has let only the manifest, the signature or the record through while head_ is short
  // of kBody. These are held in memory, hence a cap on their size before any data is taken.
  small_ = head_ != kBody;
  if (small_) {
    uint64_t cap = name == UPDT_SIGNATURE_NAME  ? UPDT_SIGNATURE_SIZE
                   : name == UPDT_MANIFEST_NAME ? UPDT_MANIFEST_MAX_SIZE
                                                : kRecordMaxSize;
    if (m.size > cap) return Refuse(name, "larger than it may be (" + std::to_string(cap) + " bytes)", error);
  }
  const bool listed = has_manifest_ && name != UPDT_SIGNATURE_NAME && name != UPDT_MANIFEST_NAME;
  if (listed && !manifest_.digests.contains(name)) return Refuse(name, "not listed in the manifest", error);
  auto recorded = record_sizes_.find(ReceiveFoldedName(name));
  // Compared before the file is opened, so a wrong size costs no write. It also makes the amount
  // taken off expected_ below equal to the one Listed added.
  if (recorded != record_sizes_.end() && recorded->second != m.size) {
    return Refuse(name,
                  "its size in the tar, " + std::to_string(m.size) + " bytes, differs from the checksum record's " +
                      std::to_string(recorded->second),
                  error);
  }
  // Head members were never added by Listed, so only body members are taken off.
  if (head_ == kBody && listed) {
    if (recorded == record_sizes_.end()) {
      --unsized_;
    } else {
      expected_ -= MemberBytes(m.size);
    }
  }
  if (!Parents(name, error)) return false;
  // false marks a file: Parents then refuses names below it, and Finish accepts it for a listed
  // path.
  seen_[name] = false;
  name_ = name;
  left_ = m.size;
  padding_ = TarPadding(m.size);
  content_.clear();
  EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  // Only the execute bits count: 0700 becomes 0755 and 0640 becomes 0644.
  const mode_t mode = (m.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0755 : 0644;
  if (!small_ && !writer_->OpenFile(name, mode, error)) return Fail(*error, error);
  state_ = State::kData;
  // An empty member gets no data step in Take, so it is closed here.
  return left_ > 0 || EndOfData(error);
}

bool ReceiveStream::EndOfData(std::string* error) {
  // Set before the checks, while padding_ still holds this member's full padding; with none, the
  // next byte begins a header.
  state_ = padding_ > 0 ? State::kPadding : State::kHeader;
  ++files_;
  UPDTDigest digest;
  EVP_DigestFinal_ex(md_.get(), digest.data(), nullptr);
  if (has_manifest_) {
    auto listed = manifest_.digests.find(name_);
    // The data of a body member has gone to the writer by now. On a mismatch CloseFile is not
    // called, so the writer never gets told that the file is whole.
    if (listed != manifest_.digests.end() && listed->second != digest) {
      return Refuse(name_, "its digest does not match the manifest", error);
    }
  }
  if (small_) return SmallMember(error);
  if (!writer_->CloseFile(error)) return Fail(*error, error);
  return true;
}

bool ReceiveStream::SmallMember(std::string* error) {
  const bool keyed = rules_.keys && !rules_.keys->empty();
  auto write = [this, error](const char* name, const std::string& content) {
    if (writer_->OpenFile(name, 0644, error) && writer_->Write(content.data(), content.size(), error) &&
        writer_->CloseFile(error)) {
      return true;
    }
    return Fail(*error, error);
  };
  if (name_ == UPDT_MANIFEST_NAME) {
    manifest_text_ = content_;
    head_ = kWantSignature;
    // Unsigned, its digests still bind the files; signed, nothing is written before the signature holds.
    return keyed || (TakeManifest(error) && write(UPDT_MANIFEST_NAME, manifest_text_));
  }
  if (name_ == UPDT_SIGNATURE_NAME) {
    head_ = kWantRecord;
    has_signature_ = true;
    if (keyed) {
      // One matching key is enough. The signature covers the manifest's exact bytes, which is why
      // the text is kept beside the parsed form.
      bool verified = std::any_of(rules_.keys->begin(), rules_.keys->end(), [this](const UPDTKey& key) {
        return UPDTSignatureVerify(key.get(), manifest_text_, content_);
      });
      if (!verified) return Refuse(UPDT_SIGNATURE_NAME, "the signature does not verify with any trusted key", error);
      // Parsing follows the verification, so with keys only a manifest that verified can fill the
      // tables. It is then written ahead of its signature.
      if (!TakeManifest(error) || !write(UPDT_MANIFEST_NAME, manifest_text_)) return false;
    }
    return write(UPDT_SIGNATURE_NAME, content_);
  }
  return TakeRecord(error) && write(WLIB_CHECKSUM_RECORD, content_);
}

bool ReceiveStream::TakeManifest(std::string* error) {
  std::string why;
  if (!UPDTManifestParse(manifest_text_, &manifest_, &why)) return Refuse(UPDT_MANIFEST_NAME, why, error);
  has_manifest_ = true;
  for (const auto& [path, digest] : manifest_.digests) {
    // A file "a/b/c" covers "a" and "a/b". The set keeps each directory once, so its size is the
    // number of directory headers that may come.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      covered_.insert(path.substr(0, slash));
    }
  }
  return true;
}

// The record's SIZE of each file it lists, so that a member's size is checked before its data.
bool ReceiveStream::TakeRecord(std::string* error) {
  has_record_ = true;
  head_ = kBody;
  size_t start = 0;
  while (start < content_.size()) {
    size_t end = content_.find('\n', start);
    // The last line may lack its newline; start then passes the end and the loop stops.
    if (end == std::string::npos) end = content_.size();
    std::string line = content_.substr(start, end - start);
    start = end + 1;
    WLIB_CKSUM_LINE parsed;
    if (line.empty() || line[0] == '#' || WLIBCChecksumLineParse(line.c_str(), &parsed) != 0) continue;
    int64_t size = WLIBCChecksumNumber(parsed.size);
    if (size < 0) return Refuse(WLIB_CHECKSUM_RECORD, std::string(parsed.path) + ": a negative size", error);
    // emplace keeps the first size when two lines fold to the same name.
    record_sizes_.emplace(ReceiveFoldedName(parsed.path), static_cast<uint64_t>(size));
  }
  // Needs head_ at kBody and the sizes complete. The record itself is in seen_ and is left out of
  // the sum.
  Listed();
  return true;
}

uint64_t ReceiveStream::MostStillExpected() const {
  // Past the end blocks only the filling zeros remain, so this needs no manifest.
  if (state_ == State::kTrailer) return RoundUp(end_, kTarRecord) - position_;
  if (head_ != kBody || !has_manifest_ || unsized_ > 0) return UINT64_MAX;
  // The members in hand and still listed, a header for every directory the manifest may still bring
  // (and the patch directory's own), the end blocks; then the rest of the tar's last record. What is
  // already taken of the block in hand (and the first end block) is counted in position_.
  uint64_t directories = covered_.size() + 1 - std::min<uint64_t>(covered_.size() + 1, directories_);
  uint64_t in_hand = block_.size() + (state_ == State::kEndBlock ? kTarBlock : 0);
  uint64_t rest = expected_ + left_ + padding_ + kTarBlock * directories + kEndBlocks - in_hand;
  // Say 3072 bytes are taken and one 700-byte file is listed, in no subdirectory, with the top
  // directory not seen: 1536 for the file, 512 for the directory and 1024 for the end blocks make
  // 3072. The tar then ends at 6144, its record at 10240, and 7168 bytes may still come.
  return RoundUp(position_ + rest, kTarRecord) - position_;
}

// To be called once the source has no more bytes. The state is tested first, so that a transfer
// cut short is reported as such and not as a missing member.
bool ReceiveStream::Finish(std::string* error) {
  const bool keyed = rules_.keys && !rules_.keys->empty();
  if (state_ == State::kData || state_ == State::kPadding) return Refuse(name_, "cut short", error);
  if (state_ != State::kTrailer) return Refuse("the tar", "ends before its end blocks: cut short", error);
  if (keyed && !has_signature_) return Refuse(UPDT_SIGNATURE_NAME, "missing (the patch is not signed)", error);
  // The record may be absent only from a patch received with keys whose manifest does not list it.
  if (!has_record_ && (!has_manifest_ || manifest_.digests.contains(WLIB_CHECKSUM_RECORD) || !keyed)) {
    return Refuse(WLIB_CHECKSUM_RECORD, "missing", error);
  }
  for (const auto& [path, digest] : manifest_.digests) {
    auto it = seen_.find(path);
    // A directory under a listed name does not count as the file. Without a manifest the list is
    // empty and nothing is demanded here.
    if (it == seen_.end() || it->second) return Refuse(path, "listed in the manifest but not in the tar", error);
  }
  return true;
}
