#pragma once
// Text fields of flight-controller replies. Firmware strings are raw bytes of unknown quality;
// they become valid UTF-8 by replacing each maximal ill-formed subsequence with U+FFFD, the
// substitution browsers use. Nothing is trimmed: NUL bytes and padding stay.

#include <string>

#include "msp/payload/bytes.hpp"

namespace zuv::msp::payload {

std::string lossy_utf8(Bytes bytes);

}  // namespace zuv::msp::payload
