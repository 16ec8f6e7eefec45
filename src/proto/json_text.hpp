#pragma once
// Text helpers of the JSON forms.

#include <string>
#include <string_view>

namespace zuv::proto::detail {

// A finite double in the shortest form that reads back as the same value, ".0" on integral
// values and exponent form outside 1e-5..1e16. Replies always sign the exponent ("1e+16",
// "1.5e-7"); reader texts sign only a negative one ("1e16").
enum class ExponentSign { Always, NegativeOnly };
void append_shortest(std::string& out, double value, ExponentSign sign);

}  // namespace zuv::proto::detail
