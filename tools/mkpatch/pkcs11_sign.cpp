// Signing with an Ed25519 key on a PKCS#11 token (a hardware token, an HSM, SoftHSM): the module is
// loaded and asked directly (CKM_EDDSA), since the OpenSSL engine of this platform signs no EdDSA.
#include <p11-kit/pkcs11.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "signing.h"

#ifndef MKPATCH_NO_PKCS11
#include <dlfcn.h>
#endif

namespace {

constexpr const char kMakeEd25519[] =
    "an Ed25519 key is needed (make one on the token, e.g. pkcs11-tool --keypairgen --key-type EC:edwards25519, "
    "or in a file with openssl genpkey -algorithm ed25519)";

// Returns false on a "%" not followed by two hex digits; out then holds what was decoded so far.
// "a%20b" gives "a b", and "%4" is refused because the bounds test needs both digits inside the
// string.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out->push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

// Splits first and decodes each value afterwards, so an escaped separator stays part of its value:
// "object=a%3Bb" yields "a;b". The map must be empty on entry, since a name already in it counts
// as given twice, and it may be partly filled when this fails.
bool ParseAttributes(const std::string& text, char separator, const char* const* known, bool is_query,
                     std::map<std::string, std::string>* into, std::string* error) {
  size_t start = 0;
  // An empty text has no attributes and is accepted. A trailing separator leaves start equal to
  // the size, so one more, empty attribute is looked at and refused for lack of "=".
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string attribute = text.substr(start, end - start);
    size_t eq = attribute.find('=');
    std::string name = attribute.substr(0, eq);
    std::string value;
    if (eq == std::string::npos || !PercentDecode(attribute.substr(eq + 1), &value)) {
      *error = "the attribute \"" + name + "\" is not NAME=VALUE with %XX escapes";
      return false;
    }
    if (is_query && name == "pin-value") {
      *error =
          "pin-value puts the PIN on the command line, where other users can read it; give it with "
          "--passin (" +
          std::string(kSecretSources) + ") or the URI's pin-source";
      return false;
    }
    bool is_known = false;
    for (const char* const* k = known; *k; ++k) is_known = is_known || name == *k;
    if (!is_known) {
      *error = "the attribute \"" + name + "\" is not one this tool takes";
      return false;
    }
    if (into->count(name)) {
      *error = "the attribute \"" + name + "\" is given twice";
      return false;
    }
    (*into)[name] = value;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Only checks the text; no module is loaded. At least one of object and id is required, while
// token attributes may be left out and are settled by FindSlot.
bool MkpatchParsePkcs11Uri(const std::string& uri, Pkcs11Uri* parsed, std::string* error) {
  static const char* const kPath[] = {"token",  "manufacturer", "serial", "model", "slot-id",
                                      "object", "id",           "type",   nullptr};
  static const char* const kQuery[] = {"module-path", "pin-source", nullptr};
  const std::string scheme = "pkcs11:";
  if (uri.compare(0, scheme.size(), scheme) != 0) {
    *error = "not a PKCS#11 URI (pkcs11:...)";
    return false;
  }
  // The first "?" ends the path, so a "?" inside a label has to be written %3F. For
  // "pkcs11:object=k?pin-source=/p" the path is "object=k" and the query "pin-source=/p".
  size_t q = uri.find('?');
  std::string path = uri.substr(scheme.size(), q == std::string::npos ? std::string::npos : q - scheme.size());
  std::string query = q == std::string::npos ? "" : uri.substr(q + 1);
  std::string why;
  if (!ParseAttributes(path, ';', kPath, false, &parsed->path, &why) ||
      !ParseAttributes(query, '&', kQuery, true, &parsed->query, &why)) {
    *error = "PKCS#11 URI: " + why;
    return false;
  }
  auto type = parsed->path.find("type");
  if (type != parsed->path.end() && type->second != "private") {
    *error = "PKCS#11 URI: type=" + type->second + ": the signing key is the private key (type=private)";
    return false;
  }
  if (!parsed->path.contains("object") && !parsed->path.contains("id")) {
    *error = "PKCS#11 URI: name the key with object=LABEL or id=%XX...";
    return false;
  }
  return true;
}

#ifdef MKPATCH_NO_PKCS11

// Takes the same parameters as the loading variant, so callers need not know which build they are
// in. It fails before asking for a PIN and leaves the signature untouched.
bool MkpatchPkcs11Sign(const std::string& /*uri*/, const char* /*module*/, const char* /*passin*/,
                       const std::string& /*message*/, std::string* /*signature*/, std::string* error,
                       Secret* /*pin_kept*/) {
  *error = "this mkpatch is linked statically and cannot load a PKCS#11 module; use the dynamically linked mkpatch";
  return false;
}

#else

namespace {

// Without a slash in the name, dlopen looks for it along the system's library search path.
constexpr const char kDefaultModule[] = "p11-kit-proxy.so";

// A PKCS#11 module loaded and initialized; finalized and unloaded when it goes.
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // C_Finalize has to run before dlclose, because f_ points into the loaded library. After a
  // failed Load the object may hold a handle without being initialized, and then it is only
  // unloaded.
  ~Module() {
    if (initialized_) f_->C_Finalize(nullptr);
    if (handle_) dlclose(handle_);
  }
  bool Load(const std::string& path, std::string* error) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      *error = "PKCS#11 module " + path + ": cannot load it (" + dlerror() + "); give it with --pkcs11-module PATH";
      return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!get || get(&f_) != CKR_OK || !f_) {
      *error = "PKCS#11 module " + path + ": not a PKCS#11 module (no C_GetFunctionList)";
      return false;
    }
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f_->C_Initialize(&args);
    // A module that something else in the process has already initialized is usable. initialized_
    // then stays false, so the destructor does not finalize it under its other user.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      *error = "PKCS#11 module " + path + ": C_Initialize failed (CKR 0x" + Hex(rv) + ")";
      return false;
    }
    initialized_ = rv == CKR_OK;
    return true;
  }
  CK_FUNCTION_LIST* f() const { return f_; }
  static std::string Hex(CK_RV rv) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(rv));
    return buf;
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialized_ = false;
};

