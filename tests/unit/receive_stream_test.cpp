// The receive's reader fed from memory: the outcome does not depend on how the bytes are cut into
// pieces, its bound on what may still come holds at every byte, a restart leaves nothing of the first
// attempt, and only the zeros of the tar's last record may follow its end blocks.
#include "receive_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "patch_manifest.h"
#include "tar_format.h"
#include "wlib/checksum.h"

namespace {

constexpr size_t kRecord = 20 * kTarBlock;

// What the reader wrote, kept in memory. A call out of order (a file inside a directory not yet made,
// a write with no file open, a name made twice) is kept in fault.
class MemoryWriter : public ReceiveWriter {
 public:
  struct Entry {
    bool directory = false;
    mode_t mode = 0;
    std::string data;
    bool closed = false;
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, Entry> entries;
  std::string fault;

  bool MakeDirectory(const std::string& name, std::string* /*error*/) override {
    Add(name, {true, 0755, "", true});
    return true;
  }
  bool OpenFile(const std::string& name, mode_t mode, std::string* /*error*/) override {
    if (!open_.empty()) fault += name + ": opened while " + open_ + " is open; ";
    Add(name, {false, mode, "", false});
    open_ = name;
    return true;
  }
  bool Write(const char* data, size_t size, std::string* /*error*/) override {
    if (open_.empty()) fault += "a write with no file open; ";
    if (!open_.empty()) entries[open_].data.append(data, size);
    return true;
  }
  bool CloseFile(std::string* /*error*/) override {
    if (open_.empty()) fault += "a close with no file open; ";
    if (!open_.empty()) entries[open_].closed = true;
    open_.clear();
    return true;
  }
  bool Drop(std::string* /*error*/) override {
    entries.clear();
    open_.clear();
    return true;
  }

 private:
  void Add(const std::string& name, const Entry& entry) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos && !entries[name.substr(0, slash)].directory) {
      fault += name + ": made before its directory; ";
    }
    if (entries.contains(name)) fault += name + ": made twice; ";
    entries[name] = entry;
  }
  std::string open_;
};

// A tar as the tests need it: ustar members in the order added, then end blocks and record padding.
class TarBytes {
 public:
  TarBytes& Dir(const std::string& name) { return Member(name, true, 0755, ""); }
  TarBytes& File(const std::string& name, const std::string& data, mode_t mode = 0644) {
    return Member(name, false, mode, data);
  }
  // zero_blocks end blocks, then zeros up to the record boundary when pad.
  std::string End(int zero_blocks = 2, bool pad = true) const {
    std::string out = bytes_ + std::string(kTarBlock * zero_blocks, '\0');
    if (pad) out.resize((out.size() + kRecord - 1) / kRecord * kRecord, '\0');
    return out;
  }
  // Where each member's data starts (its header is whole there).
  std::map<std::string, size_t> data_at;

 private:
  TarBytes& Member(const std::string& name, bool directory, mode_t mode, const std::string& data) {
    char block[kTarBlock];
    EXPECT_TRUE(TarHeader(name, directory, mode, data.size(), 0, block)) << name;
    bytes_.append(block, kTarBlock);
    data_at[name] = bytes_.size();
    bytes_ += data;
    bytes_.append(TarPadding(data.size()), '\0');
    return *this;
  }
  std::string bytes_;
};

UPDTDigest Sha256(const std::string& data) {
  UPDTDigest d;
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  return d;
}

UPDTKey NewKey() { return UPDTKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

std::string Sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(UPDT_SIGNATURE_SIZE, '\0');
  size_t size = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return signature;
}

struct PatchFile {
  std::string name, data;
  mode_t mode = 0644;
};

// How the sample patch is packed, set as Shape().Key(key).Top()...
struct Shape {
  bool top = false;         // the "./" member and "./" before every name, as tar -C DIR . writes them
  EVP_PKEY* key = nullptr;  // signed with it
  std::string spoil;        // a file whose data is changed after the manifest was made
  size_t pad = 0;           // bytes added to the package (a multiple of 512)
  std::string extra;        // one more file, at the top

  Shape& Top() { return top = true, *this; }
  Shape& Key(EVP_PKEY* k) { return key = k, *this; }
  Shape& Spoil(const std::string& name) { return spoil = name, *this; }
  Shape& Pad(size_t bytes) { return pad = bytes, *this; }
  Shape& Extra(const std::string& name) { return extra = name, *this; }
};

