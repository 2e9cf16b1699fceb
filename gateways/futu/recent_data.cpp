/*
 * Supplies attach_recent_data as an empty step that attaches nothing.
 */
#include "members.hpp"

namespace brokerlink {

void attach_recent_data(const GatewayClasses&, MemberSet&) {}

}  // namespace brokerlink
