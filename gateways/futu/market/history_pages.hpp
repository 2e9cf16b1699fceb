// The lazy sequence of history pages over the quote context's request_history_kline.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// The eight request arguments, fixed when the sequence is made (already checked), and the
/// gateway whose quote_ctx is asked.
struct HistoryRequest {
  py::object gateway, code, start, end, ktype, autype, fields, max_count, extended_time;
};

/// Makes the page-sequence type. GIL must be held; call once at load.
void init_history_pages();

/// A new page sequence, a Python iterator over the result tables of request_history_kline.
/// No broker call is made before the first pull. GIL must be held.
py::object make_history_pages(const HistoryRequest& request);

/// Every page the sequence of `request` would yield, asked for the same way, without making
/// the sequence. GIL must be held.
std::vector<py::object> drain_history_pages(const HistoryRequest& request);

}  // namespace brokerlink