// A patch's files. The package is not in the checksum record: its size is known only at its header.
std::vector<PatchFile> PatchFiles(const Shape& shape) {
  std::string kernel;
  for (int i = 0; kernel.size() < 3000; ++i) kernel += "kernel image " + std::to_string(i) + "\n";
  std::vector<PatchFile> files = {{"VERSION", "unique=\"model\"\nmajorversion=\"6\"\n"},
                                  {"packages/a.spk", std::string(1536 + shape.pad, 'p')},
                                  {"updater", "#!/bin/sh\nexit 0\n", 0755},
                                  {"zImage", kernel}};
  if (!shape.extra.empty()) files.push_back({shape.extra, "extra " + shape.extra});
  return files;
}

struct Packed {
  std::string bytes;
  std::map<std::string, size_t> data_at;  // by name inside the patch
  size_t ends = 0;                        // where its second end block ends
};

// The patch packed as pack lays it out: the manifest, its signature and the record first.
Packed PackedPatch(const Shape& shape) {
  std::vector<PatchFile> files = PatchFiles(shape);
  std::string record;
  for (const auto& f : files) {
    if (!f.name.starts_with("packages/")) record += "1 " + std::to_string(f.data.size()) + " " + f.name + " 0 0\n";
  }
  UPDT_MANIFEST manifest;
  manifest.digests[WLIB_CHECKSUM_RECORD] = Sha256(record);
  for (const auto& f : files) manifest.digests[f.name] = Sha256(f.data);
  const std::string text = UPDTManifestText(manifest);
  const std::string at = shape.top ? "./" : "";
  TarBytes tar;
  if (shape.top) tar.Dir(".");
  tar.File(at + UPDT_MANIFEST_NAME, text);
  if (shape.key) tar.File(at + UPDT_SIGNATURE_NAME, Sign(shape.key, text));
  tar.File(at + WLIB_CHECKSUM_RECORD, record).Dir(at + "packages");
  for (auto& f : files) tar.File(at + f.name, f.name == shape.spoil ? f.data + "!" : f.data, f.mode);
  Packed packed{tar.End(), {}, tar.End(2, false).size()};
  for (const auto& [name, offset] : tar.data_at) {
    if (name.starts_with(at)) packed.data_at[name.substr(at.size())] = offset;
  }
  return packed;
}

// What a run of the reader came to.
struct Outcome {
  struct Step {
    size_t at;      // bytes taken
    uint64_t most;  // MostStillExpected() there
    bool ended;     // Ended() there
  };
  bool took = true, finished = false, refused = false;
  std::string error;
  std::map<std::string, MemoryWriter::Entry> entries;
  std::string fault;  // the writer's
  std::vector<Step> steps;
};

// Feeds bytes in pieces of the sizes cuts gives (the last repeated), then finishes; restart_at: after
// that many bytes of first, the reader restarts and bytes come from their start.
Outcome Feed(const std::string& bytes, const std::vector<size_t>& cuts, const std::vector<UPDTKey>& keys,
             const std::string& first = "", size_t restart_at = 0) {
  RECEIVE_RULES rules;
  rules.keys = &keys;
  MemoryWriter writer;
  ReceiveStream stream(rules, &writer);
  Outcome out;
  if (!first.empty()) {
    EXPECT_TRUE(stream.Take(first.data(), restart_at, &out.error)) << out.error;
    EXPECT_TRUE(stream.Restart(&out.error)) << out.error;
  }
  for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
    size_t n = std::min(bytes.size() - at, cuts[std::min(i, cuts.size() - 1)]);
    if (!stream.Take(bytes.data() + at, n, &out.error)) {
      out.took = false;
      break;
    }
    at += n;
    out.steps.push_back({at, stream.MostStillExpected(), stream.Ended()});
  }
  out.finished = out.took && stream.Finish(&out.error);
  out.refused = stream.refused();
  out.entries = writer.entries;
  out.fault = writer.fault;
  return out;
}

// Where the run broke the reader's word: fewer bytes said to be still to come than came, or the end
// said before (or not said after) the second end block.
std::string BrokenWord(const Outcome& out, size_t size, size_t ends) {
  for (const auto& s : out.steps) {
    if (s.most < size - s.at) return "at byte " + std::to_string(s.at) + " at most " + std::to_string(s.most) + " more";
    if (s.ended != (s.at >= ends)) return "at byte " + std::to_string(s.at) + " Ended() " + std::to_string(s.ended);
  }
  return "";
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  return a.took == b.took && a.finished == b.finished && a.error == b.error && a.entries == b.entries &&
         a.fault == b.fault;
}

