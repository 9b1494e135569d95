/*
 * Parses minisign keys and signatures and checks a file against them with libsodium. The parsers
 * unpack Base64 lines into fixed arrays after checking their exact length. A MinisignVerifier
 * takes the parsed key and signature, is fed the file through update, and gives its verdict once
 * in finish. check_comment needs no file bytes, so it can run before the first update. Two
 * signatures are involved: one over the file, and a global one over that signature plus the
 * trusted comment.
 */
#include "plugins/updater_minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kiv::host {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Includes its space, because the signed comment text starts right after it. The untrusted prefix
// has none, since the text behind it is not used.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It gives 1 when the library was
  // already started, which is fine too; only a negative value is failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a small text file; "\r\n" counts as one break, a last break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Does no bounds check: the caller must have made sure that `bytes` holds at least offset + N
// bytes.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // An upper bound, cut to the real length below: 56 characters reserve 45 bytes and decode to at
  // most 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success. Comparing `end` with the text's end is what refuses "QUJD\n", where decoding stops
  // before the line break.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string key_id_text(const MinisignKeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // minisign keeps the id little-endian and prints it as a number: no leading zeros.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    // High digit first, and zeros are skipped until a digit has been written. An id starting 0D 50
    // with zeros after it reads from the back as 50, 0D and gives "500D".
    for (unsigned digit : {static_cast<unsigned>(*it >> 4), *it & 0xFu}) {
      if (!out.empty() || digit != 0) out += kDigits[digit];
    }
  }
  return out.empty() ? "0" : out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file) {
  auto refuse = [](std::string why) { return fail("the update key is not a minisign public key: " + std::move(why)); };
  // The configured text may carry blanks or a line break around it, which decode_base64 would
  // refuse.
  base64_of_file = trim(base64_of_file);
  if (base64_of_file.empty()) return fail("no update key is configured: this build cannot accept updates");
  auto file = decode_base64(base64_of_file);
  if (!file) return refuse("it is not Base64");
  // The lines are views into *file, so `file` must stay alive until the key line is decoded. Lines
  // after the second are ignored.
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix)) {
    return refuse("expected a comment line, then the key line");
  }
  auto key_line = decode_base64(trim(lines[1]));
  // 42 bytes: two of algorithm, eight of key id from offset 2, and 32 of key from offset 10. The
  // exact size is what makes both copies below stay in range.
  if (!key_line || key_line->size() != 2 + 8 + 32) return refuse("the key line does not hold a key");
  if (key_line->compare(0, 2, "Ed") != 0) return refuse("the key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_to(key.key_id, *key_line, 2);
  copy_to(key.key, *key_line, 10);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto refuse = [](std::string why) {
    return fail("the release's signature is not a minisign signature: " + std::move(why));
  };
  // Empty lines at the end are dropped before the count, so extra final line breaks do no harm,
  // while an empty line between the others does.
  auto lines = lines_of(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return refuse("expected four lines");
  if (!starts_with(lines[0], kUntrustedPrefix)) return refuse("the first line is not an untrusted comment");
  auto signature_line = decode_base64(trim(lines[1]));
  // 74 bytes, laid out like the key line but with a 64-byte signature from offset 10.
  if (!signature_line || signature_line->size() != 2 + 8 + 64)
    return refuse("the signature line does not hold a signature");
  MinisignSignature signature;
  auto algorithm = signature_line->substr(0, 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return refuse("unknown signature algorithm");
  }
  copy_to(signature.key_id, *signature_line, 2);
  copy_to(signature.signature, *signature_line, 10);
  if (!starts_with(lines[2], kTrustedPrefix)) return refuse("the third line is not a trusted comment");
  // Kept untrimmed, unlike the Base64 lines: the global signature covers these exact bytes, and a
  // lost blank would make it fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global || global->size() != 64) return refuse("the last line does not hold the global signature");
  copy_to(signature.global_signature, *global, 0);
  return signature;
}

// Defined here so that the header needs no sodium.h.
struct MinisignVerifier::Hash {
  crypto_generichash_state state;
};

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
  // The result is not used here, as a constructor has no Result to return; check_comment and
  // finish ask again and report it.
  sodium_ready();
  if (signature_.prehashed) {
    // From here on a null hash_ means the legacy form. The verifier owns this object, and copying
    // is deleted in the header because two owners would free it twice.
    hash_ = new Hash;
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

MinisignVerifier::~MinisignVerifier() { delete hash_; }

// How the file is split into chunks does not matter, only their order. The legacy form holds the
// whole file in memory until finish.
void MinisignVerifier::update(std::span<const std::uint8_t> chunk) {
  if (hash_) {
    crypto_generichash_update(&hash_->state, chunk.data(), chunk.size());
  } else {
    whole_file_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
}

Result<> MinisignVerifier::check_comment() const {
  if (!sodium_ready()) return fail("the signature check is unavailable (libsodium failed to start)");
  if (signature_.key_id != key_.key_id) {
    return fail("the release is signed by another key (key id " + key_id_text(signature_.key_id) + ", expected " +
                key_id_text(key_.key_id) + ")");
  }
  // The message is the 64 signature bytes followed by the comment, so a comment taken from another
  // signature file does not verify with this one.
  std::string global_message(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
  global_message += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key_.key.data()) != 0) {
    return fail("the release's trusted comment does not verify");
  }
  return {};
}

Result<> MinisignVerifier::finish() {
  if (!sodium_ready()) return fail("the signature check is unavailable (libsodium failed to start)");
  // The ids differ, so check_comment is sure to fail, and it words the reason with both ids.
  if (signature_.key_id != key_.key_id) return check_comment();
  int verified;
  if (hash_) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // Ends the hash: no update or second finish may follow. The digest length must equal the one
    // given to crypto_generichash_init.
    crypto_generichash_final(&hash_->state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_.signature.data(),
                                           reinterpret_cast<const unsigned char*>(whole_file_.data()),
                                           whole_file_.size(), key_.key.data());
  }
  if (verified != 0) return fail("the release's signature does not verify: the file is not the one that was signed");
  // A matching file is not enough; the comment has its own signature and must verify as well.
  return check_comment();
}

}  // namespace kiv::host
