// Release signatures in the minisign format: the public key the program is built with, the
// signature file published beside each release, and their check with libsodium (Ed25519).
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::host {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED" (minisign's default): the signature covers the file's BLAKE2b-512 hash; "Ed" (the
  // legacy form, `minisign -l`): the file itself.
  bool prehashed = true;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", covered by the global signature.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding, the whole text and nothing else.
std::optional<std::string> decode_base64(std::string_view text);

// The key as configured: Base64 of the two-line public-key file (a comment line, then the key
// line). Fails with the reason.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file);

// A signature file: untrusted comment, signature line, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The key id as minisign prints it: upper-case hexadecimal of the number, without leading
// zeros ("A0196897556500D").
std::string key_id_text(const MinisignKeyId& id);

// Checks a file against a signature as it arrives, chunk by chunk.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::span<const std::uint8_t> chunk);
  void update(std::string_view chunk) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }
  // Before any byte of the file: succeeds when the signature is by our key and its trusted
  // comment verifies (which makes the comment safe to read); else fails with why not.
  Result<> check_comment() const;
  // Succeeds when the file, the key id and the trusted comment all verify; else fails with why not.
  Result<> finish();

 private:
  struct Hash;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  Hash* hash_ = nullptr;    // prehashed signatures
  std::string whole_file_;  // legacy signatures sign the file itself
};

}  // namespace kiv::host
