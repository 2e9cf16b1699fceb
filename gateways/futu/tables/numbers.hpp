// The edge between Python's numbers and the gateway's arithmetic: which values count as numbers,
// and their conversions to whole shares, doubles and counts. Every call needs the GIL.
//
// A number is what the framework computes with: int, bool, float, numpy scalars, Decimal,
// Fraction, any object with __index__ or __float__. Text, bytes, sized objects (lists, tuples,
// arrays) and None are not, even where Python's operators would take them: "3" * 100 repeats the
// text instead of multiplying, and float("3") reads it. So every numeric argument and cell is
// checked here before it is multiplied, compared, rounded or sent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace brokerlink {
namespace py = pybind11;

/// Whether `value` is a number in the sense above.
bool is_number(py::handle value);

/// TypeError "<argument> must be a number, not <type>" unless `value` is a number.
void require_number(py::handle value, const char* argument);

/// A cell read where the broker sends a number: returned unchanged, or a TypeError naming the
/// column.
py::object number_cell(py::object value, py::handle column);

/// A balance or position figure: a number, or the client's marker "N/A" for a figure the
/// broker left out, both returned unchanged; anything else a TypeError naming the column.
py::object figure_cell(py::object value, py::handle column);

/// A number as a double (float(value)); TypeError naming `what` for anything else.
double as_double(py::handle value, const char* what);

/// int(value), truncated toward zero; objects that only have __float__ go through float.
/// ValueError for NaN and OverflowError for an infinity, as int() gives them.
py::object whole_number(py::handle value, const char* argument);

/// A count argument: any number, truncated to an int.
py::object integer_argument(py::handle value, const char* argument);

/// The number of bars asked for: `periods` becomes the truncated int; ValueError when negative.
std::int64_t periods_argument(py::object& periods);

/// The whole shares of `quantity` board lots of `lot_size` shares each, truncated toward zero,
/// without losing a share to binary rounding (1.15 lots of 100 are 115 shares, not 114). Both
/// must be numbers (TypeError naming quantity or lot_size).
py::object shares_of_lots(py::handle quantity, py::handle lot_size);

/// The number of crypto steps a positive quantity is rounded up to; a NaN or an infinity (or a
/// quantity that overflows when divided by the step) fails as math.ceil fails on it.
double crypto_step_count_of(double quantity);

}  // namespace brokerlink

namespace brokerlink {

/// Why a fill or price cell cannot be used, or `none`. Missing cells, masked values
/// (numpy.ma.masked) and anything that is not a number (numeric text too, unless allowed) are
/// `not_a_number`; text that does not read as a number `unreadable`; NaN and infinities
/// `not_finite`; values below zero `negative`.
enum class CellProblem { none, not_a_number, unreadable, not_finite, negative };

/// Reads a fill or price cell into `out`, with numeric text read as float() reads it where
/// `text_allowed`.
CellProblem read_fill_cell(py::handle value, bool text_allowed, double& out);

/// What a problem is, for a line: "is not a number", "is not finite", ...
const char* cell_problem_text(CellProblem problem);

/// A fill or price cell as a double: TypeError naming the column for a value that is not a
/// number, ValueError for unreadable text, a NaN, an infinity or a negative value.
double fill_cell(py::handle value, py::handle column, bool text_allowed);

}  // namespace brokerlink
