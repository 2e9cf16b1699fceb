// Table reads with the meaning of `table[column][row]`, and a proven-equal DataFrame fast path.
#include "table.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "numpy_head.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

/// Types and dtypes recognised on first sight, by name and module, so pandas is never imported.
/// Strong references, never released: they are kept for the life of the process (no destructor
/// runs after the interpreter is gone). Touched only with the GIL held.
struct KnownTypes {
  PyTypeObject* data_frame = nullptr;
  PyTypeObject* index = nullptr;
  PyTypeObject* range_index = nullptr;
  PyTypeObject* block_manager = nullptr;
  PyTypeObject* ndarray = nullptr;
  PyTypeObject* string_array = nullptr;  // the one whose items are its _ndarray's
  std::vector<PyTypeObject*> string_arrays;
  std::vector<PyTypeObject*> arrow_arrays;
  std::vector<PyTypeObject*> not_arrow_arrays;  // types seen not to be Arrow-backed
  std::vector<PyObject*> plain_dtypes;  // numpy dtypes of kind b, i, u, f or O seen so far
  PyObject* native_double = nullptr;    // the dtype of native float64 items, once seen
  PyTypeObject* double_scalar = nullptr;  // its scalar type (numpy.float64)
  PyObject* object_dtype = nullptr;     // the dtype of object items, once seen
  PyObject* native_intp = nullptr;      // the dtype of native pointer-sized ints, once seen
  PyTypeObject* intp_scalar = nullptr;  // its scalar type (numpy.int64), once it proved made
};
KnownTypes known;

/// An attribute, or nothing (the error cleared): the fast path then steps aside.
py::object try_attr(py::handle obj, py::handle attr) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), attr.ptr());
  if (v == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(v);
}

/// The UTF-8 text of a str, or nullptr (the error cleared) for anything else; valid while it lives.
const char* try_text(py::handle text) {
  const char* utf8 = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  return utf8;
}

/// Whether `type` is named `type_name` and defined in the package `package` or below it.
bool type_is(PyTypeObject* type, const char* name, const char* package) {
  if (std::strcmp(type_name(type), name) != 0) return false;
  // type.__module__: a heap type's own entry, a static type's (numpy's) from its tp_name.
  py::object module = try_attr(reinterpret_cast<PyObject*>(type), nm.dunder_module);
  const char* text = module ? try_text(module) : nullptr;
  if (text == nullptr) return false;
  const size_t n = std::strlen(package);
  return std::strncmp(text, package, n) == 0 && (text[n] == '\0' || text[n] == '.');
}

/// Whether `type` is `slot`, learning it by name on first sight.
bool is_known(PyTypeObject* type, PyTypeObject*& slot, const char* type_name,
              const char* package) {
  if (slot != nullptr) return type == slot;
  if (!type_is(type, type_name, package)) return false;
  Py_INCREF(type);
  slot = type;
  return true;
}

bool is_string_array(PyTypeObject* type) {
  for (PyTypeObject* t : known.string_arrays) {
    if (t == type) return true;
  }
  // pandas' string arrays return, per item, what a string Series returns.
  for (const char* n : {"StringArray", "ArrowStringArray", "ArrowStringArrayNumpySemantics"}) {
    if (type_is(type, n, "pandas")) {
      Py_INCREF(type);
      known.string_arrays.push_back(type);
      return true;
    }
  }
  return false;
}

/// Whether `type` is one of pandas' arrays backed by Arrow data (string dtypes or ArrowDtype).
bool is_arrow_array(PyTypeObject* type) {
  for (PyTypeObject* t : known.arrow_arrays) {
    if (t == type) return true;
  }
  for (PyTypeObject* t : known.not_arrow_arrays) {
    if (t == type) return false;
  }
  for (const char* n :
       {"ArrowStringArray", "ArrowStringArrayNumpySemantics", "ArrowExtensionArray"}) {
    if (type_is(type, n, "pandas")) {
      Py_INCREF(type);
      known.arrow_arrays.push_back(type);
      return true;
    }
  }
  // Kept, like the known types, for the life of the process: only a few kinds of arrays ever
  // reach here, and past the bound a type is simply checked by name each time.
  if (known.not_arrow_arrays.size() < 16) {
    Py_INCREF(type);
    known.not_arrow_arrays.push_back(type);
  }
  return false;
}

/// The text of a pandas Arrow-backed array of `rows` items (any number when negative), read
/// from its buffers; nothing for other arrays and other Arrow types.
std::shared_ptr<const ArrowTextColumn> arrow_text(py::handle array, Py_ssize_t rows) {
  if (!is_arrow_array(Py_TYPE(array.ptr()))) return nullptr;
  return ArrowTextColumn::of(array, rows);
}

/// Whether an attribute is the int `expected`.
bool attr_is(py::handle obj, py::handle attr, long expected) {
  py::object v = try_attr(obj, attr);
  if (!v || !PyLong_CheckExact(v.ptr())) return false;
  const long n = PyLong_AsLong(v.ptr());
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n == expected;
}

