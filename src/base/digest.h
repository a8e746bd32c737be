// Hexadecimal text and SHA-256 digests. Every hexadecimal digit the program writes comes from
// here, so that a token, a file name and a UUID never disagree about case or width.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dd::base {

enum class HexCase { kLower, kUpper };

// The two digits of `byte`, high nibble first, appended to `out`.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// Two digits per byte, in order.
std::string hexEncode(std::span<const unsigned char> bytes, HexCase letters = HexCase::kLower);
std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char digit);

// The bytes that hexEncode() gave `text` for, in either case; nothing for an odd length or a
// character that is no digit.
std::optional<std::string> hexDecode(std::string_view text);

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of `data`. OpenSSL fails only when it cannot allocate; the digest is then all
// zeros, so that names made from it keep their length.
Sha256Digest sha256(std::string_view data);

// The same as 64 lower-case digits.
std::string sha256Hex(std::string_view data);

// The SHA-256 of everything from the descriptor's offset to its end, as 64 lower-case digits,
// read a chunk at a time. The errno of a failed read, or a message when OpenSSL fails.
Result<std::string> sha256HexOfFile(int fd);

}  // namespace dd::base
