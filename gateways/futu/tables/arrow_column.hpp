// Text columns held in Arrow arrays (pandas' string dtypes when pyarrow is installed), read
// straight from their buffers through the Arrow C data interface instead of one Python
// `__getitem__` per cell.
//
// The Arrow data the pandas array is a view of (a chunked array) is exported once through the
// `__arrow_c_stream__` capsule protocol; its chunks stay alive until the column is dropped.
// Only plain utf8 and large_utf8 data is taken (no dictionary, no extension type): pandas gives
// a present cell of those as the str its UTF-8 bytes decode to, which is what `at` returns.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// The structs of the Arrow C data interface: a stable ABI, declared here so that nothing links
/// against Arrow.
namespace arrow_abi {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};
}  // namespace arrow_abi

/// The cells of an Arrow text column. GIL must be held for every call, the destructor included.
class ArrowTextColumn {
 public:
  /// The text column behind `array` (a pandas array backed by Arrow data) when that data is
  /// utf8 or large_utf8 with `rows` items in all (any number when `rows` is negative); else
  /// nothing, with no Python error left set.
  static std::shared_ptr<const ArrowTextColumn> of(py::handle array, Py_ssize_t rows);

  ArrowTextColumn() = default;
  ArrowTextColumn(const ArrowTextColumn&) = delete;
  ArrowTextColumn& operator=(const ArrowTextColumn&) = delete;
  ~ArrowTextColumn();

  Py_ssize_t size() const { return rows_; }

  /// array[row] for 0 <= row < size(), `array` being the one the column came from: a present
  /// cell decoded once into a str; a missing cell, or one that is not valid UTF-8, is the
  /// array's own answer.
  py::object at(py::handle array, Py_ssize_t row) const;

  /// Whether the cell at 0 <= row < size() is present and all ASCII (then array[row] is the str
  /// of those characters); `out` then views its bytes (valid while the column lives).
  bool ascii_at(Py_ssize_t row, std::string_view& out) const;

  /// The UTF-8 bytes of every cell, in row order, viewing the column's buffers (valid while the
  /// column lives); false when a cell is missing or unreadable.
  bool texts(std::vector<std::string_view>& out) const;

 private:
  struct Chunk {
    int64_t first_row;  // of the column
    int64_t offset;     // of the chunk's first item in its buffers
    const uint8_t* validity;  // nullptr when every item is present
    const void* offsets;      // int32_t or int64_t, by large_
    const char* data;
  };
  enum class Cell { kPresent, kMissing, kUnreadable };
  /// Whether the cell at `row` is present (then `out` holds its bytes) or missing; unreadable
  /// for offsets out of order.
  Cell bytes_of(Py_ssize_t row, std::string_view& out) const;

  std::vector<arrow_abi::ArrowArray> arrays_;  // owned: released by the destructor
  std::vector<Chunk> chunks_;
  bool large_ = false;
  Py_ssize_t rows_ = 0;
  mutable py::object missing_;  // the array's answer for a missing cell, once asked
};

}  // namespace brokerlink
