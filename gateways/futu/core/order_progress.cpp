// Ordering of order updates that arrive out of order.
#include "core/order_progress.hpp"

namespace brokerlink::core {

namespace {

/// a is stamped strictly before b; false when either time is unknown.
bool earlier(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && a < b;
}

}  // namespace

bool is_outdated(const OrderProgress& latest, const std::string& rollback_time,
                 const OrderProgress& next) {
  if (next.rollback) return earlier(next.updated, latest.updated);
  if (earlier(next.updated, rollback_time)) return true;
  if (latest.stage == Stage::final && next.stage != Stage::final) return true;
  // Comparisons with NaN are false: an unknown fill neither wins nor loses here.
  if (next.filled < latest.filled) return true;
  if (next.filled == latest.filled) {
    if (next.stage < latest.stage) return true;
    if (next.stage == latest.stage && earlier(next.updated, latest.updated)) return true;
  }
  return false;
}

bool is_repeat(const OrderProgress& latest, const OrderProgress& next) {
  return next.filled == latest.filled && next.updated == latest.updated &&
         next.status == latest.status && !next.status.empty();
}

}  // namespace brokerlink::core
