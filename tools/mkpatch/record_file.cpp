/*
 * Writes the checksum record of a patch directory, one line per file, for the files named or else
 * for every regular file directly in it. Parse fills a Request, DefaultFiles supplies the list if
 * none was given, and MkpatchChecksum collects the lines in memory. The record is written only
 * after every line was made, so a file that fails leaves an earlier record as it was. The random
 * generator is seeded once, before the first line.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "options.h"
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
// An empty files after parsing means that DefaultFiles chooses. seeded is kept apart from seed
// because 0 is a valid seed.
struct Request {
  const char* dir = nullptr;
  bool summary = false;
  bool seeded = false;
  unsigned seed = 0;
  std::vector<std::string> files;
};

// Takes a whole decimal number: "" and "12x" are refused through end, too large a value through
// errno. The explicit limit matters where unsigned long has 64 bits: there 4294967296 parses well
// but would become 0 in an unsigned.
bool ParseSeed(const char* text, unsigned* seed) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  *seed = static_cast<unsigned>(v);
  return true;
}

constexpr int kOptSummary = kOptFirstOwn;
constexpr int kOptSeed = kOptFirstOwn + 1;

// -1 to go on, or the exit status.
int Parse(MkpatchGlobals* globals, int argc, char** argv, Request* req) {
  const std::vector<option> own = {{"summary", no_argument, nullptr, kOptSummary},
                                   {"seed", required_argument, nullptr, kOptSeed}};
  auto take = [&](int c, const char* arg, std::string* error) {
    if (c == kOptSummary) {
      req->summary = true;
    } else if (!ParseSeed(arg, &req->seed)) {
      *error = std::string("--seed ") + arg + ": not a number from 0 to 4294967295";
      return false;
    } else {
      req->seeded = true;
    }
    return true;
  };
  // operands[0] is the directory, the rest are files relative to it.
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.empty()) return MkpatchUsageError("checksum", "give the patch directory: checksum DIR [FILE...]");
  req->dir = operands[0];
  req->files.assign(operands.begin() + 1, operands.end());
  return -1;
}

// Every regular file directly in dir, by name, except the record itself.
bool DefaultFiles(const char* dir, std::vector<std::string>* files, std::string* error) {
  DIR* d = opendir(dir);
  if (!d) {
    *error = std::string("cannot open ") + dir + ": " + strerror(errno);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, WLIB_CHECKSUM_RECORD) == 0) continue;
    struct stat st;
    std::string path = std::string(dir) + "/" + e->d_name;
    // lstat does not follow links, so a link is left out here without a message, while one named
    // on the command line is an error. Subdirectories are skipped and not entered.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(e->d_name);
  }
  closedir(d);
  // readdir gives no particular order; sorting keeps the record's order the same from run to run.
  std::sort(files->begin(), files->end());
  return true;
}

// Looks at the last component of the path only. A path that lstat cannot read counts as no link
// and goes on to WLIBCChecksumLineMake.
bool IsLink(const char* dir, const std::string& rel) {
  struct stat st;
  return lstat((std::string(dir) + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

int MkpatchChecksum(MkpatchGlobals* globals, int argc, char** argv) {
  Request req;
  std::string error;
  const int status = Parse(globals, argc, argv, &req);
  if (status >= 0) return status;
  const char* cksum = globals->cksum;
  if (req.files.empty() && !DefaultFiles(req.dir, &req.files, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  if (req.files.empty()) {
    fprintf(stderr, "mkpatch: no file to list in %s (an empty record never verifies)\n", req.dir);
    return kExitFailed;
  }
  // The same --seed repeats the same rand() sequence. Otherwise the process id is mixed in, so
  // that two runs within one second get different seeds.
  srand(req.seeded ? req.seed : static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));

  std::string content;
  WLIB_CKSUM_SUMMARY totals = {0, 0, 0};
  for (const auto& rel : req.files) {
    if (rel == WLIB_CHECKSUM_RECORD) {
      fprintf(stderr, "mkpatch: %s cannot list itself\n", WLIB_CHECKSUM_RECORD);
      return kExitFailed;
    }
    if (IsLink(req.dir, rel)) {
      fprintf(stderr,
              "mkpatch: %s is a symbolic link: the updater copies the file it points to, which a record "
              "of the link never matches; list the file itself\n",
              rel.c_str());
      return kExitFailed;
    }
    char line[WLIB_CKSUM_LINE_MAX + 1];
    WLIB_CKSUM_ENTRY e;
    int rc = WLIBCChecksumLineMake(req.dir, rel.c_str(), cksum, -1, line, sizeof line, &e);
    if (rc == WLIB_ERR_ACCESS) {
      fprintf(stderr, "mkpatch checksum: %s/%s: %s\n", req.dir, rel.c_str(), MkpatchCksumAdvice(cksum).c_str());
      return kExitFailed;
    }
    if (rc != 0) {
      fprintf(stderr, "mkpatch checksum: %s/%s: %s [0x%04X]\n", req.dir, rel.c_str(), WLIBCChecksumCodeText(rc), rc);
      return kExitFailed;
    }
    content += line;
    // Summed for every file, though only --summary uses the totals.
    totals.size_total += e.size;
    totals.sample_total += e.sample_field;
    totals.sum_total += e.sum;
  }
  if (req.summary) {
    char line[128];
    WLIBCChecksumSummaryMake(&totals, line, sizeof line);
    content += line;
  }
  if (!WriteFileAtomic(req.dir, WLIB_CHECKSUM_RECORD, content, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  printf("%s/%s written (%zu data lines%s)\n", req.dir, WLIB_CHECKSUM_RECORD, req.files.size(),
         req.summary ? " and a summary line" : "");
  return kExitOk;
}
