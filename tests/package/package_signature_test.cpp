// The signature check against packages signed at test time by
// scripts/sign-package, and copies of them with one fault each (see
// tests/support/zip_fixtures.py, "signed").

#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/PathText.h"
#include "package/PackageFile.h"
#include "package/PackageSignature.h"
#include "tests/support/Files.h"

// GoogleTest finds this overload by argument-dependent lookup and prints the check's name in
// failure messages.
void PrintTo(SignatureCheck check, std::ostream* out) { *out << WideToUtf8(SignatureCheckName(check)); }

namespace {

// No separator is added after the current directory, so that text must already end in one. The
// tests have to be started where the "signed" folder lies.
std::wstring SignedPackage(const std::wstring& name) { return CurrentDirectory() + L"signed\\signed_" + name; }

// The check of a package as the updater makes it: through the held file.
SignatureCheck Check(const std::wstring& path, const std::string& key, DWORD& error) {
  // The handle comes from this object, which stays in scope until the verification has returned. A
  // failed Open ends as Unreadable, apart from the verdicts on the content.
  CPackageFile file;
  if (!file.Open(path, error)) return SignatureCheck::Unreadable;
  return VerifyPackageSignature(file.Handle(), reinterpret_cast<const BYTE*>(key.data()),
                                static_cast<DWORD>(key.size()), error);
}

class PackageSignature : public testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a missing
    // or partial key.
    ASSERT_TRUE(ReadWholeFile(SignedPackage(L"key.bin"), m_key));
    // 8 bytes of header, then the 32-byte X and Y coordinates.
    ASSERT_EQ(m_key.size(), 72u) << "a P-256 public key blob";
  }
  std::string m_key;
};

TEST_F(PackageSignature, OnlyTheVendorsSignatureOverEveryByteBeforeItIsValid) {
  const struct {
    const wchar_t* package;
    SignatureCheck expected;
  } cases[] = {
      {L"good.zip", SignatureCheck::Valid},
      {L"resigned.zip", SignatureCheck::Valid},  // another key's signature replaced
      {L"many.zip", SignatureCheck::Valid},
      {L"item_flipped.zip", SignatureCheck::Mismatch},
      {L"central_flipped.zip", SignatureCheck::Mismatch},
      {L"comment_flipped.zip", SignatureCheck::Mismatch},
      {L"other_key.zip", SignatureCheck::Mismatch},
      {L"unsigned.zip", SignatureCheck::Unsigned},
      {L"ordinary_comment.zip", SignatureCheck::Unsigned},
      {L"appended.zip", SignatureCheck::Malformed},
      {L"length_disagrees.zip", SignatureCheck::Malformed},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, to show that the check itself writes ERROR_SUCCESS. A
    // package that is unsigned, malformed or does not match is a verdict, not a system error.
    DWORD error = 0xDEAD;
    EXPECT_EQ(Check(SignedPackage(c.package), m_key, error), c.expected) << testing::PrintToString(c.package);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << testing::PrintToString(c.package);
  }
}

// Comments that only look like a signature, and files that are no package.
TEST_F(PackageSignature, RefusesWhatOnlyLooksSigned) {
  std::string good;
  ASSERT_TRUE(ReadWholeFile(SignedPackage(L"good.zip"), good));
  // The body still ends with the length of the comment cut off here. That is why it is Malformed
  // when used alone below: its end record announces a comment that is not there.
  const std::string body = good.substr(0, good.size() - kSignatureCommentSize);
  // 88 base64 characters, the last two of them padding, carry 64 bytes, the size of a P-256
  // signature.
  const std::string base64 = good.substr(good.size() - 88);
  ASSERT_EQ(good.compare(body.size(), 10, kSignaturePrefix), 0);
  // Puts another comment behind the body and corrects the length in the last two bytes of the end
  // record, low byte first: the 10-character prefix with 88 characters of base64 is 98, stored as
  // 62 00. Without this each case would fail for its length and not for the fault it is about.
  auto withComment = [&](const std::string& comment) {
    std::string package = body;
    package[package.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    package[package.size() - 1] = static_cast<char>(comment.size() >> 8);
    return package + comment;
  };

  TempDir scratch;
  // A comment without the exact prefix is an ordinary one, hence Unsigned; once the prefix
  // matches, anything but a complete signature is Malformed. Ending in "AA" instead of padding
  // keeps the 88 characters but decodes to 66 bytes.
  const struct {
    const char* label;
    std::string content;
    SignatureCheck expected;
  } cases[] = {
      {"the signature alone", withComment(kSignaturePrefix + base64), SignatureCheck::Valid},
      {"another version's prefix", withComment("TAVROSIG2:" + base64), SignatureCheck::Unsigned},
      {"the prefix alone", withComment(kSignaturePrefix), SignatureCheck::Malformed},
      {"the signature cut short", withComment(kSignaturePrefix + base64.substr(0, 84) + "=="),
       SignatureCheck::Malformed},
      {"a character outside base64", withComment(kSignaturePrefix + ("*" + base64.substr(1))),
       SignatureCheck::Malformed},
      {"no padding", withComment(kSignaturePrefix + base64.substr(0, 86) + "AA"), SignatureCheck::Malformed},
      {"an end record without its comment", body, SignatureCheck::Malformed},
      {"no zip file", std::string(200, 'x'), SignatureCheck::Malformed},
      {"shorter than an end record", "PK\x05\x06", SignatureCheck::Malformed},
      {"empty", "", SignatureCheck::Malformed},
  };
  for (const auto& c : cases) {
    const std::wstring path = scratch / L"package.zip";
    ASSERT_TRUE(WriteWholeFile(path, c.content)) << c.label;
    DWORD error = ERROR_SUCCESS;
    EXPECT_EQ(Check(path, m_key, error), c.expected) << c.label;
  }
}

// The package is the good one both times, so only the key can cause the refusal.
TEST_F(PackageSignature, AKeyCngRefusesVerifiesNothing) {
  std::string key = m_key;
  key[0] = 'X';  // not the P-256 public key magic
  DWORD error = ERROR_SUCCESS;
  EXPECT_EQ(Check(SignedPackage(L"good.zip"), key, error), SignatureCheck::NoVerifier);
  // Has to come before the second check, which is given the same variable.
  EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS)) << "CNG's status is kept";
  // 40 bytes hold the header and X but no Y.
  EXPECT_EQ(Check(SignedPackage(L"good.zip"), m_key.substr(0, 40), error), SignatureCheck::NoVerifier);
}

}  // namespace
