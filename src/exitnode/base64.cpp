/*
 * Converts between bytes and padded base64 text through one alphabet and a reverse table derived
 * from it at compile time. Decoding checks the whole text before it produces a byte: first the
 * groups before the last, then the shape, padding and spare bits of the last group. The bit loop
 * can therefore run without any error path, and a failure never yields partial output.
 */
#include "exitnode/base64.hpp"

#include <array>
#include <cstddef>

namespace kiv::exitnode {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kNotSymbol = 0xFF;

// Inverts kAlphabet: each symbol's byte indexes its 6-bit value, and the other entries hold
// kNotSymbol, which no value from 0 to 63 can equal. The pad is not in the alphabet, so it counts
// as no symbol too.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNotSymbol;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// The cast matters where char is signed: a byte above 127 would otherwise become a negative index.
std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }
bool is_symbol(char c) { return value_of(c) != kNotSymbol; }

// Reports the byte as a decimal number, so '!' at offset 2 gives "Invalid symbol 33, offset 2.".
std::unexpected<Error> invalid_symbol(char c, std::size_t offset) {
  return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) +
              ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::vector<std::uint8_t>{};

  // A stray last character after whole groups is reported before anything else in the text.
  if (n % 4 == 1 && !is_symbol(text[n - 1]) && text[n - 1] != kPad) return invalid_symbol(text[n - 1], n - 1);

  // The last group is the final one to four characters; every group before it must be four
  // symbols.
  const std::size_t last_start = n % 4 == 0 ? n - 4 : n - n % 4;
  // Padding before the last group fails here as well: "QQ==QUJD" is refused at offset 2.
  for (std::size_t i = 0; i < last_start; ++i) {
    if (!is_symbol(text[i])) return invalid_symbol(text[i], i);
  }

  std::size_t symbols = 0, pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = last_start; i < n; ++i) {
    const char c = text[i];
    const std::size_t place = i - last_start;
    if (c == kPad) {
      // A group needs two symbols to carry even one byte, so a pad in its first or second place is
      // refused.
      if (place < 2) return invalid_symbol(c, i);
      if (pads == 0) first_pad = i;
      ++pads;
    } else if (is_symbol(c)) {
      // Blames the pad rather than the symbol after it: "QQ=A" reports offset 2.
      if (pads > 0) return invalid_symbol(kPad, first_pad);
      ++symbols;
    } else {
      return invalid_symbol(c, i);
    }
  }

  // A lone symbol holds 6 bits, less than a byte: "QUJDQ" fails with length 5.
  if (symbols == 1) return fail("Invalid input length: " + std::to_string(n));
  // Unpadded or half-padded endings such as "QQ" and "QQ=" stop here.
  if (symbols + pads != 4) return fail("Invalid padding");

  // Two symbols carry 12 bits of which 8 are data, three carry 18 of which 16 are.
  const std::size_t last_symbol = last_start + symbols - 1;
  // "QQ==" passes because Q is 16, whose low four bits are zero; "QR==" fails because R is 17.
  // This leaves one accepted spelling for each byte sequence.
  const std::uint8_t unused_mask = symbols == 2 ? 0x0F : symbols == 3 ? 0x03 : 0x00;
  if (value_of(text[last_symbol]) & unused_mask) {
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last_symbol])) + ", offset " +
                std::to_string(last_symbol) + ".");
  }

  std::vector<std::uint8_t> out;
  out.reserve(last_start / 4 * 3 + (symbols - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  // Stops before the pads. For "QUI=", 16 and 20 make 1044 in 12 bits: 65 goes out and 4 stays in
  // 4 bits. Adding 8 makes 264 in 10 bits: 66 goes out and 2 zero bits are left over.
  for (std::size_t i = 0; i < last_start + symbols; ++i) {
    acc = (acc << 6) | value_of(text[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups, so four bytes reserve eight characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  // Zero to two bytes remain, shifted to the top of a 24-bit group with zeros below. The byte 0x41
  // becomes "QQ==", and 0x41 0x42 becomes "QUI=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.append(2, kPad);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kPad);
  }
  return out;
}

}  // namespace kiv::exitnode
