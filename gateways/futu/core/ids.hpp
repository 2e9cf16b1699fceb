// Identifiers made by the gateway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brokerlink::core {

/// The canonical text of a random version-4 UUID built from 16 random bytes: 36 lowercase
/// hexadecimal digits and hyphens in groups of 8-4-4-4-12.
std::string uuid4_text(std::array<std::uint8_t, 16> random_bytes);

/// The longest remark the broker client sends with an order, in UTF-8 bytes.
constexpr std::size_t kRemarkLimit = 64;
/// The start of every remark the gateway gives its orders.
constexpr std::string_view kRemarkPrefix = "tk-";

/// What the remarks of a gateway's orders start with: the prefix, the gateway's own token (drawn
/// once per gateway) and "-". The remark of its order number `serial` follows it with the
/// number's decimal digits, so no two orders of any gateways share one: at most 24 bytes
/// besides the token.
std::string order_remark_start(std::string_view token);

/// The 16 lowercase hexadecimal digits of 8 random bytes.
std::string hex_token(std::array<std::uint8_t, 8> random_bytes);

/// Whether a broker call's error text says that no answer came (the connection dropped while
/// the request was in flight, or the client gave up waiting), rather than a refusal.
bool answer_never_came(std::string_view message);

}  // namespace brokerlink::core
