// Ordering of order updates that arrive out of order (pushes on one thread, query answers on
// another): which update is older than what was applied already.
#pragma once

#include <string>

namespace brokerlink::core {

/// How far an order has come by the broker's status.
enum class Stage {
  working = 0,     // submitted, partly filled, not yet accepted, ...
  cancelling = 1,  // a cancellation under way: fills may still come
  final = 2,       // filled, cancelled, failed or deleted: nothing follows
};

/// What an order update says about the order's progress.
struct OrderProgress {
  double filled = 0.0;   // cumulative fill in broker units; NaN when not a number
  std::string updated;   // the broker's update time text; "" when unknown
  Stage stage = Stage::working;
  bool rollback = false; // the broker rolled a fill back (the one legitimate step down)
  std::string status;    // the broker's status text, to tell a repeat ("" when not a str)
};

/// Whether `next` says nothing `latest` did not: the same fill, update time and status.
bool is_repeat(const OrderProgress& latest, const OrderProgress& next);

/// Whether `next` must change nothing because `latest` (the newest update applied) is newer.
/// A rolled-back fill is applied unless stamped before `latest`; after one, updates stamped
/// before it are outdated whatever their fill. Otherwise the fill never goes down, a final
/// stage is never followed by another one, and of two updates with the same fill the one of a
/// lower stage, or of the same stage stamped earlier, is outdated. Update times are compared as
/// texts ("yyyy-MM-dd HH:mm:ss[.fff]" sorts by time); an unknown time or fill decides nothing.
bool is_outdated(const OrderProgress& latest, const std::string& rollback_time,
                 const OrderProgress& next);

}  // namespace brokerlink::core