class ReceiveStreamTest : public ::testing::Test {
 protected:
  ReceiveStreamTest() { trusted_.emplace_back(EVP_PKEY_dup(key_.get())); }
  UPDTKey key_ = NewKey(), stranger_ = NewKey();
  std::vector<UPDTKey> trusted_;
  const std::vector<UPDTKey> none_;
};

TEST_F(ReceiveStreamTest, PiecesOfAnySizeComeToTheSameOutcome) {
  struct Case {
    const char* name;
    Shape shape;
    bool keyed;
    const char* says;  // "" when it is taken
  } cases[] = {
      {"signed", Shape().Key(key_.get()), true, ""},
      {"signed, under ./", Shape().Top().Key(key_.get()), true, ""},
      {"unsigned, no keys", Shape(), false, ""},
      {"changed after signing", Shape().Key(key_.get()).Spoil("packages/a.spk"), true,
       "packages/a.spk: its digest does not match the manifest"},
      {"another key", Shape().Key(stranger_.get()), true,
       "SHA256SUMS.sig: the signature does not verify with any trusted key"},
  };
  // A fixed seed: the same pieces on every run, so a failure can be replayed.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::vector<size_t> sizes(64);
  for (size_t& size : sizes) size = 1 + random() % 3000;
  for (const auto& c : cases) {
    const Packed tar = PackedPatch(c.shape);
    const auto& keys = c.keyed ? trusted_ : none_;
    const Outcome whole = Feed(tar.bytes, {tar.bytes.size()}, keys);
    EXPECT_EQ(whole.fault, "") << c.name;
    if (*c.says) {
      EXPECT_TRUE(whole.refused && !whole.finished) << c.name;
      EXPECT_NE(whole.error.find(c.says), std::string::npos) << c.name << ": " << whole.error;
    } else {
      ASSERT_TRUE(whole.finished) << c.name << ": " << whole.error;
      auto entries = whole.entries;
      for (const auto& f : PatchFiles(c.shape)) {
        EXPECT_TRUE(entries[f.name] == (MemoryWriter::Entry{false, f.mode, f.data, true})) << c.name << ": " << f.name;
      }
      EXPECT_TRUE(entries["packages"].directory) << c.name;
    }
    for (const auto& cuts : std::vector<std::vector<size_t>>{{1}, {511}, {512}, {513}, sizes}) {
      Outcome pieces = Feed(tar.bytes, cuts, keys);
      EXPECT_TRUE(SameOutcome(whole, pieces)) << c.name << ", pieces of " << cuts[0] << ": " << pieces.error;
      EXPECT_EQ(BrokenWord(pieces, tar.bytes.size(), tar.ends), "") << c.name << ", pieces of " << cuts[0];
    }
    for (size_t cut = 1; cut < tar.bytes.size(); ++cut) {
      Outcome two = Feed(tar.bytes, {cut, tar.bytes.size()}, keys);
      if (!SameOutcome(whole, two)) {
        ADD_FAILURE() << c.name << ", cut at byte " << cut << ": " << two.error;
        break;
      }
    }
  }
}

// Until the record and every unrecorded member's header are in, the reader cannot say how much is to
// come; from then on it says exactly what the tar, padded to its record, still holds.
TEST_F(ReceiveStreamTest, MostStillExpectedIsUnknownThenExact) {
  for (bool top : {false, true}) {
    // The package sized so that the end blocks end on a record boundary: any block too many shows as
    // a whole record.
    Shape shape = Shape().Key(key_.get());
    if (top) shape.Top();
    const size_t unpadded = PackedPatch(shape).ends;
    shape.pad = (kRecord - unpadded % kRecord) % kRecord;
    const Packed tar = PackedPatch(shape);
    ASSERT_EQ(tar.ends % kRecord, 0U);
    const size_t known = tar.data_at.at("packages/a.spk");
    const Outcome out = Feed(tar.bytes, {1}, trusted_);
    ASSERT_TRUE(out.finished) << out.error;
    for (const auto& s : out.steps) {
      const uint64_t left = tar.bytes.size() - s.at;
      // Before: unknown. After: exact; without a "./" member one may still come, and its header
      // block is kept in the bound.
      const bool right = s.at < known ? s.most == UINT64_MAX : s.most == left || (!top && s.most == left + kRecord);
      if (!right) {
        ADD_FAILURE() << (top ? "under ./" : "at the top") << ", at byte " << s.at << " (the package's data at "
                      << known << "): " << s.most << " said still to come, " << left << " came";
        break;
      }
    }
  }
}