/// A new scalar of `type` (numpy.float64), a subclass of float laid out as float, holding
/// `value`: made the way numpy makes its own (allocated, then the value set).
PyObject* new_double(PyTypeObject* type, double value) {
  PyObject* made = type->tp_alloc(type, 0);
  if (made != nullptr) reinterpret_cast<PyFloatObject*>(made)->ob_fval = value;
  return made;
}

/// Whether a scalar of `type` made in place, holding the value set (`same_value`), is what the
/// type itself makes of that value (`expected`): equal, shown alike, and of `type`. Errors are
/// cleared.
bool reads_back(PyTypeObject* type, py::handle made, py::handle expected, bool same_value) {
  if (PyErr_Occurred()) PyErr_Clear();  // a failed conversion: same_value is false
  const int same = same_value ? PyObject_RichCompareBool(made.ptr(), expected.ptr(), Py_EQ) : 0;
  py::object shown = py::reinterpret_steal<py::object>(PyObject_Repr(made.ptr()));
  py::object shown_expected = py::reinterpret_steal<py::object>(PyObject_Repr(expected.ptr()));
  const int same_repr = shown && shown_expected
                            ? PyObject_RichCompareBool(shown.ptr(), shown_expected.ptr(), Py_EQ)
                            : 0;
  if (PyErr_Occurred()) PyErr_Clear();
  return same == 1 && same_repr == 1 && Py_TYPE(made.ptr()) == type &&
         Py_TYPE(expected.ptr()) == type;
}

/// Whether `type` is a subclass of float laid out as float whose made scalars read back as
/// the value set, as float() (the type's own conversion) and its own repr tell.
bool makes_doubles(PyTypeObject* type) {
  if (!PyType_IsSubtype(type, &PyFloat_Type) || type->tp_basicsize != sizeof(PyFloatObject) ||
      type->tp_alloc == nullptr || (type->tp_flags & Py_TPFLAGS_HAVE_GC) != 0) {
    return false;
  }
  const double probe = -1234.5625;
  py::object made = py::reinterpret_steal<py::object>(new_double(type, probe));
  py::object expected = py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), py::float_(probe).ptr()));
  if (!made || !expected) {
    PyErr_Clear();
    return false;
  }
  PyObject* as_float = PyNumber_Float(made.ptr());
  const bool same_value = as_float != nullptr && PyFloat_AS_DOUBLE(as_float) == probe;
  Py_XDECREF(as_float);
  return reads_back(type, made, expected, same_value);
}

/// A numpy integer scalar: the object head, then the value (numpy's own scalar layout).
struct IntpScalar {
  PyObject_HEAD
  Py_ssize_t value;
};

/// A new scalar of `type` (numpy.int64 on 64-bit hosts) holding `value`, made as numpy makes
/// its own (allocated, then the value set).
PyObject* new_intp(PyTypeObject* type, Py_ssize_t value) {
  PyObject* made = type->tp_alloc(type, 0);
  if (made != nullptr) reinterpret_cast<IntpScalar*>(made)->value = value;
  return made;
}

/// Whether `type` is laid out as IntpScalar and its made scalars read back as the value set,
/// as its own conversion to int, its comparison and its repr tell.
bool makes_intps(PyTypeObject* type) {
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(IntpScalar)) ||
      type->tp_itemsize != 0 || type->tp_alloc == nullptr ||
      (type->tp_flags & Py_TPFLAGS_HAVE_GC) != 0) {
    return false;
  }
  const Py_ssize_t probe = -1234567890123;
  py::object made = py::reinterpret_steal<py::object>(new_intp(type, probe));
  py::object number = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(probe));
  py::object expected = number ? py::reinterpret_steal<py::object>(PyObject_CallOneArg(
                                     reinterpret_cast<PyObject*>(type), number.ptr()))
                               : py::object();
  if (!made || !expected) {
    PyErr_Clear();
    return false;
  }
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(made.ptr()));
  const int same_value =
      as_int ? PyObject_RichCompareBool(as_int.ptr(), number.ptr(), Py_EQ) : 0;
  return reads_back(type, made, expected, same_value == 1);
}

/// Notes a plain dtype of kind `kind` seen for the first time: the native float64 and object
/// dtypes are read directly later.
void learn_dtype(py::handle dtype, char kind) {
  if (kind == 'O' && known.object_dtype == nullptr) {
    known.object_dtype = dtype.ptr();
  } else if (kind == 'i' && known.native_intp == nullptr &&
             attr_is(dtype, nm.itemsize, static_cast<long>(sizeof(Py_ssize_t)))) {
    py::object native = try_attr(dtype, nm.isnative);
    if (native && native.ptr() == Py_True) {
      known.native_intp = dtype.ptr();
      py::object scalar = try_attr(dtype, nm.type);
      if (scalar && PyType_Check(scalar.ptr()) &&
          makes_intps(reinterpret_cast<PyTypeObject*>(scalar.ptr()))) {
        known.intp_scalar = reinterpret_cast<PyTypeObject*>(scalar.release().ptr());
      }
    }
  } else if (kind == 'f' && known.native_double == nullptr && attr_is(dtype, nm.itemsize, 8)) {
    py::object native = try_attr(dtype, nm.isnative);
    py::object scalar = try_attr(dtype, nm.type);
    if (native && native.ptr() == Py_True && scalar && PyType_Check(scalar.ptr()) &&
        makes_doubles(reinterpret_cast<PyTypeObject*>(scalar.ptr()))) {
      known.native_double = dtype.ptr();
      known.double_scalar = reinterpret_cast<PyTypeObject*>(scalar.release().ptr());
    }
  }
}

