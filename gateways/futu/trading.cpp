#include "members.hpp"

namespace brokerlink {

void attach_trading(const GatewayClasses&, MemberSet&) {}

}  // namespace brokerlink
