// Release signatures: keys and signature files made by minisign itself, checked by our parser
// and verifier.
#include "plugins/updater_minisign.hpp"
#include "support/results.hpp"
#include "support/updater_fixture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace kiv::host {
namespace {

using namespace kiv::test::updater;

// Two key pairs in one temporary folder serve the whole suite: key_ signs what should verify,
// other_ stands for a foreign key. They are static because the suite's set-up runs once, outside
// of any test object.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = new TestKey(TestKey::make(*dir_ / "key"));
    other_ = new TestKey(TestKey::make(*dir_ / "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }

  // The folder outlives the single test, so a name used twice overwrites the earlier file; give
  // each test its own names.
  static fs::path file(const std::string& name, const std::string& content) {
    write_file(*dir_ / name, content);
    return *dir_ / name;
  }

  // Throws because the fatal assertions of GoogleTest work only in functions that return void; the
  // framework turns the exception into a test failure.
  static MinisignPublicKey public_key(const TestKey& key) {
    auto parsed = parse_minisign_public_key(key.public_base64);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return *parsed;
  }

  // Nothing when `content` verifies against `signature_text` under `key`, else the reason.
  static std::optional<std::string> verify(const TestKey& key, const std::string& signature_text,
                                           const std::string& content, std::size_t chunk = 7) {
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return signature.error().message;
    MinisignVerifier verifier(public_key(key), std::move(*signature));
    // Feeds the content in pieces: 25 bytes at the default of 7 make updates of 7, 7, 7 and 4,
    // with substr cutting the last one short. A chunk of 0 would never advance.
    for (std::size_t at = 0; at < content.size(); at += chunk)
      verifier.update(std::string_view(content).substr(at, chunk));
    return test::failure_of(verifier.finish());
  }

  static TempDir* dir_;
  static TestKey* key_;
  static TestKey* other_;
};

TempDir* MinisignTest::dir_ = nullptr;
TestKey* MinisignTest::key_ = nullptr;
TestKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, KeyIdMatchesWhatMinisignPrints) {
  auto key = public_key(*key_);
  const std::string pub = read_file(key_->public_file);
  // "untrusted comment: minisign public key 0123456789ABCDEF"
  EXPECT_NE(pub.find("minisign public key " + key_id_text(key.key_id) + "\n"), std::string::npos) << pub;
  // 152 characters when minisign writes all sixteen digits of the id.
  if (key_id_text(key.key_id).size() == 16) {
    // The file is a comment line of 56 bytes (19 + 20 + 16 and the line break) and a key line of
    // 57 (42 bytes as 56 characters, and the line break). Those 113 bytes make 38 groups of up to
    // three, and so 152 characters.
    EXPECT_EQ(key_->public_base64.size(), 152u);
  }
}

// A minisign key pair with the key id chosen by the test, from a fixed seed: the files minisign
// itself writes and reads (a secret key without a password).
TestKey key_with_id(const fs::path& dir, const MinisignKeyId& key_id) {
  // libsodium has to be started before its other functions are used. The call returns 1 when the
  // library is already running, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  seed.fill(7);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  auto bytes = [](const auto& array) { return std::string(reinterpret_cast<const char*>(array.data()), array.size()); };

  // Algorithm, no key derivation, BLAKE2b checksum, unused salt and limits, then the key.
  std::string secret = std::string("Ed") + std::string(2, '\0') + "B2" + std::string(32 + 8 + 8, '\0') + bytes(key_id) +
                       bytes(secret_key);
  std::array<unsigned char, 32> checksum{};
  // The checksum covers the algorithm, id and key only, not the other marks and the zero bytes
  // between them, so this text is put together apart from secret.
  const std::string summed = "Ed" + bytes(key_id) + bytes(secret_key);
  crypto_generichash(checksum.data(), checksum.size(), reinterpret_cast<const unsigned char*>(summed.data()),
                     summed.size(), nullptr, 0);
  // The finished secret is 158 bytes: 6 of algorithm marks, 48 of zeros, 8 of key id, 64 of key
  // and 32 of checksum. The fields have no separators, so their order and lengths must stay as
  // they are.
  secret += bytes(checksum);

  TestKey key{dir / "chosen.pub", dir / "chosen.key", {}};
  write_file(key.secret_file, "untrusted comment: made by the test\n" + base64(secret) + "\n");
  write_file(key.public_file,
             "untrusted comment: made by the test\n" + base64("Ed" + bytes(key_id) + bytes(public_key)) + "\n");
  // public_base64 encodes the whole public file, comment line included, which is the form
  // parse_minisign_public_key expects; the key line alone is refused. It can be filled only once
  // the file is written.
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

// The id is read as one number from its last byte down. 0D 50 56 75 89 96 01 0A becomes
// 0A0196897556500D and loses its leading zero, which leaves 15 digits; a zero further inside the
// number stays.
TEST(MinisignKeyId, IsWrittenAsANumberWithoutLeadingZeros) {
  struct Case {
    MinisignKeyId id;  // as stored: least significant byte first
    const char* text;
  } cases[] = {
      {{0x47, 0x71, 0x0E, 0x3B, 0xAB, 0xFC, 0x55, 0x2C}, "2C55FCAB3B0E7147"},
      {{0x0D, 0x50, 0x56, 0x75, 0x89, 0x96, 0x01, 0x0A}, "A0196897556500D"},
      {{0x0D, 0x50, 0x56, 0x75, 0x89, 0x96, 0x01, 0x00}, "196897556500D"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

// One key in sixteen has an id whose first hexadecimal digit is zero; minisign leaves it out.
TEST_F(MinisignTest, AKeyIdWithALeadingZeroMatchesWhatMinisignPrints) {
  const MinisignKeyId zero_first{0x0D, 0x50, 0x56, 0x75, 0x89, 0x96, 0x01, 0x0A};
  const TestKey chosen = key_with_id(*dir_ / "chosen", zero_first);
  auto path = file("signed-by-chosen", "a release\n");
  // minisign itself signs with the secret key built by key_with_id, so a signature that verifies
  // shows that the hand-made key files are well formed.
  const std::string signature = chosen.sign(path, "kiv-desktop 0.2.47");
  EXPECT_EQ(verify(chosen, signature, "a release\n"), std::nullopt) << "minisign signs with the chosen key";

  // minisign names both ids when a signature is checked against another key.
  std::string printed;
  run_program("minisign", {"-V", "-p", key_->public_file.string(), "-m", path.string()}, &printed, /*errors=*/true);
  const std::string ours = key_id_text(public_key(chosen).key_id);
  EXPECT_EQ(ours, "A0196897556500D");
  // The word before and the line break after hold the id in place, so an id printed with its
  // leading zero would not match.
  EXPECT_NE(printed.find(" is " + ours + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("the key id in the public key is " + key_id_text(public_key(*key_).key_id) + "\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(verify(*key_, signature, "a release\n"), "the release is signed by another key (key id " + ours +
                                                         ", expected " + key_id_text(public_key(*key_).key_id) + ")");
}

TEST_F(MinisignTest, FilesSignedByMinisignVerify) {
  const std::string content(200'000, 'k');
  auto path = file("release.tar.gz", content);
  EXPECT_EQ(verify(*key_, key_->sign(path, "kiv-desktop 0.2.47"), content), std::nullopt) << "prehashed";
  // A legacy signature covers the content itself and a prehashed one its BLAKE2b hash, so the
  // verifier has to treat the two differently while the caller feeds both in the same way.
  EXPECT_EQ(verify(*key_, key_->sign(path, "kiv-desktop 0.2.47", /*legacy=*/true), content), std::nullopt) << "legacy";
  EXPECT_EQ(verify(*key_, key_->sign(path, "x"), content, content.size()), std::nullopt) << "one chunk";
  auto empty = file("empty", "");
  EXPECT_EQ(verify(*key_, key_->sign(empty, "empty"), ""), std::nullopt);
}

TEST_F(MinisignTest, AnythingElseIsRefusedWithItsReason) {
  const std::string content = "the release as published\n";
  auto path = file("published", content);
  const std::string good = key_->sign(path, "kiv-desktop 0.2.47");
  const std::string legacy = key_->sign(path, "kiv-desktop 0.2.47", true);
  const std::string by_other = other_->sign(path, "kiv-desktop 0.2.47");

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part + "\n";
    return out;
  };
  // Lines count from 0: untrusted comment, signature, trusted comment, global signature. The index
  // must exist in the text, as it is not checked.
  auto with_line = [&](const std::string& text, std::size_t index, const std::string& line) {
    auto parts = lines(text);
    parts[index] = line;
    return join(parts);
  };
  // The trusted comment and global signature of another file's signature by the same key:
  // each part verifies on its own, the pair does not.
  auto other_comment = lines(key_->sign(file("older", "an older release\n"), "kiv-desktop 0.1.0"));
  auto spliced = lines(good);
  spliced[2] = other_comment[2];
  spliced[3] = other_comment[3];

  const std::string bad_signature = "the release's signature does not verify: the file is not the one that was signed";
  const std::string not_minisign = "the release's signature is not a minisign signature: ";
  // Several rows stay valid up to the check they aim at. Cutting the signature line to 40
  // characters leaves proper Base64, but only 30 bytes where 74 are needed. Replacing its start
  // with RX keeps the length and turns the second letter of the algorithm into t, which is neither
  // of the two known ones.
  struct Case {
    const char* name;
    std::string signature;
    std::string content;
    std::string error;
  } cases[] = {
      {"another file", good, content + "!", bad_signature},
      {"a truncated file", good, content.substr(0, 10), bad_signature},
      {"legacy, another file", legacy, "x" + content, bad_signature},
      {"another key", by_other, content, "the release is signed by another key"},
      {"trusted comment changed", with_line(good, 2, "trusted comment: kiv-desktop 9.9.9"), content,
       "the release's trusted comment does not verify"},
      {"trusted comment of another signature", join(spliced), content, "the release's trusted comment does not verify"},
      {"empty", "", content, not_minisign + "expected four lines"},
      {"three lines", join({lines(good)[0], lines(good)[1], lines(good)[2]}), content,
       not_minisign + "expected four lines"},
      {"no untrusted comment", with_line(good, 0, "comment"), content,
       not_minisign + "the first line is not an untrusted comment"},
      {"signature line not Base64", with_line(good, 1, "RW%%"), content,
       not_minisign + "the signature line does not hold a signature"},
      {"signature line too short", with_line(good, 1, lines(good)[1].substr(0, 40)), content,
       not_minisign + "the signature line does not hold a signature"},
      {"unknown algorithm", with_line(good, 1, "RX" + lines(good)[1].substr(2)), content,
       not_minisign + "unknown signature algorithm"},
      {"no trusted comment", with_line(good, 2, "comment: x"), content,
       not_minisign + "the third line is not a trusted comment"},
      {"global signature missing", with_line(good, 3, ""), content, not_minisign + "expected four lines"},
      {"global signature not Base64", with_line(good, 3, "!!"), content,
       not_minisign + "the last line does not hold the global signature"},
  };
  for (const auto& c : cases) {
    auto why = verify(*key_, c.signature, c.content);
    ASSERT_TRUE(why.has_value()) << c.name;
    // Only the start is compared, since the message for another key goes on with the two key ids.
    EXPECT_EQ(why->substr(0, c.error.size()), c.error) << c.name << ": " << *why;
  }
  // Another key's id is named, and the expected one.
  auto why = verify(*key_, by_other, content);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(key_id_text(public_key(*other_).key_id)), std::string::npos) << *why;
  EXPECT_NE(why->find(key_id_text(public_key(*key_).key_id)), std::string::npos) << *why;
}

TEST_F(MinisignTest, WindowsLineBreaksAreAccepted) {
  const std::string content = "crlf";
  auto path = file("crlf", content);
  std::string signature = key_->sign(path, "t");
  std::string crlf;
  // Every line break becomes CR LF. The trusted comment is covered by the global signature, so a
  // CR left at its end would make verification fail; the parser has to drop it.
  for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(verify(*key_, crlf, content), std::nullopt);
}

TEST_F(MinisignTest, ConfiguredKeysThatAreNotKeysAreRefused) {
  const std::string pub = read_file(key_->public_file);
  const std::string key_line = pub.substr(pub.find('\n') + 1);
  const std::string prefix = "the update key is not a minisign public key: ";
  // RWQ= decodes to Ed, the right algorithm with no key behind it, so it is refused for its
  // length. The XX row has 42 bytes, the length of a real key (2 + 8 + 32), so that only the
  // algorithm is wrong.
  struct Case {
    const char* name;
    std::string configured;
    std::string error;
  } cases[] = {
      {"empty", "", "no update key is configured: this build cannot accept updates"},
      {"blank", "  \n", "no update key is configured: this build cannot accept updates"},
      {"not Base64", "not base64!", prefix + "it is not Base64"},
      {"the key line alone", base64(key_line), prefix + "expected a comment line, then the key line"},
      {"key line not a key", base64("untrusted comment: x\nRWQ=\n"), prefix + "the key line does not hold a key"},
      {"a secret key file", base64(read_file(key_->secret_file)), prefix + "the key line does not hold a key"},
      {"not Ed25519", base64("untrusted comment: x\n" + base64("XX" + std::string(40, 'a')) + "\n"),
       prefix + "the key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::failure_of(parse_minisign_public_key(c.configured)), c.error) << c.name;
  }
  auto parsed = parse_minisign_public_key(key_->public_base64 + "\n");
  EXPECT_TRUE(parsed) << parsed.error().message;
}

// Five bytes need eight characters, the last of them a pad. The same text is refused without its
// pad, with a space inside, or with anything after the pad, so a caller that accepts surrounding
// blanks has to strip them first.
TEST(Base64, DecodesOnlyStrictPaddedText) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("aGVsbG8"), std::nullopt);
  EXPECT_EQ(decode_base64("aGVs bG8="), std::nullopt);
  EXPECT_EQ(decode_base64("aGVsbG8=x"), std::nullopt);
}

}  // namespace
}  // namespace kiv::host
