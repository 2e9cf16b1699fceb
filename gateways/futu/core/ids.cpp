// Identifiers made by the gateway.
#include "core/ids.hpp"

#include <cctype>

namespace brokerlink::core {

std::string uuid4_text(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string order_remark_start(std::string_view token) {
  std::string out(kRemarkPrefix);
  out.append(token);
  out.push_back('-');
  return out;
}

std::string hex_token(std::array<std::uint8_t, 8> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::uint8_t byte : b) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

namespace {

/// `text` with ASCII letters lowered and surrounding blanks (and a trailing full stop) cut.
std::string folded(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && (std::isspace(static_cast<unsigned char>(text[last - 1])) ||
                          text[last - 1] == '.')) {
    --last;
  }
  std::string out;
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  return out;
}

}  // namespace

bool answer_never_came(std::string_view message) {
  const std::string text = folded(message);
  // The client's own texts are "Disconnect" and "PacketErr.Timeout"; other refusals may
  // mention a timeout of their own ("order timeout"), so only the client's forms count.
  return text == "disconnect" || text.find("packeterr.timeout") != std::string::npos;
}

}  // namespace brokerlink::core