/// Whether items of a numpy array are what the Series returns: bool, int, uint, float, object.
bool is_plain_ndarray(py::handle array) {
  if (!is_known(Py_TYPE(array.ptr()), known.ndarray, "ndarray", "numpy")) return false;
  PyObject* descr = numpy_head(array.ptr()).descr;
  for (PyObject* d : known.plain_dtypes) {
    if (d == descr) return true;
  }
  py::object dtype = try_attr(array, nm.dtype);
  if (!dtype) return false;
  py::object kind = try_attr(dtype, nm.kind);
  const char* k = kind ? try_text(kind) : nullptr;
  if (k == nullptr || std::strlen(k) != 1 || std::strchr("biufO", k[0]) == nullptr) return false;
  learn_dtype(dtype, k[0]);
  known.plain_dtypes.push_back(dtype.release().ptr());
  return true;
}

bool is_ndarray(py::handle obj) {
  return is_known(Py_TYPE(obj.ptr()), known.ndarray, "ndarray", "numpy");
}

/// obj.tolist() as a list, or nothing.
py::object try_tolist(py::handle obj) {
  PyObject* list = PyObject_CallMethodNoArgs(obj.ptr(), nm.tolist.ptr());
  if (list == nullptr) PyErr_Clear();
  py::object owned = py::reinterpret_steal<py::object>(list);
  if (owned && !PyList_CheckExact(list)) return py::object();
  return owned;
}

py::object kept_names(py::handle values, Py_ssize_t blocks);

/// The names of a plain pandas Index whose names are all exact str, as a list, or nothing.
/// An object ndarray or a StringArray holds them (pandas 1 and 2, pandas 3); Arrow data (pandas 3
/// with pyarrow) gives `data` and the bytes of each name in `texts` instead, when none is missing.
py::object str_labels(py::handle columns, Py_ssize_t blocks,
                      std::shared_ptr<const ArrowTextColumn>& data,
                      std::vector<std::string_view>& texts) {
  if (!is_known(Py_TYPE(columns.ptr()), known.index, "Index", "pandas")) return py::object();
  // A plain Index's values are its _data.
  py::object values = try_attr(columns, nm._data);
  if (values && (data = arrow_text(values, -1)) != nullptr) {
    if (!data->texts(texts)) data = nullptr;
    return py::object();
  }
  if (values && is_known(Py_TYPE(values.ptr()), known.string_array, "StringArray", "pandas")) {
    values = try_attr(values, nm._ndarray);
  }
  if (!values || !is_plain_ndarray(values)) return py::object();
  if (py::object kept = kept_names(values, blocks)) return kept;
  py::object labels = try_tolist(values);
  if (!labels) return labels;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(labels.ptr(), i))) return py::object();
  }
  return labels;
}

/// Calls visit(position) for each column position a block's placement holds, in the order of
/// the block's values; false when the placement is neither a slice nor an array of positions.
template <typename Visit>
bool for_each_position(py::handle block, Py_ssize_t columns, Visit&& visit) {
  py::object locs = try_attr(block, nm._mgr_locs);
  py::object indexer = locs ? try_attr(locs, nm.indexer) : py::object();
  if (!indexer) return false;
  if (PySlice_Check(indexer.ptr())) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(indexer.ptr(), &start, &stop, &step) < 0) {
      PyErr_Clear();
      return false;
    }
    const Py_ssize_t count = PySlice_AdjustIndices(columns, &start, &stop, step);
    for (Py_ssize_t j = 0; j < count; ++j) {
      if (!visit(start + j * step)) return false;
    }
    return true;
  }
  if (!is_ndarray(indexer)) return false;
  py::object positions = try_tolist(indexer);
  if (!positions) return false;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(positions.ptr()); ++j) {
    PyObject* item = PyList_GET_ITEM(positions.ptr(), j);
    if (!PyLong_CheckExact(item)) return false;
    const Py_ssize_t position = PyLong_AsSsize_t(item);
    if (position == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (!visit(position)) return false;
  }
  return true;
}

/// The last table of one shape (column and block counts): where it held its columns (a hint,
/// confirmed for each column before use), its names, and the positions found for names among
/// them. Touched only with the GIL held; a Table finds its shape's slot again at each read, as
/// any Python a read runs may let another table take the slot. The str it holds (names, and
/// names asked for) are exact str, so releasing them runs no Python; they are never released at
/// exit (no destructor runs after the interpreter is gone).
struct Layout {
  Py_ssize_t columns = -1, blocks = -1;
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> places;
  std::vector<Py_ssize_t> widths;        // columns per block
  std::uint64_t generation = 0;          // changes whenever the names below change
  PyObject* names = nullptr;             // a held list of them; or, for names held in Arrow
  std::shared_ptr<const std::vector<std::string>> name_bytes;  // data, their bytes, and the
  PyObject* name_arrow = nullptr;        // held Arrow array they were read from
  std::vector<std::pair<PyObject*, Py_ssize_t>> found;  // (name asked, held; its position)
};
constexpr size_t kLayouts = 8;      // the shapes of the client's tables that alternate
constexpr size_t kFoundNames = 64;  // positions remembered per shape
Layout layouts[kLayouts];
size_t next_layout = 0;
std::uint64_t last_generation = 0;

