// Arrow text columns read through the Arrow C data interface.
#include "arrow_column.hpp"

#include <algorithm>
#include <cstring>

#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

using arrow_abi::ArrowArray;
using arrow_abi::ArrowArrayStream;
using arrow_abi::ArrowSchema;

/// Interned once, never released (like the module's names table). GIL must be held.
py::handle interned(PyObject*& slot, const char* text) {
  if (slot == nullptr) {
    slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) throw py::error_already_set();
  }
  return slot;
}
PyObject* pa_array_name = nullptr;
PyObject* arrow_array_name = nullptr;
PyObject* arrow_c_stream_name = nullptr;

/// Releases what a C data interface struct holds, once.
template <typename Struct>
void release(Struct& s) {
  if (s.release != nullptr) s.release(&s);
  s.release = nullptr;
}

template <typename Struct>
struct Owned {
  Struct value{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { release(value); }
};

/// Takes the stream out of a capsule of the stream protocol: the capsule's own destructor then
/// finds it released and leaves it to us. False when the capsule is not one.
bool take_stream(py::handle capsule, ArrowArrayStream& out) {
  if (!PyCapsule_IsValid(capsule.ptr(), "arrow_array_stream")) return false;
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (stream == nullptr || stream->release == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = *stream;
  stream->release = nullptr;
  return true;
}

/// The stream of the Arrow data behind `array` (`array._pa_array`, or `array.__arrow_array__()`
/// where pandas names it otherwise) through its `__arrow_c_stream__`; false with no error set.
bool export_stream(py::handle array, ArrowArrayStream& out) {
  // The attribute costs a dict lookup, the method a Python call: a few per table add up.
  PyObject* data = PyObject_GetAttr(array.ptr(), interned(pa_array_name, "_pa_array").ptr());
  if (data == nullptr) {
    PyErr_Clear();
    data = PyObject_CallMethodNoArgs(array.ptr(),
                                     interned(arrow_array_name, "__arrow_array__").ptr());
  }
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object owned_data = py::reinterpret_steal<py::object>(data);
  PyObject* capsule = PyObject_CallMethodNoArgs(
      data, interned(arrow_c_stream_name, "__arrow_c_stream__").ptr());
  if (capsule == nullptr) {
    PyErr_Clear();
    return false;
  }
  return take_stream(py::reinterpret_steal<py::object>(capsule), out);
}

/// Whether a schema is plain utf8 ("u") or large_utf8 ("U"); sets `large`.
bool is_text_schema(const ArrowSchema& schema, bool& large) {
  if (schema.format == nullptr || schema.n_children != 0 || schema.dictionary != nullptr ||
      schema.metadata != nullptr) {
    return false;  // metadata marks, among others, extension types over text storage
  }
  if (std::strcmp(schema.format, "u") == 0) {
    large = false;
    return true;
  }
  if (std::strcmp(schema.format, "U") == 0) {
    large = true;
    return true;
  }
  return false;
}

/// Whether an array has the layout of a text array: validity, offsets, data.
bool is_text_array(const ArrowArray& a) {
  if (a.length < 0 || a.offset < 0 || a.n_buffers != 3 || a.n_children != 0 ||
      a.dictionary != nullptr || a.buffers == nullptr) {
    return false;
  }
  if (a.length > 0 && a.buffers[1] == nullptr) return false;
  return a.null_count == 0 || a.buffers[0] != nullptr || a.length == 0;
}

bool present(const uint8_t* validity, int64_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

}  // namespace

std::shared_ptr<const ArrowTextColumn> ArrowTextColumn::of(py::handle array, Py_ssize_t rows) {
  Owned<ArrowArrayStream> stream;
  if (!export_stream(array, stream.value)) return nullptr;
  auto column = std::make_shared<ArrowTextColumn>();
  {
    Owned<ArrowSchema> schema;
    if (stream.value.get_schema(&stream.value, &schema.value) != 0) return nullptr;
    if (!is_text_schema(schema.value, column->large_)) return nullptr;
  }
  int64_t total = 0;
  for (;;) {
    Owned<ArrowArray> chunk;
    if (stream.value.get_next(&stream.value, &chunk.value) != 0) return nullptr;
    const ArrowArray& a = chunk.value;
    if (a.release == nullptr) break;  // the end of the stream
    if (!is_text_array(a) || a.length > PY_SSIZE_T_MAX - total) return nullptr;
    if (a.length == 0) continue;
    const auto* validity = static_cast<const uint8_t*>(a.buffers[0]);
    column->chunks_.push_back(Chunk{total, a.offset, validity, a.buffers[1],
                                    static_cast<const char*>(a.buffers[2])});
    total += a.length;
    column->arrays_.push_back(a);
    chunk.value.release = nullptr;  // now the column's
  }
  if (rows >= 0 && total != rows) return nullptr;
  column->rows_ = static_cast<Py_ssize_t>(total);
  return column;
}

ArrowTextColumn::~ArrowTextColumn() {
  for (ArrowArray& a : arrays_) release(a);
}

ArrowTextColumn::Cell ArrowTextColumn::bytes_of(Py_ssize_t row, std::string_view& out) const {
  if (chunks_.empty()) return Cell::kUnreadable;
  // One chunk is the common case; else the last chunk starting at or before the row.
  auto chunk = chunks_.begin();
  if (chunks_.size() > 1) {
    chunk = std::upper_bound(chunks_.begin(), chunks_.end(), row,
                             [](Py_ssize_t r, const Chunk& c) { return r < c.first_row; }) - 1;
  }
  const int64_t i = chunk->offset + (row - chunk->first_row);
  if (!present(chunk->validity, i)) return Cell::kMissing;
  int64_t start = 0, end = 0;
  if (large_) {
    start = static_cast<const int64_t*>(chunk->offsets)[i];
    end = static_cast<const int64_t*>(chunk->offsets)[i + 1];
  } else {
    start = static_cast<const int32_t*>(chunk->offsets)[i];
    end = static_cast<const int32_t*>(chunk->offsets)[i + 1];
  }
  if (start < 0 || end < start || (end > start && chunk->data == nullptr)) {
    return Cell::kUnreadable;
  }
  out = end > start ? std::string_view(chunk->data + start, static_cast<size_t>(end - start))
                    : std::string_view();
  return Cell::kPresent;
}

py::object ArrowTextColumn::at(py::handle array, Py_ssize_t row) const {
  std::string_view text;
  const Cell cell = bytes_of(row, text);
  if (cell == Cell::kPresent) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (s != nullptr) return py::reinterpret_steal<py::object>(s);
    PyErr_Clear();  // not UTF-8: whatever pandas makes of it
  } else if (cell == Cell::kMissing) {
    // pandas gives its dtype's one missing-value marker for every missing cell.
    if (!missing_) missing_ = steal_or_throw(PySequence_GetItem(array.ptr(), row));
    return missing_;
  }
  return steal_or_throw(PySequence_GetItem(array.ptr(), row));
}

bool ArrowTextColumn::ascii_at(Py_ssize_t row, std::string_view& out) const {
  if (bytes_of(row, out) != Cell::kPresent) return false;
  return std::all_of(out.begin(), out.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool ArrowTextColumn::texts(std::vector<std::string_view>& out) const {
  out.resize(static_cast<size_t>(rows_));
  for (Py_ssize_t row = 0; row < rows_; ++row) {
    if (bytes_of(row, out[static_cast<size_t>(row)]) != Cell::kPresent) return false;
  }
  return true;
}

}  // namespace brokerlink