// One session on a token, logged out and closed when it goes. The function list is borrowed, so
// the Module it came from must outlive the session.
class Session {
 public:
  explicit Session(CK_FUNCTION_LIST* f) : f_(f) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (logged_in_) f_->C_Logout(handle_);
    if (open_) f_->C_CloseSession(handle_);
  }
  CK_RV Open(CK_SLOT_ID slot) {
    // Read-only, as CKF_RW_SESSION is not set: signing changes nothing on the token. PKCS#11
    // requires CKF_SERIAL_SESSION on each open.
    CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    open_ = rv == CKR_OK;
    return rv;
  }
  CK_RV Login(const std::string& pin) {
    CK_RV rv =
        f_->C_Login(handle_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    // Login state belongs to the application's sessions on the token as a whole. When the user was
    // already logged in, the caller gets CKR_OK but logged_in_ stays false, so this session does
    // not end a login it did not make.
    logged_in_ = rv == CKR_OK;
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
  }
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE handle_ = 0;
  bool open_ = false;
  bool logged_in_ = false;
};

// A blank-padded token information field as text.
std::string Field(const unsigned char* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// An attribute absent from the URI matches any token; those present must all be equal after the
// padding is trimmed. slot-id is compared as decimal text, so "07" does not match slot 7.
bool TokenMatches(const Pkcs11Uri& uri, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  auto differs = [&uri](const char* name, const std::string& value) {
    auto it = uri.path.find(name);
    return it != uri.path.end() && it->second != value;
  };
  return !differs("token", Field(info.label, sizeof info.label)) &&
         !differs("manufacturer", Field(info.manufacturerID, sizeof info.manufacturerID)) &&
         !differs("serial", Field(info.serialNumber, sizeof info.serialNumber)) &&
         !differs("model", Field(info.model, sizeof info.model)) && !differs("slot-id", std::to_string(slot));
}

// Succeeds only when exactly one token matches, so a key is never taken from an arbitrary one of
// several. slot and info are set at the first match and mean nothing to the caller when this
// returns false.
bool FindSlot(CK_FUNCTION_LIST* f, const Pkcs11Uri& uri, CK_SLOT_ID* slot, CK_TOKEN_INFO* info, std::string* error) {
  CK_ULONG count = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
    *error = "the PKCS#11 module cannot list its tokens";
    return false;
  }
  std::vector<CK_SLOT_ID> slots(count);
  // The first call only asked for the count. This one fills the list and updates count, so the
  // loop below stays within what was really returned if a token has gone in between.
  if (count > 0 && f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) {
    *error = "the PKCS#11 module cannot list its tokens";
    return false;
  }
  int matches = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO candidate;
    // An uninitialized token (SoftHSM always offers one) holds no key.
    if (f->C_GetTokenInfo(slots[i], &candidate) != CKR_OK || !(candidate.flags & CKF_TOKEN_INITIALIZED) ||
        !TokenMatches(uri, slots[i], candidate)) {
      continue;
    }
    if (++matches == 1) {
      *slot = slots[i];
      *info = candidate;
    }
  }
  if (matches == 1) return true;
  *error = matches == 0 ? "no token of the PKCS#11 module matches the URI (list them: p11tool --list-tokens)"
                        : std::to_string(matches) + " tokens match the URI; name one with token=LABEL or serial=...";
  return false;
}