Layout* layout_for(Py_ssize_t columns, Py_ssize_t blocks) {
  for (Layout& layout : layouts) {
    if (layout.columns == columns && layout.blocks == blocks) return &layout;
  }
  return nullptr;
}

void forget_names(Layout& layout) {
  Py_CLEAR(layout.names);
  Py_CLEAR(layout.name_arrow);
  for (auto& entry : layout.found) Py_DECREF(entry.first);
  layout.name_bytes.reset();
  layout.found.clear();
  layout.generation = ++last_generation;
}

/// The slot of a shape, taking the oldest one for a shape not seen before.
Layout& layout_slot(Py_ssize_t columns, Py_ssize_t blocks) {
  if (Layout* layout = layout_for(columns, blocks)) return *layout;
  Layout& slot = layouts[next_layout];
  next_layout = (next_layout + 1) % kLayouts;
  forget_names(slot);
  slot.columns = columns;
  slot.blocks = blocks;
  slot.places.clear();
  slot.widths.clear();
  return slot;
}

/// Whether two lists hold the very same objects, in order.
bool same_objects(py::handle list, PyObject* names) {
  if (names == nullptr || PyList_GET_SIZE(list.ptr()) != PyList_GET_SIZE(names)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    if (PyList_GET_ITEM(list.ptr(), i) != PyList_GET_ITEM(names, i)) return false;
  }
  return true;
}

/// The kept names of the shape of a table with `blocks` blocks whose names are the object array
/// `values`, when that array holds the very same objects; else nothing.
py::object kept_names(py::handle values, Py_ssize_t blocks) {
  const NumpyHead& head = numpy_head(values.ptr());
  if (head.nd != 1 || head.descr != known.object_dtype) return py::object();
  const Layout* layout = layout_for(head.dimensions[0], blocks);
  if (layout == nullptr || layout->names == nullptr ||
      PyList_GET_SIZE(layout->names) != head.dimensions[0]) {
    return py::object();
  }
  for (Py_ssize_t i = 0; i < head.dimensions[0]; ++i) {
    PyObject* item = nullptr;
    std::memcpy(&item, head.data + i * head.strides[0], sizeof item);
    if (item != PyList_GET_ITEM(layout->names, i)) return py::object();
  }
  return py::reinterpret_borrow<py::object>(layout->names);
}

bool same_bytes(const std::vector<std::string_view>& texts,
                const std::shared_ptr<const std::vector<std::string>>& bytes) {
  if (!bytes || texts.size() != bytes->size()) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] != (*bytes)[i]) return false;
  }
  return true;
}

/// The Arrow array behind a plain Index's Arrow-backed names, or nothing.
py::object arrow_names(py::handle columns) {
  if (!is_known(Py_TYPE(columns.ptr()), known.index, "Index", "pandas")) return py::object();
  py::object values = try_attr(columns, nm._data);
  if (!values || !is_arrow_array(Py_TYPE(values.ptr()))) return py::object();
  return try_attr(values, nm._pa_array);
}

}  // namespace

Table::Table(py::handle table) : table_(table) {
  if (!is_known(Py_TYPE(table.ptr()), known.data_frame, "DataFrame", "pandas")) return;
  py::object manager = try_attr(table, nm._mgr);
  if (!manager || !is_known(Py_TYPE(manager.ptr()), known.block_manager, "BlockManager",
                            "pandas")) {
    return;
  }
  // A block manager's axes are the frame's columns and row index, in that order.
  py::object axes = try_attr(manager, nm.axes);
  if (!axes || !PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2) return;
  // Rows are read by position, so any row labels will do; the index only gives the row count,
  // a range index's from its range.
  py::handle index = PyList_GET_ITEM(axes.ptr(), 1);
  py::object range = is_known(Py_TYPE(index.ptr()), known.range_index, "RangeIndex", "pandas")
                         ? try_attr(index, nm._range)
                         : py::object();
  const bool is_range = range && PyRange_Check(range.ptr());
  const Py_ssize_t rows = PyObject_Length(is_range ? range.ptr() : index.ptr());
  if (rows < 0) {
    PyErr_Clear();
    return;
  }
  columns_ = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(axes.ptr(), 0));
  manager_ = std::move(manager);
  rows_ = rows;
}

