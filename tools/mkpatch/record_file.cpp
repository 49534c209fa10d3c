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
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
struct Request {
  const char* dir = nullptr;
  bool summary = false;
  bool seeded = false;
  unsigned seed = 0;
  std::vector<std::string> files;
};

bool ParseSeed(const char* text, unsigned* seed) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  *seed = static_cast<unsigned>(v);
  return true;
}

bool Parse(int argc, char** argv, Request* req, std::string* error) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--summary") {
      req->summary = true;
    } else if (options && (arg == "--seed" || arg.rfind("--seed=", 0) == 0)) {
      const char* v = arg == "--seed" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 7;
      if (!v || !ParseSeed(v, &req->seed)) {
        *error = "--seed needs a number from 0 to 4294967295";
        return false;
      }
      req->seeded = true;
    } else if (options && arg.rfind("--", 0) == 0) {
      *error = "unknown option: " + arg;
      return false;
    } else if (!req->dir) {
      req->dir = argv[i];
    } else {
      req->files.push_back(arg);
    }
  }
  if (!req->dir) {
    *error = "checksum: missing DIR";
    return false;
  }
  return true;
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
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(e->d_name);
  }
  closedir(d);
  std::sort(files->begin(), files->end());
  return true;
}

bool IsLink(const char* dir, const std::string& rel) {
  struct stat st;
  return lstat((std::string(dir) + "/" + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

int MkpatchChecksum(const char* cksum, int argc, char** argv) {
  Request req;
  std::string error;
  if (!Parse(argc, argv, &req, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitUsage;
  }
  if (req.files.empty() && !DefaultFiles(req.dir, &req.files, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  if (req.files.empty()) {
    fprintf(stderr, "mkpatch: no file to list in %s (an empty record never verifies)\n", req.dir);
    return kExitFailed;
  }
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
    if (rc != 0) {
      fprintf(stderr, "mkpatch: %s: %s [0x%04X]\n", rel.c_str(), WLIBCChecksumCodeText(rc), rc);
      return kExitFailed;
    }
    content += line;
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
