// The secret that lets a caller into the bridge: anything on this machine can reach a loopback
// port, so only the holder of this value (the page we served, the one who started us) may call.
#pragma once

#include <string>
#include <string_view>

namespace dd::server {

// 64 lowercase hexadecimal digits of 32 bytes from the kernel's random source (getrandom).
// Throws std::system_error when the kernel gives none.
std::string makeToken();

// Whether `given` equals `expected`, in time that depends only on their lengths, so that a
// caller cannot learn the token one byte at a time from response times.
bool tokensEqual(std::string_view given, std::string_view expected);

}  // namespace dd::server
