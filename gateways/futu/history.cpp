/*
 * Provides an attach step that registers nothing, leaving the member set unchanged.
 */
#include "members.hpp"

namespace brokerlink {

void attach_history(const GatewayClasses&, MemberSet&) {}

}  // namespace brokerlink
