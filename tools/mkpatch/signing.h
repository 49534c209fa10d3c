// What "sign" needs to reach a private key: passphrases and PINs from where OpenSSL's tools take
// them, and keys held on a PKCS#11 token.
#pragma once
#include <map>
#include <string>

/// A passphrase or PIN; its bytes are wiped when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
};

/// The sources --passin takes, for messages.
inline constexpr const char kSecretSources[] = "env:VAR, file:PATH, fd:N or stdin";

/// Reads a secret from source as OpenSSL's tools take it: "env:VAR", "file:PATH" or "fd:N" (the first
/// line), "stdin" (its first line). "pass:..." (the secret itself on the command line) is refused.
bool MkpatchReadSecret(const char* source, Secret* secret, std::string* error);

/// Asks for a secret on the terminal that stdin is, without echo. false when stdin is no terminal.
bool MkpatchAskSecret(const char* prompt, Secret* secret);

/// A PKCS#11 URI (RFC 7512) as "sign --key" takes it: the path attributes that name the token and the
/// key, and the query attributes that say where the module and the PIN are.
struct Pkcs11Uri {
  std::map<std::string, std::string> path;   // token, manufacturer, serial, model, slot-id, object, id, type
  std::map<std::string, std::string> query;  // module-path, pin-source
};

/// Parses uri (starting "pkcs11:"), percent-decoding every value. An attribute this tool does not
/// know, a key type other than "private", and "pin-value" (the PIN in the clear) are refused.
bool MkpatchParsePkcs11Uri(const std::string& uri, Pkcs11Uri* parsed, std::string* error);

/// Signs message with the Ed25519 key the URI names, through the PKCS#11 module at module (null: the
/// URI's module-path, else p11-kit's proxy). The PIN comes from passin (a --passin source; null: the
/// URI's pin-source, else the terminal). *signature gets the 64 bytes. pin_kept (may be null): the PIN
/// read by an earlier call, or empty, to be read and kept, so that signing twice asks for it once.
bool MkpatchPkcs11Sign(const std::string& uri, const char* module, const char* passin, const std::string& message,
                       std::string* signature, std::string* error, Secret* pin_kept = nullptr);

/// A key on a PKCS#11 token as sign and build use it: the URI, the module and PIN sources, and the PIN
/// once read.
struct TokenKey {
  std::string uri;
  const char* module = nullptr;
  const char* passin = nullptr;
  Secret pin;
};