/// The names of the columns and the blocks; nothing mapped when the names are not all str.
void Table::map_columns() const {
  mapped_ = true;
  py::object blocks = try_attr(manager_, nm.blocks);
  if (!blocks || !PyTuple_CheckExact(blocks.ptr())) return;
  if (arrow_names_kept(PyTuple_GET_SIZE(blocks.ptr()))) {
    blocks_ = std::move(blocks);
    return;
  }
  std::shared_ptr<const ArrowTextColumn> label_data;
  std::vector<std::string_view> label_texts;
  py::object labels = str_labels(columns_, PyTuple_GET_SIZE(blocks.ptr()), label_data,
                                 label_texts);
  if (!labels && !label_data) return;
  column_count_ =
      labels ? PyList_GET_SIZE(labels.ptr()) : static_cast<Py_ssize_t>(label_texts.size());
  labels_ = std::move(labels);
  label_data_ = std::move(label_data);
  label_texts_ = std::move(label_texts);
  blocks_ = std::move(blocks);

  // Read before the slot is taken: reading attributes may run Python code.
  py::object name_arrow = labels_ ? py::object() : arrow_names(columns_);
  Layout& slot = layout_slot(column_count_, PyTuple_GET_SIZE(blocks_.ptr()));
  const bool same = labels_ ? !slot.name_bytes && same_objects(labels_, slot.names)
                            : slot.names == nullptr && same_bytes(label_texts_, slot.name_bytes);
  if (!same) {
    forget_names(slot);
    if (labels_) {
      slot.names = labels_.inc_ref().ptr();  // never changed: tables of those names share it
    } else {
      slot.name_bytes = std::make_shared<const std::vector<std::string>>(label_texts_.begin(),
                                                                         label_texts_.end());
    }
  }
  if (!labels_ && name_arrow) Py_XSETREF(slot.name_arrow, name_arrow.release().ptr());
  names_generation_ = slot.generation;
}

/// Whether the names are Arrow data equal, as the Arrow library compares them (one call, no
/// export of the names), to those kept for this table's shape; the table then views the kept
/// bytes.
bool Table::arrow_names_kept(Py_ssize_t blocks) const {
  py::object data = arrow_names(columns_);
  if (!data) return false;
  const Py_ssize_t count = PyObject_Size(data.ptr());
  if (count < 0) {
    PyErr_Clear();
    return false;
  }
  const Layout* slot = layout_for(count, blocks);
  if (slot == nullptr || slot->name_arrow == nullptr || !slot->name_bytes) return false;
  const std::uint64_t generation = slot->generation;
  std::shared_ptr<const std::vector<std::string>> bytes = slot->name_bytes;
  py::object kept = py::reinterpret_borrow<py::object>(slot->name_arrow);
  PyObject* args[] = {data.ptr(), kept.ptr()};
  PyObject* same = PyObject_VectorcallMethod(nm.equals.ptr(), args, 2, nullptr);
  const bool equal = same == Py_True;
  Py_XDECREF(same);
  if (same == nullptr) PyErr_Clear();
  // The call may have let another table take the slot: its names are then other names.
  slot = layout_for(count, blocks);
  if (!equal || slot == nullptr || slot->generation != generation ||
      bytes->size() != static_cast<size_t>(count)) {
    return false;
  }
  column_count_ = count;
  label_texts_.assign(bytes->begin(), bytes->end());
  label_bytes_ = std::move(bytes);
  names_generation_ = generation;
  return true;
}

/// For each column position, the block and the position in it that _mgr.iget_values would use
/// (what pandas keeps as blknos and blklocs); false when the blocks do not cover every column
/// exactly once.
bool Table::walk_blocks() const {
  walked_ = true;
  const Py_ssize_t columns = column_count_;
  std::vector<Place> places(static_cast<size_t>(columns), Place{-1, -1});
  std::vector<Py_ssize_t> widths;
  Py_ssize_t placed = 0;
  for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(blocks_.ptr()); ++b) {
    Py_ssize_t& within = widths.emplace_back(0);
    auto place = [&](Py_ssize_t p) {
      if (p < 0 || p >= columns || places[static_cast<size_t>(p)].first >= 0) return false;
      places[static_cast<size_t>(p)] = Place{b, within++};
      ++placed;
      return true;
    };
    if (!for_each_position(PyTuple_GET_ITEM(blocks_.ptr(), b), columns, place)) return false;
  }
  if (placed != columns) return false;
  places_ = std::move(places);
  Layout& slot = layout_slot(columns, PyTuple_GET_SIZE(blocks_.ptr()));
  slot.places = places_;
  slot.widths = std::move(widths);
  return true;
}

Table::BlockSeen& Table::seen(Py_ssize_t block) const {
  for (size_t i = 0; i < first_seen_count_; ++i) {
    if (first_seen_[i].block == block) return first_seen_[i];
  }
  for (BlockSeen& entry : more_seen_) {
    if (entry.block == block) return entry;
  }
  BlockSeen& entry = first_seen_count_ < kBlocksInPlace ? first_seen_[first_seen_count_++]
                                                          : more_seen_.emplace_front();
  entry.block = block;
  return entry;
}