// A restart (the file changed on the server) in the middle of anything: what comes after it is read as
// a tar of its own, and nothing of the first attempt is left.
TEST_F(ReceiveStreamTest, RestartLeavesNothingOfTheFirstAttempt) {
  const Packed first = PackedPatch(Shape().Key(key_.get()).Extra("rd.gz"));
  const Packed second = PackedPatch(Shape().Key(key_.get()).Pad(512));
  const Outcome alone = Feed(second.bytes, {second.bytes.size()}, trusted_);
  ASSERT_TRUE(alone.finished) << alone.error;
  const size_t cuts[] = {100,
                         first.data_at.at(UPDT_MANIFEST_NAME) + 10,
                         first.data_at.at(WLIB_CHECKSUM_RECORD) + 1,
                         first.data_at.at("rd.gz") + 3,
                         first.data_at.at("zImage") + 1000,
                         first.ends - kTarBlock + 7,
                         first.bytes.size()};
  for (size_t cut : cuts) {
    for (const auto& pieces : std::vector<size_t>{1, second.bytes.size()}) {
      Outcome out = Feed(second.bytes, {pieces}, trusted_, first.bytes, cut);
      EXPECT_TRUE(SameOutcome(alone, out)) << "restart at byte " << cut << ": " << out.error << out.fault;
      EXPECT_EQ(BrokenWord(out, second.bytes.size(), second.ends), "") << "restart at byte " << cut;
    }
  }
}

// After the second end block only the zeros that fill the tar's last record are taken.
TEST_F(ReceiveStreamTest, OnlyTheLastRecordsZerosFollowTheEnd) {
  const Packed tar = PackedPatch(Shape().Key(key_.get()));
  const std::string members = tar.bytes.substr(0, tar.ends - 2 * kTarBlock);
  Shape aligned_shape = Shape().Key(key_.get());
  aligned_shape.pad = (kRecord - tar.ends % kRecord) % kRecord;
  const Packed aligned = PackedPatch(aligned_shape);
  std::string marked = tar.bytes;
  marked.back() = 'x';
  const std::string block(kTarBlock, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    size_t ends;
    const char* says;  // "" when it is taken
  } cases[] = {
      {"padded to its record", tar.bytes, tar.ends, ""},
      {"not padded", tar.bytes.substr(0, tar.ends), tar.ends, ""},
      {"half padded", tar.bytes.substr(0, tar.ends + 700), tar.ends, ""},
      {"on a record boundary, unpadded", aligned.bytes, aligned.ends, ""},
      {"a zero byte past the record", tar.bytes + '\0', tar.ends, "the tar: data after its end"},
      {"a zero byte past an exact record", aligned.bytes + '\0', aligned.ends, "the tar: data after its end"},
      {"a byte other than zero in the padding", marked, tar.ends, "the tar: data after its end"},
      {"one end block, then the end of the file", members + block, SIZE_MAX, "the tar: ends before its end blocks"},
      {"one end block, then data", members + block + std::string(kTarBlock, 'x'), SIZE_MAX,
       "the tar: data after a lone end block"},
      {"no end block", members, SIZE_MAX, "the tar: ends before its end blocks"},
  };
  for (const auto& c : cases) {
    for (size_t pieces : {static_cast<size_t>(1), c.bytes.size()}) {
      Outcome out = Feed(c.bytes, {pieces}, trusted_);
      EXPECT_EQ(out.finished, !*c.says) << c.name << ": " << out.error;
      if (*c.says) {
        EXPECT_NE(out.error.find(c.says), std::string::npos) << c.name << ": " << out.error;
      }
      EXPECT_TRUE(out.refused || !*c.says) << c.name;
      for (const auto& s : out.steps) {
        EXPECT_EQ(s.ended, s.at >= c.ends) << c.name << ", at byte " << s.at;
      }
    }
  }
}

}  // namespace
