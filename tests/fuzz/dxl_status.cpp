// A Dynamixel status packet as it comes back through the MSP passthrough, checked as the bus
// bridge checks it and decoded by every read of the register map. Besides the sanitizers' checks:
// accepted parameters lie inside the packet and rebuild it exactly; each refusal is the first
// check the packet fails; and every read decodes from exactly the bytes it asked for (an offset
// of the table past its read would show as a heap overflow on that copy).

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "dxl/methods.hpp"
#include "dxl/packet.hpp"
#include "dxl/registers.hpp"

namespace {

using zuv::dxl::ByteView;
using zuv::dxl::Bytes;
using zuv::dxl::DxlError;

void check_verdict(ByteView r) {
    const auto parameters = zuv::dxl::check_status(r);
    if (!parameters) {
        const auto kind = parameters.error().kind;
        if (parameters.error().text().empty()) std::abort();
        const bool short_reply = r.size() < 6;
        if ((kind == DxlError::Kind::EmptyResponse) != short_reply) std::abort();
        if (kind == DxlError::Kind::StatusError && (r[4] == 0 || parameters.error().status != r[4])) std::abort();
        if (kind == DxlError::Kind::Timeout) std::abort();  // never a verdict on bytes
        return;
    }
    const std::size_t len = r[3];
    if (r.size() < len + 4 || r[0] != 0xFF || r[1] != 0xFF || r[4] != 0) std::abort();
    if (parameters->data() != r.data() + 5 || parameters->size() != len - 2) std::abort();
    // What was accepted is a well-formed packet: built again from its parts it is the same bytes.
    const Bytes rebuilt = zuv::dxl::status_packet(r[2], 0, *parameters);
    if (!std::ranges::equal(rebuilt, r.first(len + 4))) std::abort();
}

// Every read of the table on the parameters, as the service decodes a reply it accepted.
void decode_every_read(ByteView parameters) {
    zuv::dxl::for_each_method([&](const auto& row) {
        if constexpr (requires { row.fields; row.length; }) {
            if (parameters.size() < row.length) return;  // the bridge's "size mismatch"
            const Bytes exact(parameters.begin(), parameters.begin() + row.length);
            (void)zuv::dxl::decode(row, exact);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView reply(data, size);
    check_verdict(reply);
    if (const auto parameters = zuv::dxl::check_status(reply)) decode_every_read(*parameters);
    return 0;
}