/// Whether item `within` of block `block`'s values is the column at `position`, by the block's
/// placement (read once per block).
bool Table::block_holds(Py_ssize_t block, Py_ssize_t within, Py_ssize_t position,
                        bool many) const {
  using Placement = BlockSeen::Placement;
  BlockSeen& entry = seen(block);
  if (entry.placement == Placement::unread) {
    entry.placement = Placement::unreadable;
    py::handle item = PyTuple_GET_ITEM(blocks_.ptr(), block);
    py::object locs = try_attr(item, nm._mgr_locs);
    // Both give the positions, as a slice or as an array, whichever the placement holds, after
    // making the other: the indexer tries to make an array a slice, and the array of a slice is
    // a new array, each costing more than the rest of the read. pandas places a frame's
    // extension blocks (one column each) by a slice and its numpy blocks by an array.
    const bool by_slice = !many && std::strcmp(Py_TYPE(item.ptr())->tp_name, "ExtensionBlock") == 0;
    py::object indexer = locs ? try_attr(locs, by_slice ? nm.indexer : nm.as_array) : py::object();
    if (indexer && PySlice_Check(indexer.ptr())) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(indexer.ptr(), &start, &stop, &step) < 0) {
        PyErr_Clear();
      } else {
        entry.count = PySlice_AdjustIndices(column_count_, &start, &stop, step);
        entry.start = start;
        entry.step = step;
        entry.placement = Placement::slice;
      }
    } else if (indexer && is_plain_ndarray(indexer) &&
               numpy_head(indexer.ptr()).descr == known.native_intp) {
      entry.positions = std::move(indexer);  // read in place
      entry.placement = Placement::array;
    } else if (indexer && is_ndarray(indexer)) {
      py::object positions = try_tolist(indexer);
      bool ints = static_cast<bool>(positions);
      for (Py_ssize_t j = 0; ints && j < PyList_GET_SIZE(positions.ptr()); ++j) {
        ints = PyLong_CheckExact(PyList_GET_ITEM(positions.ptr(), j));
      }
      if (ints) {
        entry.positions = std::move(positions);
        entry.placement = Placement::list;
      }
    }
  }
  if (within < 0) return false;
  if (entry.placement == Placement::slice) {
    return within < entry.count && entry.start + within * entry.step == position;
  }
  if (entry.placement == Placement::array) {
    // The array's fields are read now: Python code may have changed it since.
    const NumpyHead& head = numpy_head(entry.positions.ptr());
    if (head.descr != known.native_intp || head.nd != 1 || within >= head.dimensions[0]) {
      return false;
    }
    Py_ssize_t held = -1;
    std::memcpy(&held, head.data + within * head.strides[0], sizeof held);
    return held == position;
  }
  if (entry.placement != Placement::list || within >= PyList_GET_SIZE(entry.positions.ptr())) {
    return false;
  }
  const Py_ssize_t held = PyLong_AsSsize_t(PyList_GET_ITEM(entry.positions.ptr(), within));
  if (held == -1 && PyErr_Occurred()) PyErr_Clear();
  return held == position;
}

/// The values of block `block` when they are a 2-D numpy array of plain items, else nothing;
/// looked at once per block.
py::object Table::plain_block(Py_ssize_t block, py::object& values) const {
  BlockSeen& entry = seen(block);
  if (!entry.values_looked) {
    entry.values_looked = true;
    entry.values = try_attr(PyTuple_GET_ITEM(blocks_.ptr(), block), nm.values);
    entry.plain = entry.values && is_plain_ndarray(entry.values) &&
                  numpy_head(entry.values.ptr()).nd == 2;
  }
  values = entry.values;
  return entry.plain ? entry.values : py::object();
}

/// The block and position in it of the column at `position`: the earlier layout's place once the
/// block confirms it, else this table's own map; {-1, -1} when the blocks cannot be mapped.
Table::Place Table::place_of(Py_ssize_t position) const {
  if (!walked_) {
    const Py_ssize_t blocks = PyTuple_GET_SIZE(blocks_.ptr());
    Place hint{-1, -1};
    bool many = false;
    const Layout* layout = layout_for(column_count_, blocks);
    if (layout != nullptr && static_cast<size_t>(position) < layout->places.size()) {
      hint = layout->places[static_cast<size_t>(position)];  // copied: Python may run below
      const auto block = static_cast<size_t>(hint.first);
      many = hint.first >= 0 && block < layout->widths.size() && layout->widths[block] > 1;
    }
    if (hint.first >= 0 && hint.first < blocks &&
        block_holds(hint.first, hint.second, position, many)) {
      return hint;
    }
    if (!walk_blocks()) places_.clear();
  }
  if (places_.empty()) return Place{-1, -1};
  return places_[static_cast<size_t>(position)];
}

/// The position of the one column named `column_name`; -1 when there is none, -2 when the
/// generic read must decide (several columns of that name, or a name that is not a str).
Py_ssize_t Table::position_of(py::handle column_name) const {
  if (!PyUnicode_CheckExact(column_name.ptr())) return -2;
  Layout* layout = layout_for(column_count_, PyTuple_GET_SIZE(blocks_.ptr()));
  const bool names_kept = layout != nullptr && layout->generation == names_generation_;
  if (names_kept) {
    for (const auto& [name, position] : layout->found) {
      if (name == column_name.ptr()) return position;
    }
  }
  const Py_ssize_t found = scan_names(column_name);
  // The scan runs no Python, so the slot is still this shape's.
  if (names_kept && layout->found.size() < kFoundNames) {
    Py_INCREF(column_name.ptr());
    layout->found.emplace_back(column_name.ptr(), found);
  }
  return found;
}

