/*
 * Tests signing, signature checks, key decoding and the whole authentication of a manifest.
 * Published test vectors tie the signer and the verifier to known answers separately, so an error
 * shared by both would still show. The manifest tests then use the signer to make signatures over
 * documents of their own, with the key pair of the second vector.
 */
#include "release/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "release/sign.h"

namespace norv {
namespace {

// Takes two digits at a time, so "af82" gives the bytes 0xaf and 0x82. An odd digit at the end is
// ignored, and std::stoi throws when a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
  // The 32-byte seed, in the form signEd25519 takes, as raw bytes and not as hex. The other fields
  // are raw bytes too.
  std::string secret;
  std::string publicKey;
  std::string message;
  std::string signature;
};
const Vector kVectors[] = {
    {fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
     fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
     fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
             "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
    {fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
     fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), fromHex("72"),
     fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
             "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
    {fromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
     fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), fromHex("af82"),
     fromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290"
             "ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
};

// y = 2 has no x on the curve: these 32 bytes are no public key.
const std::string kNotAPoint = fromHex("0200000000000000000000000000000000000000000000000000000000000000");

TEST(VerifyEd25519, AcceptsRfc8032Vectors) {
  for (const Vector& v : kVectors) {
    // The key is binary, so its base64 form is used to name the vector in a failure.
    SCOPED_TRACE(encodeBase64(v.publicKey));
    EXPECT_TRUE(verifyEd25519(v.publicKey, v.message, v.signature));
  }
}

// Each case differs from the third vector, which verifies as it stands, in one respect, so a
// rejection can be put down to that change.
TEST(VerifyEd25519, RejectsAnythingElse) {
  const Vector& v = kVectors[2];
  std::string flippedSignature = v.signature;
  // Flips one bit in the first 32 bytes of the signature, the half that encodes the point R.
  flippedSignature[10] ^= 0x01;
  std::string sBeyondOrder = v.signature;
  // S fills bytes 32 to 63 with the lowest byte first, so byte 63 is its highest. Setting it to
  // 0xff lifts S above 2^255, while the order is only a little over 2^252.
  sBeyondOrder[63] = static_cast<char>(0xff);  // S must be below the group order
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string signature;
  };
  const Case cases[] = {
      {"altered message", v.publicKey, fromHex("af83"), v.signature},
      {"message with a line feed added", v.publicKey, v.message + "\n", v.signature},
      {"another key", kVectors[1].publicKey, v.message, v.signature},
      {"altered signature", v.publicKey, v.message, flippedSignature},
      {"S beyond the group order", v.publicKey, v.message, sBeyondOrder},
      {"signature of 63 bytes", v.publicKey, v.message, v.signature.substr(0, 63)},
      {"signature of 65 bytes", v.publicKey, v.message, v.signature + "x"},
      {"empty signature", v.publicKey, v.message, ""},
      {"key of 31 bytes", v.publicKey.substr(0, 31), v.message, v.signature},
      {"key of 33 bytes", v.publicKey + "x", v.message, v.signature},
      {"key that is not a curve point", kNotAPoint, v.message, v.signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifyEd25519(c.key, c.message, c.signature));
  }
}

// Ed25519 uses no random input, so the same seed and message give the same 64 bytes and can be
// compared with the published signature.
TEST(SignEd25519, MakesTheRfc8032Signatures) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(encodeBase64(v.publicKey));
    Result<std::string> publicKey = ed25519PublicFromPrivate(v.secret);
    ASSERT_TRUE(publicKey.ok()) << publicKey.error().message();
    EXPECT_EQ(*publicKey, v.publicKey);
    Result<std::string> signature = signEd25519(v.secret, v.message);
    ASSERT_TRUE(signature.ok()) << signature.error().message();
    EXPECT_EQ(*signature, v.signature);
  }
}

// 31 and 33 are the lengths on either side of the right one. Both functions must give the same
// wording, with the length they received.
TEST(SignEd25519, RejectsASeedOfAnotherLength) {
  Result<std::string> signature = signEd25519(std::string(31, 'k'), "m");
  ASSERT_FALSE(signature.ok());
  EXPECT_EQ(signature.error().message(), "bad private key length: 31");
  Result<std::string> publicKey = ed25519PublicFromPrivate(std::string(33, 'k'));
  ASSERT_FALSE(publicKey.ok());
  EXPECT_EQ(publicKey.error().message(), "bad private key length: 33");
}