// Tries passin, then the URI's pin-source, then the terminal. A source that was given but cannot
// be read is an error; there is no falling through to the next.
bool ReadPin(const Pkcs11Uri& uri, const char* passin, Secret* pin, std::string* error) {
  if (passin) return MkpatchReadSecret(passin, pin, error);
  auto source = uri.query.find("pin-source");
  if (source != uri.query.end()) {
    std::string path = source->second;
    if (path.compare(0, 7, "file://") == 0) path = path.substr(7);
    if (path.compare(0, 5, "file:") == 0) path = path.substr(5);
    return MkpatchReadSecret(("file:" + path).c_str(), pin, error);
  }
  if (MkpatchAskSecret("PIN of the token: ", pin)) return true;
  *error = std::string("the token needs its PIN: give it with --passin ") + kSecretSources +
           ", the URI's pin-source=PATH, or run mkpatch on a terminal";
  return false;
}

// Call after the login, since tokens commonly hide private keys from a session that is not logged
// in. With both object and id in the URI, a key must match both.
bool FindKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Pkcs11Uri& uri, CK_OBJECT_HANDLE* key,
             std::string* error) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The attributes hold pointers to cls and into the strings of uri, so these must stay alive and
  // unchanged until C_FindObjectsInit has returned.
  std::vector<CK_ATTRIBUTE> match = {{CKA_CLASS, &cls, sizeof cls}};
  auto object = uri.path.find("object");
  if (object != uri.path.end()) {
    match.push_back({CKA_LABEL, const_cast<char*>(object->second.data()), object->second.size()});
  }
  auto id = uri.path.find("id");
  if (id != uri.path.end()) match.push_back({CKA_ID, const_cast<char*>(id->second.data()), id->second.size()});
  if (f->C_FindObjectsInit(session, match.data(), match.size()) != CKR_OK) {
    *error = "the token cannot search its keys";
    return false;
  }
  // Room for two handles is enough to tell a unique match from an ambiguous one.
  CK_OBJECT_HANDLE found[2];
  CK_ULONG count = 0;
  CK_RV rv = f->C_FindObjects(session, found, 2, &count);
  // Ends the search whatever its result, before any return, so that the session is not left with
  // an active search.
  f->C_FindObjectsFinal(session);
  if (rv != CKR_OK || count != 1) {
    *error = count == 0 ? "the token holds no private key that the URI names (object=/id=)"
                        : "more than one private key matches the URI; name one with object= and id=";
    return false;
  }
  *key = found[0];
  return true;
}

