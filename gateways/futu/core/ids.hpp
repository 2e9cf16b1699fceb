// Identifiers made by the gateway.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brokerlink::core {

/// The canonical text of a random version-4 UUID built from 16 random bytes: 36 lowercase
/// hexadecimal digits and hyphens in groups of 8-4-4-4-12.
std::string uuid4_text(std::array<std::uint8_t, 16> random_bytes);

}  // namespace brokerlink::core
