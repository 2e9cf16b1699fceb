// Reading the broker's result tables: any object with named columns, `table[column]`, whose rows
// are read by position (row 0 is the first row, whatever the row labels: tables pass through
// framework and user code, which may re-sort or filter them), and `len(table[column])`.
//
// pandas DataFrames, which the real client hands over, get a fast path that reads a column's
// backing array by position instead of building a Series per read (about 1 µs instead of 13 µs
// per cell). It is taken only where it yields exactly what `table[column][row]` yields, value and
// type: an exact DataFrame (any row labels), a column name found once, and a
// backing array whose items are what the Series returns (numpy bool/int/uint/float/object arrays,
// pandas string arrays; Arrow-backed text read from its buffers, see arrow_column.hpp).
// Everything else, and every read outside the rows, goes the generic way.
//
// The client builds a new DataFrame for every push, and pandas' own lookups (columns.get_loc,
// _mgr.iget_values) first build a hash table of the column names and a map from columns to
// blocks, which costs more than all the cells a push needs. So for a plain column index of str
// names the fast path works from the last table of the same shape (tables of one kind of push
// share their layout): when this table's names are those names (the same str objects, or the
// same bytes for names held in Arrow data), a name is where it was found there, else the names
// are scanned; the block the shape's block map names is used once its own placement confirms
// it holds the column (a column lives in exactly one block), else the blocks are walked once
// and the map kept for the next table. The same column, found the way those lookups find it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_column.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {
namespace py = pybind11;

/// One column of a table. GIL must be held for every call.
class Column {
 public:
  /// Row `row` of the column by position; IndexError (or the column's own lookup error) for a
  /// row outside it.
  py::object at(Py_ssize_t row) const;
  /// len(table[column]).
  Py_ssize_t size() const;
  /// Whether row `row` is a text of ASCII characters held as bytes (in Arrow data), which `out`
  /// then views while the column lives: at(row) is the str of them, not made here.
  bool ascii_at(Py_ssize_t row, std::string_view& out) const {
    return text_ && arrow_ascii_at(row, out);
  }
  /// at(row) == text, for an exact str `text`: an ASCII text is compared with the bytes of an
  /// Arrow text cell without making the cell's str.
  bool equals_text(Py_ssize_t row, py::handle text) const {
    return text_ ? arrow_equals_text(row, text) : equals(at(row), text);
  }

 private:
  friend class Table;
  Column(py::handle table, py::handle name, py::object generic, py::object array, Py_ssize_t rows,
         py::object items = py::object(), std::shared_ptr<const ArrowTextColumn> text = nullptr)
      : table_(table), name_(name), generic_(std::move(generic)), array_(std::move(array)),
        items_(std::move(items)), text_(std::move(text)), rows_(rows) {}
  py::object generic_at(Py_ssize_t row) const;
  bool arrow_ascii_at(Py_ssize_t row, std::string_view& out) const;
  bool arrow_equals_text(Py_ssize_t row, py::handle text) const;

  py::handle table_;   // borrowed: the Table's caller keeps the table alive
  py::handle name_;    // borrowed: interned or caller-owned
  py::object generic_; // table[column], when read the generic way
  py::object array_;   // backing array, when read by position
  Py_ssize_t within_ = -1;  // >= 0: array_ is a 2-D numpy block and the column its row within_
  mutable py::object row_;  // that row as a 1-D array, made at the second read
  mutable bool read_once_ = false;
  py::object items_;   // a pandas StringArray's object ndarray: its str items are the array's
  std::shared_ptr<const ArrowTextColumn> text_;  // an Arrow-backed array's text, read directly
  Py_ssize_t rows_;    // row count of the fast path, else -1
};

/// A table looked at once: detecting the fast path costs a few attribute reads, so code that
/// reads several cells of one table makes one Table. GIL must be held; the table must outlive it.
class Table {
 public:
  explicit Table(py::handle table);
  /// table[column]: a KeyError (or whatever the table raises) for a missing column.
  Column column(py::handle name) const;
  /// Row `row` of table[column], by position.
  py::object cell(py::handle name, Py_ssize_t row) const { return column(name).at(row); }

