// The reader of a shipped patch as its bytes come: tar headers, the manifest and its signature, the
// checksum record's sizes, each member's digest and the member rules. What it takes it hands to a
// writer, so that nothing is written that the rules have not passed first.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "patch_manifest.h"
#include "receive_source.h"
#include "tar_format.h"

/// Where the reader puts the patch. Names are relative to the patch directory, their directories made
/// before them. Any false is a failure to write (I/O, no room), never a refusal.
class ReceiveWriter {
 public:
  virtual ~ReceiveWriter() = default;
  virtual bool MakeDirectory(const std::string& name, std::string* error) = 0;
  /// A new file; mode is 0644 or 0755.
  virtual bool OpenFile(const std::string& name, mode_t mode, std::string* error) = 0;
  virtual bool Write(const char* data, size_t size, std::string* error) = 0;
  /// The open file is whole: flushed and closed.
  virtual bool CloseFile(std::string* error) = 0;
  /// Everything written so far is dropped.
  virtual bool Drop(std::string* error) = 0;
};

struct RECEIVE_RULES {
  const std::vector<UPDTKey>* keys = nullptr;   // none or empty: authenticity not checked
  const volatile sig_atomic_t* stop = nullptr;  // set (by a signal): the receive is cut
};

class ReceiveStream : public ReceiveSink {
 public:
  ReceiveStream(const RECEIVE_RULES& rules, ReceiveWriter* writer);
  ReceiveStream(const ReceiveStream&) = delete;
  ReceiveStream& operator=(const ReceiveStream&) = delete;

  bool Take(const char* data, size_t size, std::string* error) override;
  bool Restart(std::string* error) override;
  uint64_t MostStillExpected() const override;
  bool Ended() const override { return state_ == State::kTrailer; }

  /// After the last byte: the tar ended and held every file the manifest lists. false with *error
  /// (a refusal) otherwise.
  bool Finish(std::string* error);

  /// The last false was a refusal of the patch (else a failure to write or a cut).
  bool refused() const { return refused_; }
  uint64_t taken() const { return position_; }
  size_t files() const { return files_; }
  bool has_record() const { return has_record_; }

 private:
  enum class State { kHeader, kData, kPadding, kEndBlock, kTrailer };

  bool Refuse(const std::string& what, const std::string& why, std::string* error);
  bool Fail(const std::string& why, std::string* error);
  bool Header(std::string* error);
  bool HeadRule(const std::string& name, bool directory, std::string* error);
  void Listed();
  bool FileHeader(const TarMember& m, const std::string& name, std::string* error);
  bool DirectoryHeader(const std::string& name, std::string* error);
  bool Parents(const std::string& name, std::string* error);
  bool EndOfData(std::string* error);
  bool SmallMember(std::string* error);
  bool TakeManifest(std::string* error);
  bool TakeRecord(std::string* error);
  bool Trailer(const char* data, size_t size, std::string* error);
  void Reset();

  RECEIVE_RULES rules_;
  ReceiveWriter* writer_;
  State state_ = State::kHeader;
  bool refused_ = false;
  uint64_t position_ = 0;
  uint64_t end_ = 0;   // the tar's end blocks end here (kTrailer)
  std::string block_;  // the header block as it fills

  // The member in hand.
  std::string name_;
  uint64_t left_ = 0;     // its data still to come
  uint64_t padding_ = 0;  // then its padding
  bool small_ = false;    // the manifest, signature or record: kept in memory
  std::string content_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;  // its digest as it comes

  // What is known.
  size_t members_ = 0, files_ = 0;
  bool top_seen_ = false;
  bool has_manifest_ = false, has_signature_ = false, has_record_ = false;
  int head_ = 0;            // how far the members that must come first have come (HeadStep)
  uint64_t expected_ = 0;   // the data and headers still listed, as far as the record gives sizes
  size_t unsized_ = 0;      // listed files still to come that the record gives no size for
  size_t directories_ = 0;  // directory members taken
  std::string manifest_text_;
  UPDT_MANIFEST manifest_;
  std::set<std::string> covered_;                 // the directories the manifest covers
  std::map<std::string, uint64_t> record_sizes_;  // by name, case folded, as the record lists it
  std::map<std::string, bool> seen_;              // name: is a directory
};

/// The name with its case folded, as the checksum record matches names.
std::string ReceiveFoldedName(const std::string& name);