// The key is an Ed25519 key: an EdDSA key whose curve is edwards25519 (by OID or by name).
bool IsEd25519(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE attr = {CKA_KEY_TYPE, &type, sizeof type};
  // The key type alone does not settle it, as CKK_EC_EDWARDS also covers Ed448; the curve
  // parameters are read next.
  if (f->C_GetAttributeValue(session, key, &attr, 1) != CKR_OK || type != CKK_EC_EDWARDS) return false;
  unsigned char params[64];
  CK_ATTRIBUTE curve = {CKA_EC_PARAMS, params, sizeof params};
  if (f->C_GetAttributeValue(session, key, &curve, 1) != CKR_OK) return true;  // the signature's size decides
  const std::string p(reinterpret_cast<char*>(params), curve.ulValueLen);
  return p == std::string("\x06\x03\x2b\x65\x70", 5) || p == std::string("\x13\x0c") + "edwards25519";
}

}  // namespace

// Runs from URI to module, token, login, key and signature, returning at the first failure with
// error set. pin_kept lets a caller sign several times with one PIN entry: the PIN read here stays
// in it, and a later call finds it filled and does not ask again.
bool MkpatchPkcs11Sign(const std::string& uri_text, const char* module_path, const char* passin,
                       const std::string& message, std::string* signature, std::string* error, Secret* pin_kept) {
  Pkcs11Uri uri;
  if (!MkpatchParsePkcs11Uri(uri_text, &uri, error)) return false;
  // The caller's module path comes before the URI's module-path, and the default is used when
  // neither is given.
  std::string path = module_path ? module_path : kDefaultModule;
  if (!module_path && uri.query.contains("module-path")) path = uri.query["module-path"];
  // Declared before session so that it is destroyed after it: logging out and closing the session
  // still need the loaded module.
  Module module;
  if (!module.Load(path, error)) return false;
  CK_FUNCTION_LIST* f = module.f();
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info;
  if (!FindSlot(f, uri, &slot, &info, error)) return false;
  Session session(f);
  if (session.Open(slot) != CKR_OK) {
    *error = "cannot open a session on the token";
    return false;
  }
  if (info.flags & CKF_LOGIN_REQUIRED) {
    Secret own;
    Secret& pin = pin_kept ? *pin_kept : own;
    if (pin.text.empty() && !ReadPin(uri, passin, &pin, error)) return false;
    CK_RV rv = session.Login(pin.text);
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
      *error = "the token refused the PIN: wrong PIN";
      return false;
    }
    if (rv != CKR_OK) {
      *error = "cannot log in to the token (CKR 0x" + Module::Hex(rv) + ")";
      return false;
    }
  }
  CK_OBJECT_HANDLE key = 0;
  if (!FindKey(f, session.handle(), uri, &key, error)) return false;
  if (!IsEd25519(f, session.handle(), key)) {
    *error = std::string("the token's key is not an Ed25519 key: ") + kMakeEd25519;
    return false;
  }
  CK_MECHANISM eddsa = {CKM_EDDSA, nullptr, 0};
  CK_RV rv = f->C_SignInit(session.handle(), &eddsa, key);
  CK_ULONG length = 0;
  auto* data = reinterpret_cast<CK_BYTE*>(const_cast<char*>(message.data()));
  // With a null buffer C_Sign reports only the length and leaves the operation active, so the
  // second call needs no new C_SignInit.
  if (rv == CKR_OK) rv = f->C_Sign(session.handle(), data, message.size(), nullptr, &length);
  // An Ed25519 signature is 64 bytes and an Ed448 one 114, so this catches a wrong curve that
  // IsEd25519 let pass because the token did not give its parameters.
  if (rv == CKR_OK && length != 64) {
    *error = std::string("the token's key is not an Ed25519 key: ") + kMakeEd25519;
    return false;
  }
  // Must be sized before the second call, which writes straight into it. If C_SignInit failed,
  // length is still 0 and the signature is left empty.
  signature->assign(length, '\0');
  if (rv == CKR_OK) {
    rv = f->C_Sign(session.handle(), data, message.size(), reinterpret_cast<CK_BYTE*>(signature->data()), &length);
  }
  if (rv != CKR_OK || length != 64) {
    *error = "the token did not sign with CKM_EDDSA (CKR 0x" + Module::Hex(rv) + ")";
    return false;
  }
  return true;
}

#endif
