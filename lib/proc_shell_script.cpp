// A shell script run from the descriptor it was opened at keeps its own name. The kernel runs such a
// script as "interpreter /dev/fd/N", so $0 (and whatever the script finds with dirname "$0") would
// name the descriptor; its shell is started here instead to source /dev/fd/N, which still reads the
// very file that was opened, with the script's name as $0.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib_internal.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Shells whose dot command leaves $0 and the positional parameters as they are.
bool IsPosixShell(const char* path) {
  const char* base = BaseName(path);
  return strcmp(base, "sh") == 0 || strcmp(base, "ash") == 0 || strcmp(base, "dash") == 0 || strcmp(base, "bash") == 0;
}

// An option the interpreter line may carry that means the same before "-c": single-letter flags, but
// none that decides where commands come from (c, s) or takes a value (o, O).
bool IsPlainOptionCluster(const char* option) {
  if (option[0] != '-' || option[1] == '\0') return false;
  for (const char* c = option + 1; *c; ++c) {
    bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
    if (!letter || strchr("csoO", *c)) return false;
  }
  return true;
}

// Argument zero is the script's name, where pidof finds it, only for dash, which reads nothing from it
// but a leading '-' (a login shell). bash takes its POSIX mode, its restriction and $BASH from it, and
// a multi-call binary such as busybox its applet: they get the interpreter's path, as the kernel gives.
bool NameCanBeArgumentZero(const char* shell, const char* name) {
  char real[PATH_MAX];
  return name[0] != '-' && realpath(shell, real) && strcmp(BaseName(real), "dash") == 0;
}

// The first line, as the kernel reads it: at most the first kScriptLineMax bytes, ended by a newline
// or by the end of the file.
bool ReadFirstLine(int fd, char* line) {
  ssize_t n;
  do {
    n = pread(fd, line, wlib_internal::kScriptLineMax, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || line[0] != '#' || line[1] != '!') return false;
  char* end = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(n)));
  if (!end && n == wlib_internal::kScriptLineMax) return false;
  *(end ? end : line + n) = '\0';
  return true;
}

}  // namespace

bool wlib_internal::ShellScriptStartOf(int fd, const char* name, ShellScriptStart* start) {
  char path[24];
  snprintf(path, sizeof path, "/dev/fd/%d", fd);
  struct stat st;
  // What fexecve would refuse to run (no execute permission, a noexec mount) stays refused.
  if (!name || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) return false;
  if (!ReadFirstLine(fd, start->line)) return false;
  char* shell = start->line + 2;
  while (IsBlank(*shell)) ++shell;
  char* option = shell;
  while (*option && !IsBlank(*option)) ++option;
  if (*option) *option++ = '\0';
  while (IsBlank(*option)) ++option;
  for (char* end = option + strlen(option); end > option && IsBlank(end[-1]);) *--end = '\0';
  if (shell[0] != '/' || !IsPosixShell(shell)) return false;
  // "-" and "--" only end the options, which the form below has no more of after "-c".
  bool no_option = option[0] == '\0' || strcmp(option, "-") == 0 || strcmp(option, "--") == 0;
  if (!no_option && !IsPlainOptionCluster(option)) return false;
  snprintf(start->source, sizeof start->source, ". %s", path);
  start->shell = shell;
  size_t n = 0;
  start->head[n++] = NameCanBeArgumentZero(shell, name) ? name : shell;
  if (!no_option) start->head[n++] = option;
  start->head[n++] = "-c";
  start->head[n++] = start->source;
  start->head[n++] = name;
  start->head_count = n;
  return true;
}
