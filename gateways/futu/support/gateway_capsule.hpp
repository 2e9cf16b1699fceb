// A C++ object kept per gateway, in a capsule in the gateway's instance dict. A gateway holds
// these, each made at its first use and freed with the instance dict:
//   _order_records    the per-order records (orders/order_records.hpp): the open orders and a
//                     bounded window of recent final ones; emptied by close()
//   _trade_accounts   the account list as last read (orders/trade_accounts.hpp); dropped after
//                     a reconnect and after a refusal naming an account
//   _reconnect_state  whether the unlock after the last reconnect was refused
//   _catch_up         the catch-up's round and retry-timer state (orders/catch_up_timer.hpp);
//                     its timer stopped by close()
//   _unknown_orders   the remark token and counter, and the orders whose answer never came,
//                     each until found, given up or close() (orders/unknown_orders.hpp)
#pragma once

#include <memory>

#include "pyutil.hpp"

namespace brokerlink {

/// Capsule destructor of a `Held` made by gateway_capsule.
template <typename Held>
void delete_held(PyObject* capsule) {
  delete static_cast<Held*>(PyCapsule_GetPointer(capsule, Held::kCapsuleName));
}

/// The capsule under `key` in the instance dict of `self`, holding a `Held` created on first use;
/// a foreign object under the key is a TypeError with the message `foreign`. The returned capsule
/// owns the object: keep it while using the object. GIL must be held.
template <typename Held>
py::object gateway_capsule(py::handle self, py::handle key, const char* foreign) {
  py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    auto held = std::make_unique<Held>();
    py::object capsule =
        steal_or_throw(PyCapsule_New(held.get(), Held::kCapsuleName, &delete_held<Held>));
    held.release();  // owned by the capsule now
    // setdefault: of two threads creating one at once, both end up with the same one.
    found = PyDict_SetDefault(dict.ptr(), key.ptr(), capsule.ptr());
    if (found == nullptr) throw py::error_already_set();
  }
  if (!PyCapsule_IsValid(found, Held::kCapsuleName)) raise(PyExc_TypeError, foreign);
  return py::reinterpret_borrow<py::object>(found);
}

/// The capsule under `key` in the instance dict of `self` when it holds a `Held`, never creating
/// one; else an empty object. GIL must be held.
template <typename Held>
py::object existing_gateway_capsule(py::handle self, py::handle key) {
  py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (found == nullptr || !PyCapsule_IsValid(found, Held::kCapsuleName)) return py::object();
  return py::reinterpret_borrow<py::object>(found);
}

/// The object inside a capsule returned by gateway_capsule.
template <typename Held>
Held& held_in(py::handle capsule) {
  return *static_cast<Held*>(PyCapsule_GetPointer(capsule.ptr(), Held::kCapsuleName));
}

}  // namespace brokerlink
