// The remark of each order and the orders whose answer never came.
#include "unknown_orders.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "core/ids.hpp"
#include "support/gateway_capsule.hpp"
#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

// The token is drawn on the first call and kept, so later remarks of this object differ only by
// their serial number.
std::string UnknownOrders::next_remark() {
  if (token_.empty()) {
    py::object fresh = call(pf.urandom, {py::int_(8)});
    std::array<std::uint8_t, 8> bytes{};
    // The size is checked before the memcpy below, which reads exactly 8 bytes from the object.
    if (!PyBytes_Check(fresh.ptr()) || PyBytes_GET_SIZE(fresh.ptr()) != 8) {
      raise(PyExc_SystemError, "os.urandom did not give the bytes asked for");
    }
    std::memcpy(bytes.data(), PyBytes_AS_STRING(fresh.ptr()), bytes.size());
    // Another thread may have drawn one while os.urandom ran: the first one drawn stays.
    if (token_.empty()) token_ = core::hex_token(bytes);
  }
  return core::order_remark(token_, ++serial_);
}

// Returns copies in stored order, so a caller may call take() or count_miss() while walking the
// result.
std::vector<UnknownOrders::Entry> UnknownOrders::of_env(TradeEnv env) const {
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.env == env) out.push_back(e);
  }
  return out;
}

bool UnknownOrders::has(const std::string& remark) const {
  for (const Entry& e : entries_) {
    if (e.remark == remark) return true;
  }
  return false;
}

// Hands the entry over and forgets it; when no entry has the remark, `out` is left untouched.
bool UnknownOrders::take(const std::string& remark, Entry& out) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->remark != remark) continue;
    // Moved out before erase() destroys the element and invalidates the iterator.
    out = std::move(*it);
    entries_.erase(it);
    return true;
  }
  return false;
}

// True only when this miss reaches the limit and the entry has moved to `out`; false means either
// still waiting or not found.
bool UnknownOrders::count_miss(const std::string& remark, Entry& out) {
  for (Entry& e : entries_) {
    if (e.remark != remark) continue;
    if (++e.misses < kRoundsBeforeGivingUp) return false;
    return take(remark, out);
  }
  return false;
}

py::object unknown_orders_of(py::handle self) {
  return gateway_capsule<UnknownOrders>(self, nm._unknown_orders,
                                        "_unknown_orders is not this gateway's unknown orders");
}

// The reference points into what the capsule holds, so keep the capsule from unknown_orders_of()
// alive while using it.
UnknownOrders& unknown_in(py::handle capsule) { return held_in<UnknownOrders>(capsule); }

}  // namespace brokerlink
