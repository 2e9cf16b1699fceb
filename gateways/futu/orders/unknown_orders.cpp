// The remark of each order and the orders whose answer never came.
#include "unknown_orders.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "catch_up_timer.hpp"
#include "core/ids.hpp"
#include "support/gateway_capsule.hpp"
#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

// The remark is a random start, drawn once for this object, followed by a serial number: with
// start S, serials 7 and 8 give S7 and S8. The serial goes up before it is used, so a call that
// fails while making the string skips a number and does not repeat one.
py::str UnknownOrders::next_remark() {
  if (remark_start_.empty()) {
    py::object fresh = call(pf.urandom, {py::int_(8)});
    std::array<std::uint8_t, 8> bytes{};
    // Type and size are checked first because the copy below reads exactly 8 bytes from the
    // object's buffer.
    if (!PyBytes_Check(fresh.ptr()) || PyBytes_GET_SIZE(fresh.ptr()) != 8) {
      raise(PyExc_SystemError, "os.urandom did not give the bytes asked for");
    }
    std::memcpy(bytes.data(), PyBytes_AS_STRING(fresh.ptr()), bytes.size());
    // Another thread may have drawn one while os.urandom ran: the first one drawn stays.
    if (remark_start_.empty()) remark_start_ = core::order_remark_start(core::hex_token(bytes));
  }
  // The text made in place: the start and the digits are ASCII.
  char digits[24];
  const auto made = std::to_chars(std::begin(digits), std::end(digits), ++serial_);
  // to_chars writes no terminating null, so the length comes from the end pointer it returns.
  const size_t count = static_cast<size_t>(made.ptr - digits);
  const size_t start = remark_start_.size();
  // A maximum character of 127 gives a compact ASCII string with one byte per character, which is
  // what lets the two memcpy calls fill it.
  py::str remark = steal_or_throw<py::str>(
      PyUnicode_New(static_cast<Py_ssize_t>(start + count), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(remark.ptr()), remark_start_.data(), start);
  std::memcpy(PyUnicode_1BYTE_DATA(remark.ptr()) + start, digits, count);
  return remark;
}

// Gives copies, so a caller can go through them while entries are taken out.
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

bool UnknownOrders::take(const std::string& remark, Entry& out) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->remark != remark) continue;
    // Moved out before the erase destroys the element; `out` is left untouched when no entry
    // matches.
    out = std::move(*it);
    entries_.erase(it);
    return true;
  }
  return false;
}

// False means either that the entry stays for another round or that no entry has this remark. With
// a limit of 3, misses 1 and 2 return false, and the third removes the entry and hands it over in
// `out`.
bool UnknownOrders::count_miss(const std::string& remark, Entry& out) {
  for (Entry& e : entries_) {
    if (e.remark != remark) continue;
    if (++e.misses < kRoundsBeforeGivingUp) return false;
    // take() erases from the vector being looped over, so the loop must end here.
    return take(remark, out);
  }
  return false;
}

py::object unknown_orders_of(py::handle self) {
  return gateway_capsule<UnknownOrders>(self, nm._unknown_orders,
                                        "_unknown_orders is not this gateway's unknown orders");
}

UnknownOrders& unknown_in(py::handle capsule) { return held_in<UnknownOrders>(capsule); }

void stop_looking_for_unknown_orders(py::handle self) {
  py::object capsule = existing_gateway_capsule<UnknownOrders>(self, nm._unknown_orders);
  if (!capsule) return;  // no order was ever sent
  for (const UnknownOrders::Entry& entry : unknown_in(capsule).take_all()) {
    print_line(concat({catch_up_speaker(self), py::str(" stopped looking for the order "),
                       entry.order, py::str(" sent with the remark "), py::str(entry.remark),
                       py::str(" at close: its answer was lost and no catch-up round found it, "
                               "so it stays pending (look for it at the broker)")}));
  }
}

}  // namespace brokerlink