 private:
  /// Where a column's values live: block number and position in the block.
  using Place = std::pair<Py_ssize_t, Py_ssize_t>;
  void map_columns() const;
  bool walk_blocks() const;
  /// `many`: whether the block held several columns in the shape's last table.
  bool block_holds(Py_ssize_t block, Py_ssize_t within, Py_ssize_t position, bool many) const;
  /// `values`: the block's values as read once (nothing when unreadable).
  py::object plain_block(Py_ssize_t block, py::object& values) const;
  Place place_of(Py_ssize_t position) const;
  Py_ssize_t position_of(py::handle name) const;
  Py_ssize_t scan_names(py::handle name) const;
  Column by_pandas_lookups(py::handle name) const;
  bool arrow_names_kept(Py_ssize_t blocks) const;

  py::handle table_;
  py::object columns_;  // df.columns, on the fast path
  py::object manager_;  // df._mgr, on the fast path
  Py_ssize_t rows_ = -1;
  // Built on the first column read of a fast-path table; empty when pandas' lookups are used.
  mutable bool mapped_ = false;
  mutable py::object labels_;  // list of the column names, all exact str
  // Or the names held in Arrow data, all present: their bytes, viewing label_data_'s buffers,
  // or the bytes kept for this table's shape when its names were found equal to them.
  mutable std::shared_ptr<const ArrowTextColumn> label_data_;
  mutable std::shared_ptr<const std::vector<std::string>> label_bytes_;
  mutable std::vector<std::string_view> label_texts_;
  mutable py::object blocks_;  // df._mgr.blocks
  mutable Py_ssize_t column_count_ = 0;
  // The generation of the names of this table's shape when they were found equal to this
  // table's (0: never): while it holds, the positions found for names there are this table's.
  mutable std::uint64_t names_generation_ = 0;
  mutable bool walked_ = false;        // places_ holds this table's own block map
  mutable std::vector<Place> places_;  // by column position
  // What was read of each block a column was looked for in: its placement and its values.
  struct BlockSeen {
    Py_ssize_t block = -1;
    enum class Placement { unread, slice, array, list, unreadable } placement = Placement::unread;
    Py_ssize_t start = 0, step = 0, count = 0;  // a slice placement
    // The positions: a numpy array of native pointer-sized ints, or a list of int.
    py::object positions;
    bool values_looked = false;
    bool plain = false;  // values: a 2-D numpy array of plain items
    py::object values;
  };
  /// The entry of a block, made on first sight; held by reference only within one read (a
  /// Table may be moved between reads).
  BlockSeen& seen(Py_ssize_t block) const;
  // The first blocks read in place (a table of Arrow text has one per text column), any more
  // in a list.
  static constexpr size_t kBlocksInPlace = 8;
  mutable BlockSeen first_seen_[kBlocksInPlace];
  mutable size_t first_seen_count_ = 0;
  mutable std::forward_list<BlockSeen> more_seen_;
};

/// A column of a Table, read once and only when first needed. The Table must outlive it.
class LazyColumn {
 public:
  LazyColumn(const Table& table, py::handle name) : table_(table), name_(name) {}
  py::object at(Py_ssize_t row) { return column().at(row); }
  bool ascii_at(Py_ssize_t row, std::string_view& out) { return column().ascii_at(row, out); }
  bool equals_text(Py_ssize_t row, py::handle text) { return column().equals_text(row, text); }

 private:
  const Column& column() {
    if (!column_) column_.emplace(table_.column(name_));
    return *column_;
  }

  const Table& table_;
  py::handle name_;
  std::optional<Column> column_;
};

/// Single reads without keeping a Table.
py::object cell(py::handle table, py::handle column, Py_ssize_t row);
Py_ssize_t row_count(py::handle table, py::handle column);

}  // namespace brokerlink