/// position_of's answer, from the names themselves.
Py_ssize_t Table::scan_names(py::handle column_name) const {
  Py_ssize_t found = -1;
  if (label_data_ || label_bytes_) {
    // Equal str are equal UTF-8 bytes; a name without a UTF-8 form (lone surrogates) is left to
    // the table.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(column_name.ptr(), &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return -2;
    }
    const std::string_view text(utf8, static_cast<size_t>(size));
    for (size_t i = 0; i < label_texts_.size(); ++i) {
      if (label_texts_[i] == text) {
        if (found >= 0) return -2;
        found = static_cast<Py_ssize_t>(i);
      }
    }
    return found;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels_.ptr()); ++i) {
    if (same_text(PyList_GET_ITEM(labels_.ptr(), i), column_name.ptr())) {
      if (found >= 0) return -2;
      found = i;
    }
  }
  return found;
}

Column Table::column(py::handle column_name) const {
  if (rows_ < 0) {
    return Column(table_, column_name, get_item(table_, column_name), py::object(), -1);
  }
  if (!mapped_) map_columns();
  if (!labels_ && !label_data_ && !label_bytes_) return by_pandas_lookups(column_name);
  const Py_ssize_t position = position_of(column_name);
  const Place place = position >= 0 ? place_of(position) : Place{-1, -1};
  if (place.first >= 0) {
    const auto [block_number, within] = place;
    py::object values;
    if (py::object plain = plain_block(block_number, values)) {
      // A numpy block is 2-D, one row per column: the column is its row `within`.
      Column column(table_, column_name, py::object(), std::move(plain), rows_);
      column.within_ = within;
      return column;
    }
    if (values && !is_ndarray(values) && within == 0) {
      // Arrow data is one-dimensional, and its length is checked against the rows.
      if (auto text = arrow_text(values, rows_)) {
        return Column(table_, column_name, py::object(), std::move(values), rows_, py::object(),
                      std::move(text));
      }
      if (is_string_array(Py_TYPE(values.ptr()))) {
        // A StringArray is as many-dimensional as the object array that backs it.
        py::object items;
        if (Py_TYPE(values.ptr()) == known.string_array) {
          items = try_attr(values, nm._ndarray);
          if (items && !is_ndarray(items)) items = py::object();
        }
        const bool one_dimensional =
            items ? numpy_head(items.ptr()).nd == 1 : attr_is(values, nm.ndim, 1);
        if (one_dimensional) {
          return Column(table_, column_name, py::object(), std::move(values), rows_,
                        std::move(items));
        }
      }
    }
  }
  // Missing, several of that name, or values of another kind: the table's own answer.
  return Column(table_, column_name, get_item(table_, column_name), py::object(), -1);
}

/// A column found by pandas' own lookups: tables with names other than str.
Column Table::by_pandas_lookups(py::handle column_name) const {
  // The column's position, found once; anything but a plain position (duplicate names give a
  // mask or a slice) or any failure goes the generic way, which raises the table's own error.
  PyObject* get_loc = PyObject_GetAttr(columns_.ptr(), nm.get_loc.ptr());
  PyObject* loc = get_loc ? PyObject_CallOneArg(get_loc, column_name.ptr()) : nullptr;
  Py_XDECREF(get_loc);
  if (loc != nullptr && PyLong_CheckExact(loc)) {
    PyObject* iget = PyObject_GetAttr(manager_.ptr(), nm.iget_values.ptr());
    PyObject* array = iget ? PyObject_CallOneArg(iget, loc) : nullptr;
    Py_XDECREF(iget);
    Py_DECREF(loc);
    if (array != nullptr) {
      py::object owned = py::reinterpret_steal<py::object>(array);
      if (auto text = arrow_text(owned, rows_)) {
        return Column(table_, column_name, py::object(), std::move(owned), rows_, py::object(),
                      std::move(text));
      }
      if (is_string_array(Py_TYPE(array)) || is_plain_ndarray(owned)) {
        return Column(table_, column_name, py::object(), std::move(owned), rows_);
      }
    } else {
      PyErr_Clear();
    }
  } else {
    Py_XDECREF(loc);
    PyErr_Clear();
  }
  return Column(table_, column_name, get_item(table_, column_name), py::object(), -1);
}

/// Row `row` of a column by position, whatever its row labels: a pandas Series (anything with
/// `iloc` and one dimension) through `iloc`, a dict through its order of insertion, anything else
/// (lists, tuples, arrays) by index. A row outside the column is an IndexError (or the column's
/// own lookup error).
py::object Column::generic_at(Py_ssize_t row) const {
  py::object column = generic_ ? generic_ : get_item(table_, name_);
  py::object position = steal_or_throw(PyLong_FromSsize_t(row));
  if (PyDict_Check(column.ptr())) {
    Py_ssize_t i = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t n = 0; PyDict_Next(column.ptr(), &i, &key, &value); ++n) {
      if (n == row) return py::reinterpret_borrow<py::object>(value);
    }
    raise(PyExc_IndexError, "row " + std::to_string(row) + " is outside the column");
  }
  py::object by_position = try_attr(column, nm.iloc);
  if (by_position && attr_is(column, nm.ndim, 1)) return get_item(by_position, position);
  // Not one column (a frame of several columns of that name): the table's own error.
  return get_item(column, position);
}

