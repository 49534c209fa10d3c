// "receive": a shipped (packed) patch into its patch directory, written only from what its signed
// manifest covers (or, on a unit without keys, what its checksum record allows), in one pass over the
// tar, and given the patch directory's name only when whole.
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "options.h"
#include "receive_folder.h"
#include "receive_source.h"
#include "receive_stream.h"
#include "receive_url_options.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int /*unused*/) { g_stop = 1; }

// INT, TERM and HUP cut the receive at its next step; the folder it filled is then removed. No
// SA_RESTART: a read that waits is cut too.
void CatchSignals() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

struct Request {
  const char* source = nullptr;
  const char* dir = nullptr;
  std::vector<const char*> trusted;
  bool json = false;
  RECEIVE_URL_OPTIONS url;
};

constexpr int kOptTrusted = kOptFirstOwn;
constexpr int kOptJson = kOptFirstOwn + 1;

int Parse(MkpatchGlobals* globals, int argc, char** argv, Request* req) {
  std::vector<option> own = {{"trusted", required_argument, nullptr, kOptTrusted},
                             {"json", no_argument, nullptr, kOptJson}};
  for (const option& o : ReceiveUrlOptionList()) own.push_back(o);
  auto take = [&](int c, const char* arg, std::string* error) {
    switch (ReceiveUrlOption(c, arg, &req->url, error)) {
      case ReceiveUrlOptionResult::kTaken: return true;
      case ReceiveUrlOptionResult::kRefused: return false;
      case ReceiveUrlOptionResult::kNotOurs: break;
    }
    if (c == kOptTrusted) req->trusted.push_back(arg);
    if (c == kOptJson) req->json = true;
    return true;
  };
  std::vector<const char*> operands;
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  if (status >= 0) return status;
  if (operands.size() != 2) {
    return MkpatchUsageError("receive", "give the packed patch and the patch directory: receive SOURCE DIR");
  }
  req->source = operands[0];
  req->dir = operands[1];
  return -1;
}

int Refused(const std::string& why) {
  fprintf(stderr, "mkpatch: receive: %s: refused\n", why.c_str());
  return kExitRefused;
}

int Failed(const std::string& why) {
  fprintf(stderr, "mkpatch: receive: %s\n", why.c_str());
  return kExitFailed;
}

// The source's whole file was taken and the tar had not ended: its shape, not the transfer, is at fault.
bool WholeFileTaken(const Request& req, const ReceiveStream& stream) {
  struct stat st;
  return !ReceiveSourceIsUrl(req.source) && stat(req.source, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == stream.taken();
}

void Report(const Request& req, const ReceiveStream& stream, bool keyed, const std::string& aside) {
  if (req.json) {
    json_object* root = json_object_new_object();
    json_object_object_add(root, "dir", json_object_new_string(req.dir));
    json_object_object_add(root, "files", json_object_new_int64(static_cast<int64_t>(stream.files())));
    json_object_object_add(root, "bytes", json_object_new_int64(static_cast<int64_t>(stream.taken())));
    json_object_object_add(root, "authenticated", json_object_new_boolean(keyed));
    json_object_object_add(root, "moved_aside", aside.empty() ? nullptr : json_object_new_string(aside.c_str()));
    puts(json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(root);
    return;
  }
  if (!aside.empty()) printf("%s: what was there is moved aside to %s\n", req.dir, aside.c_str());
  printf("%s: received %zu file%s, %llu bytes, %s\n", req.dir, stream.files(), stream.files() == 1 ? "" : "s",
         static_cast<unsigned long long>(stream.taken()),
         keyed ? "signed by a trusted key" : "authenticity not checked (no trusted key given)");
}

}  // namespace

int MkpatchReceive(MkpatchGlobals* globals, int argc, char** argv) {
  Request req;
  int status = Parse(globals, argc, argv, &req);
  if (status >= 0) return status;
  std::vector<UPDTKey> keys;
  for (const char* path : req.trusted) {
    std::string error;
    keys.push_back(MkpatchReadPublicKey(path, &error));
    if (!keys.back()) return Failed("trusted key " + error);
  }
  CatchSignals();
  ReceiveFolder folder(req.dir);
  std::string error;
  if (!folder.Open(&error)) return Failed(error);
  RECEIVE_RULES rules;
  rules.keys = &keys;
  rules.stop = &g_stop;
  ReceiveStream stream(rules, &folder);
  // The progress line is drawn only where standard error is a terminal.
  req.url.progress.json = req.json;
  req.url.progress.terminal = true;
  int rc = ReceiveSourceIsUrl(req.source) ? ReceiveFromUrl(req.source, req.url, &stream, &error)
                                          : ReceiveFromFile(req.source, req.url.progress, &stream, &error);
  if (rc != kExitOk && stream.refused()) return Refused(error);
  if (rc != kExitOk && (g_stop || !WholeFileTaken(req, stream))) return Failed(error);
  if (!stream.Finish(&error)) return Refused(error);
  if (keys.empty()) {
    std::string path;
    if (!folder.FolderPath(&path, &error)) return Failed(error);
    if (!MkpatchRecordVerifies(path.c_str(), globals->cksum, &error)) return Refused(error);
  }
  if (g_stop) return Failed("cut by a signal");
  std::string aside;
  if (!folder.Commit(&aside, &error)) return Failed(error);
  Report(req, stream, !keys.empty(), aside);
  return kExitOk;
}
