// Passphrases and PINs: read from an environment variable, a file, a descriptor or stdin, or asked on
// the terminal. Never from the command line itself, where every user of the machine can read it.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signing.h"
#include "wlib/owners.h"

namespace {

constexpr size_t kSecretMax = 4096;

// The first line of what fd reads (without its line end), up to kSecretMax bytes.
bool ReadFirstLine(int fd, const std::string& what, Secret* secret, std::string* error) {
  secret->text.clear();
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = what + ": cannot read: " + strerror(errno);
      return false;
    }
    if (n == 0 || c == '\n') break;
    if (secret->text.size() >= kSecretMax) {
      *error = what + ": the first line is longer than " + std::to_string(kSecretMax) + " bytes";
      return false;
    }
    secret->text.push_back(c);
  }
  if (!secret->text.empty() && secret->text.back() == '\r') secret->text.pop_back();
  return true;
}

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

Secret::~Secret() { OPENSSL_cleanse(text.data(), text.size()); }

bool MkpatchReadSecret(const char* source, Secret* secret, std::string* error) {
  if (StartsWith(source, "pass:")) {
    *error = std::string(
                 "--passin pass:... puts the secret on the command line, where other users can read it; "
                 "give it with ") +
             kSecretSources;
    return false;
  }
  if (StartsWith(source, "env:")) {
    const char* value = getenv(source + 4);
    if (!value) {
      *error = std::string("--passin ") + source + ": the environment has no variable " + (source + 4);
      return false;
    }
    secret->text = value;
    return true;
  }
  if (StartsWith(source, "file:")) {
    wlib::Fd fd(open(source + 5, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
      *error = std::string("--passin ") + source + ": " + strerror(errno);
      return false;
    }
    return ReadFirstLine(fd.fd, std::string("--passin ") + source, secret, error);
  }
  if (StartsWith(source, "fd:")) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(source + 3, &end, 10);
    if (source[3] == '\0' || *end != '\0' || errno != 0 || n < 0 || n > 65535) {
      *error = std::string("--passin ") + source + ": not a descriptor number";
      return false;
    }
    return ReadFirstLine(static_cast<int>(n), std::string("--passin ") + source, secret, error);
  }
  if (strcmp(source, "stdin") == 0) return ReadFirstLine(0, "--passin stdin", secret, error);
  // Not repeated: a bare word here is most likely the secret itself.
  *error = std::string("--passin: not a source; give ") + kSecretSources;
  return false;
}

bool MkpatchAskSecret(const char* prompt, Secret* secret) {
  if (!isatty(0)) return false;
  struct termios saved;
  if (tcgetattr(0, &saved) != 0) return false;
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  fputs(prompt, stderr);
  fflush(stderr);
  if (tcsetattr(0, TCSAFLUSH, &quiet) != 0) return false;
  std::string error;
  bool ok = ReadFirstLine(0, "the terminal", secret, &error);
  tcsetattr(0, TCSAFLUSH, &saved);
  (void)fputc('\n', stderr);
  return ok;
}
