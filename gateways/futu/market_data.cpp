/*
 * Defines an attach_market_data that adds nothing to the member set.
 */
#include "members.hpp"

namespace brokerlink {

void attach_market_data(const GatewayClasses&, MemberSet&) {}

}  // namespace brokerlink
