// The patch tool's key sources (passphrases and PINs, PKCS#11 URIs) and its tar headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "signing.h"
#include "tar_format.h"
#include "test_support.h"

namespace {

class SecretTest : public test_support::TempDirTest {
 protected:
  SecretTest() : TempDirTest("secrettest") {}
};

TEST_F(SecretTest, SourcesGiveTheFirstLine) {
  // The line ends in CR LF and a second line follows, so the result shows both where reading stops
  // and what is stripped.
  test_support::WriteFile(dir_ + "/pass", "right horse\r\nsecond line\n");
  test_support::WriteFile(dir_ + "/empty", "");
  setenv("MKPATCH_TEST_SECRET", "from the environment", 1);
  // A descriptor of its own, still at offset 0 when the fd: case reads it; the file: case names
  // the path instead.
  int fd = open((dir_ + "/pass").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string source, text;
  } cases[] = {
      {"env:MKPATCH_TEST_SECRET", "from the environment"},
      {"file:" + dir_ + "/pass", "right horse"},  // the first line, its CR dropped
      {"file:" + dir_ + "/empty", ""},
      {"fd:" + std::to_string(fd), "right horse"},
  };
  // An empty file is a success with an empty text, not an error.
  for (const auto& c : cases) {
    Secret secret;
    std::string error;
    EXPECT_TRUE(MkpatchReadSecret(c.source.c_str(), &secret, &error)) << c.source << ": " << error;
    EXPECT_EQ(secret.text, c.text) << c.source;
  }
  close(fd);
  unsetenv("MKPATCH_TEST_SECRET");
}

TEST_F(SecretTest, RefusedSources) {
  struct Case {
    std::string source, says;
  } cases[] = {
      {"pass:hunter2", "env:VAR, file:PATH, fd:N or stdin"},  // the secret itself, in the clear
      {"env:MKPATCH_TEST_UNSET", "no variable MKPATCH_TEST_UNSET"},
      {"file:" + dir_ + "/missing", "No such file"},
      {"fd:x", "not a descriptor number"},
      {"fd:", "not a descriptor number"},
      {"hunter2", "not a source"},
  };
  // Each message has to contain its row's fragment. Two rows carry hunter2 in the source argument,
  // once behind an unknown prefix and once bare, and neither message may quote it back.
  for (const auto& c : cases) {
    Secret secret;
    std::string error;
    EXPECT_FALSE(MkpatchReadSecret(c.source.c_str(), &secret, &error)) << c.source;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.source << ": " << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << "the secret is never repeated: " << error;
  }
}

TEST(Pkcs11UriTest, AttributesDecoded) {
  Pkcs11Uri uri;
  std::string error;
  ASSERT_TRUE(
      MkpatchParsePkcs11Uri("pkcs11:token=Release%20Team;object=patch%3bkey;id=%01%a2;type=private?pin-source=file:%"
                            "2Fsecret&module-path=/m.so",
                            &uri, &error))
      << error;
  // The URI must be split at its separators before the escapes are decoded: %3b turns into a
  // semicolon inside the object value and does not start another attribute.
  EXPECT_EQ(uri.path["token"], "Release Team");
  EXPECT_EQ(uri.path["object"], "patch;key");
  // Escapes give raw bytes, here 0x01 and 0xa2, which need not be printable or valid text.
  EXPECT_EQ(uri.path["id"], std::string("\x01\xa2"));
  // What follows the question mark goes to the query map, where & and not a semicolon separates
  // the attributes.
  EXPECT_EQ(uri.query["pin-source"], "file:/secret");
  EXPECT_EQ(uri.query["module-path"], "/m.so");
}

TEST(Pkcs11UriTest, Refusals) {
  struct Case {
    const char* uri;
    const char* says;
  } cases[] = {
      {"pkcs11:object=k?pin-value=1234", "pin-value puts the PIN on the command line"},
      {"pkcs11:token=t", "name the key with object="},
      {"pkcs11:object=k;type=public", "type=private"},
      {"pkcs11:object=k;colour=red", "\"colour\" is not one this tool takes"},
      {"pkcs11:object=k%4", "%XX"},
      {"pkcs11:object=k;object=l", "given twice"},
      {"pkcs11:object", "NAME=VALUE"},
      {"PKCS11:object=k", "not a PKCS#11 URI"},
  };
  for (const auto& c : cases) {
    Pkcs11Uri uri;
    std::string error;
    EXPECT_FALSE(MkpatchParsePkcs11Uri(c.uri, &uri, &error)) << c.uri;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.uri << ": " << error;
    // The first row puts a PIN in the URI; the message may name the attribute but not show its
    // value.
    EXPECT_EQ(error.find("1234"), std::string::npos) << error;
  }
}

TEST(TarHeaderTest, ReadsBackWhatItWrites) {
  // 90 + 1 + 60 = 151 characters fit the 155-byte prefix field and the last 99 fit the 100-byte
  // name field. The slash between the two is not stored, and reading puts it back.
  const std::string deep = std::string(90, 'd') + "/" + std::string(60, 'e') + "/" + std::string(99, 'f');
  struct Case {
    std::string name;
    bool directory;
    std::string read_back;
  } cases[] = {
      {"zImage", false, "zImage"},
      {"packages", true, "packages/"},
      {std::string(100, 'n'), false, std::string(100, 'n')},
      {deep, false, deep},  // split between the prefix and the name fields
  };
  for (const auto& c : cases) {
    char block[kTarBlock];
    // The mode goes in with its file type bits and comes back as 0755. A directory gets a trailing
    // slash and size 0, although 12345 is passed for it too.
    ASSERT_TRUE(TarHeader(c.name, c.directory, 0100755, 12345, 0, block)) << c.name;
    TarMember m;
    std::string error;
    ASSERT_EQ(TarParseHeader(block, &m, &error), TarRead::kMember) << error;
    EXPECT_EQ(m.name, c.read_back);
    EXPECT_EQ(m.type, c.directory ? '5' : '0');
    EXPECT_EQ(m.mode, 0755U);
    EXPECT_EQ(m.size, c.directory ? 0U : 12345U);
  }
}

TEST(TarHeaderTest, NamesThatDoNotFitAndDamagedHeaders) {
  char block[kTarBlock];
  EXPECT_FALSE(TarHeader(std::string(101, 'n'), false, 0644, 0, 0, block));  // one component over 100
  // 165 characters in all, but the only slash leaves 160 for the prefix field, which holds 155.
  EXPECT_FALSE(TarHeader(std::string(160, 'p') + "/name", false, 0644, 0, 0, block));

  ASSERT_TRUE(TarHeader("VERSION", false, 0644, 10, 0, block));
  // One changed name byte makes the stored checksum wrong, so the header must be refused and not
  // read as a member named WERSION.
  block[0] = 'W';
  TarMember m;
  std::string error;
  EXPECT_EQ(TarParseHeader(block, &m, &error), TarRead::kBad);
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  // A block of zeros marks the end of an archive; it has to give kEnd and not a checksum error.
  char zero[kTarBlock] = {};
  EXPECT_EQ(TarParseHeader(zero, &m, &error), TarRead::kEnd);
}

TEST(TarHeaderTest, PaxRecordsGiveThePathAndSize) {
  std::string path;
  std::string size;
  // The number that opens a record counts the whole record, itself and the newline included: "17
  // path=abcdefgh" is 2 + 1 + 5 + 8 characters plus the newline. Keys other than path and size,
  // such as mtime, are stepped over by that length.
  TarPaxRecords("20 mtime=1700000000\n17 path=abcdefgh\n12 size=123\n", &path, &size);
  EXPECT_EQ(path, "abcdefgh");
  EXPECT_EQ(size, "123");
  // Cleared so that the value from the call above cannot pass for one taken from the damaged
  // record.
  path.clear();
  TarPaxRecords("99 path=cut short\n", &path, &size);  // a length past the data: nothing taken
  EXPECT_EQ(path, "");
}

}  // namespace
