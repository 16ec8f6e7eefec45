#pragma once
// Text helpers of the JSON forms.

#include <string>
#include <string_view>

namespace zuv::proto::detail {

// A finite double in the shortest form that reads back as the same value, ".0" on integral
// values and exponent form outside 1e-5..1e16 (the form JSON replies and JSON reader texts use).
void append_shortest(std::string& out, double value);

}  // namespace zuv::proto::detail
