/*
 * Supplies an attach_account that leaves the member set untouched, ignoring both arguments.
 */
#include "members.hpp"

namespace brokerlink {

void attach_account(const GatewayClasses&, MemberSet&) {}

}  // namespace brokerlink