TEST(ParseEd25519PubRaw, DecodesTrimmedBase64OfThirtyTwoBytes) {
  const std::string key = kVectors[0].publicKey;
  const std::string text = encodeBase64(key);
  // 32 bytes are ten groups of three, which give 40 characters, and two bytes over, which give
  // three characters and one "=".
  ASSERT_EQ(text.size(), 44u);
  struct Case {
    std::string input;
    std::string wantError;  // empty: decodes to `key`
  };
  // Positions in the errors count from the start of the trimmed text: with a space in front and
  // "!" after ten characters, the error says 10, not 11. Without its "=" the text has 43
  // characters, and the error points at 40, where the incomplete last group begins. A line feed in
  // the middle is skipped, but a byte-order mark is not white space and fails at 0.
  const Case cases[] = {
      {text, ""},
      {" \t" + text + "\r\n", ""},
      {"\u00a0" + text + "\u3000", ""},  // Unicode white space too
      {text.substr(0, 20) + "\n" + text.substr(20), ""},
      {"", "bad pubkey length: 0"},
      {encodeBase64(key.substr(0, 31)), "bad pubkey length: 31"},
      {encodeBase64(key + "x"), "bad pubkey length: 33"},
      {text.substr(0, 43), "illegal base64 data at input byte 40"},
      {" " + text.substr(0, 10) + "!" + text.substr(11), "illegal base64 data at input byte 10"},
      {"\xEF\xBB\xBF" + text, "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    // PrintToString shows the white space and other unprintable characters of the input as
    // escapes.
    SCOPED_TRACE(testing::PrintToString(c.input));
    Result<std::string> got = parseEd25519PubRaw(c.input);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, key);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

class AuthenticateManifest : public ::testing::Test {
 protected:
  // The secret and the public key text come from the same vector, so what sign() returns verifies
  // against pubKeyText_.
  const std::string secret_ = kVectors[1].secret;
  const std::string pubKeyText_ = encodeBase64(kVectors[1].publicKey);
  const std::string manifest_ = R"({"version":"1.2.0","files":[{"path":"a.txt","size":1,"sha256":"ab","chunks":[]}]})";

  // Returns the signature as base64, the form authenticateManifest takes. EXPECT is used because
  // ASSERT needs a function that returns void; after a failure the empty text lets the test go on,
  // with the failure already recorded.
  std::string sign(std::string_view bytes) const {
    Result<std::string> signature = signEd25519(secret_, bytes);
    EXPECT_TRUE(signature.ok()) << signature.error().message();
    return signature.ok() ? encodeBase64(*signature) : "";
  }
};

TEST_F(AuthenticateManifest, ReadsASignedManifest) {
  const std::string sig = sign(manifest_);
  // 64 bytes are 21 groups of three, which give 84 characters, and one byte over, which gives two
  // characters and "==".
  ASSERT_EQ(sig.size(), 88u);
  // White space around the signature is trimmed, and line breaks inside it are skipped by the
  // decoder. The last form splits the 88 characters into lines of 40, 30 and 18.
  const std::string sigForms[] = {
      sig,
      sig + "\n",
      " \r\n" + sig + "\r\n\t",
      sig.substr(0, 40) + "\r\n" + sig.substr(40, 30) + "\n" + sig.substr(70) + "\n",
  };
  for (const std::string& form : sigForms) {
    SCOPED_TRACE(testing::PrintToString(form));
    // manifest_ is const, so the overload that takes a view is chosen and the same bytes serve the
    // next round.
    Result<Manifest> got = authenticateManifest(pubKeyText_ + "\n", form, manifest_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Version, "1.2.0");
    // Must stop the test when the count is wrong, because the next line reads the first entry.
    ASSERT_EQ(got->Files.size(), 1u);
    EXPECT_EQ(got->Files[0].Path, "a.txt");
  }
}

// The rows follow the order of the checks: key, signature text, signature, parse. Errors from
// decoding and parsing carry the inner error as their cause, while a signature that does not match
// has none.
TEST_F(AuthenticateManifest, ReportsEachFailureWithItsPrefix) {
  const std::string sig = sign(manifest_);
  // Valid JSON with a size of the wrong kind. The row that uses it signs it properly, so it passes
  // the signature check and fails in the parse.
  const std::string badShape = R"({"files":[{"size":"12"}]})";
  const std::string bom = "\xEF\xBB\xBF" + manifest_;
  struct Case {
    std::string name;
    std::string key;
    std::string sig;
    std::string manifest;
    std::string want;
    std::string wantCause;  // the cause's message, when there is one
  };
  // An empty signature is valid base64 for zero bytes, so it gets past the decoding and fails as
  // an invalid signature. A line feed added to the manifest would not matter to a JSON reader, but
  // it changes the signed bytes. In "not base64!" the error is at 3, the inner space, which is not
  // skipped as a line break would be. A signature that lacks its second "=" fails at 87, the end
  // of the text.
  const Case cases[] = {
      {"key not base64", "not base64!", sig, manifest_, "load pubkey: illegal base64 data at input byte 3",
       "illegal base64 data at input byte 3"},
      {"key of 31 bytes", encodeBase64(std::string(31, 'k')), sig, manifest_, "load pubkey: bad pubkey length: 31",
       "bad pubkey length: 31"},
      {"no key", "", sig, manifest_, "load pubkey: bad pubkey length: 0", "bad pubkey length: 0"},
      // The key is looked at first, whatever the signature.
      {"bad key and bad signature", "", "!!", manifest_, "load pubkey: bad pubkey length: 0", "bad pubkey length: 0"},
      {"signature not base64", pubKeyText_, sig.substr(0, 86) + "=x", manifest_,
       "bad manifest .sig (base64): illegal base64 data at input byte 86", "illegal base64 data at input byte 86"},
      {"signature with a byte-order mark", pubKeyText_, "\xEF\xBB\xBF" + sig, manifest_,
       "bad manifest .sig (base64): illegal base64 data at input byte 0", "illegal base64 data at input byte 0"},
      {"signature missing its padding", pubKeyText_, sig.substr(0, 87), manifest_,
       "bad manifest .sig (base64): illegal base64 data at input byte 87", "illegal base64 data at input byte 87"},
      {"empty signature", pubKeyText_, "", manifest_, "manifest signature invalid", ""},
      {"white space only signature", pubKeyText_, " \n", manifest_, "manifest signature invalid", ""},
      {"signature of 63 bytes", pubKeyText_, encodeBase64(std::string(63, 's')), manifest_,
       "manifest signature invalid", ""},
      {"manifest changed", pubKeyText_, sig, manifest_ + "\n", "manifest signature invalid", ""},
      {"signed with another key", encodeBase64(kVectors[0].publicKey), sig, manifest_, "manifest signature invalid",
       ""},
      {"key that is not a curve point", encodeBase64(kNotAPoint), sig, manifest_, "manifest signature invalid", ""},
      // A document that fails the check is never read: not even its syntax is looked at.
      {"unsigned garbage", pubKeyText_, sig, "not json", "manifest signature invalid", ""},
      {"signed manifest of another shape", pubKeyText_, sign(badShape), badShape,
       "manifest parse: cannot read string \"12\" as integer for field \"files[0].size\"",
       "cannot read string \"12\" as integer for field \"files[0].size\""},
      {"signed manifest with a byte-order mark", pubKeyText_, sign(bom), bom,
       "manifest parse: invalid character: byte-order mark at the start of the document",
       "invalid character: byte-order mark at the start of the document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> got = authenticateManifest(c.key, c.sig, c.manifest);
    ASSERT_FALSE(got.ok());
    const Error error = got.error();
    EXPECT_EQ(error.message(), c.want);
    // An empty `wantCause` demands that there is no cause at all, not a cause with an empty
    // message.
    if (c.wantCause.empty()) {
      EXPECT_EQ(error.cause(), nullptr);
    } else {
      ASSERT_NE(error.cause(), nullptr);
      EXPECT_EQ(error.cause()->message(), c.wantCause);
    }
  }
}

}  // namespace
}  // namespace norv