namespace {

/// Item [within, row] of a 2-D numpy array of native float64 or pointer-sized int items, read
/// from its buffer as its own indexing would give it (a numpy.float64 or numpy.int64); nothing for
/// any other array, or out of bounds. The array's fields are read at each call: Python code may
/// have reshaped it meanwhile.
py::object native_number_at(py::handle array, Py_ssize_t within, Py_ssize_t row) {
  const NumpyHead& head = numpy_head(array.ptr());
  const bool is_double = known.native_double != nullptr && head.descr == known.native_double;
  const bool is_intp = known.intp_scalar != nullptr && head.descr == known.native_intp;
  if (!(is_double || is_intp) || head.nd != 2 || within >= head.dimensions[0] ||
      row >= head.dimensions[1]) {
    return py::object();
  }
  const char* at = head.data + within * head.strides[0] + row * head.strides[1];
  if (is_double) {
    double value = 0.0;
    std::memcpy(&value, at, sizeof value);
    return steal_or_throw(new_double(known.double_scalar, value));
  }
  Py_ssize_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return steal_or_throw(new_intp(known.intp_scalar, value));
}

/// The object that item [within, row] of a plain 2-D numpy object array (item [row] of a 1-D
/// one, `within` negative) holds, as its own indexing gives it; nothing for any other array,
/// out of bounds, or an empty slot. The fields are read at each call, as above.
py::object held_object(py::handle array, Py_ssize_t within, Py_ssize_t row) {
  if (!is_plain_ndarray(array)) return py::object();
  const NumpyHead& head = numpy_head(array.ptr());
  if (known.object_dtype == nullptr || head.descr != known.object_dtype) return py::object();
  const char* at = nullptr;
  if (within >= 0) {
    if (head.nd != 2 || within >= head.dimensions[0] || row >= head.dimensions[1]) {
      return py::object();
    }
    at = head.data + within * head.strides[0] + row * head.strides[1];
  } else {
    if (head.nd != 1 || row >= head.dimensions[0]) return py::object();
    at = head.data + row * head.strides[0];
  }
  PyObject* item = nullptr;
  std::memcpy(&item, at, sizeof item);
  return item == nullptr ? py::object() : py::reinterpret_borrow<py::object>(item);
}

}  // namespace

py::object Column::at(Py_ssize_t row) const {
  if (rows_ >= 0 && row >= 0 && row < rows_) {
    if (within_ >= 0) {
      if (py::object value = native_number_at(array_, within_, row)) return value;
      if (py::object value = held_object(array_, within_, row)) return value;
    }
    if (within_ >= 0 && !row_) {
      // values[within, row]: the item values[within][row] gives. A column read once (a push)
      // skips making the row's array; one read again (a table of many rows) makes it once.
      if (read_once_) {
        row_ = steal_or_throw(PySequence_GetItem(array_.ptr(), within_));
        return steal_or_throw(PySequence_GetItem(row_.ptr(), row));
      }
      read_once_ = true;
      py::object key = steal_or_throw(PyTuple_New(2));
      PyTuple_SET_ITEM(key.ptr(), 0, steal_or_throw(PyLong_FromSsize_t(within_)).release().ptr());
      PyTuple_SET_ITEM(key.ptr(), 1, steal_or_throw(PyLong_FromSsize_t(row)).release().ptr());
      return steal_or_throw(PyObject_GetItem(array_.ptr(), key.ptr()));
    }
    if (row_) return steal_or_throw(PySequence_GetItem(row_.ptr(), row));
    if (text_) return text_->at(array_, row);
    if (items_) {
      // A StringArray gives its backing item as it is; anything but a str (its missing-value
      // marker) is left to the array to give.
      py::object item = held_object(items_, -1, row);
      if (!item) item = steal_or_throw(PySequence_GetItem(items_.ptr(), row));
      if (PyUnicode_CheckExact(item.ptr())) return item;
    }
    return steal_or_throw(PySequence_GetItem(array_.ptr(), row));
  }
  return generic_at(row);
}

bool Column::arrow_ascii_at(Py_ssize_t row, std::string_view& out) const {
  return rows_ >= 0 && row >= 0 && row < rows_ && text_->ascii_at(row, out);
}

bool Column::arrow_equals_text(Py_ssize_t row, py::handle text) const {
  std::string_view cell;
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()) &&
      arrow_ascii_at(row, cell)) {
    return cell == std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                                    static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  }
  return equals(at(row), text);
}

Py_ssize_t Column::size() const {
  if (rows_ >= 0) return rows_;
  Py_ssize_t n = PyObject_Length(generic_.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

py::object cell(py::handle table, py::handle column, Py_ssize_t row) {
  return Table(table).cell(column, row);
}

Py_ssize_t row_count(py::handle table, py::handle column) {
  return Table(table).column(column).size();
}

}  // namespace brokerlink
