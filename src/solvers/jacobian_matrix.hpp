#pragma once
// The Newton Jacobian together with the record of what changed in it.
//
// Between parameter changes only the entries that flow through non-linear
// operations (loads, control laws) change from one evaluation to the next;
// a factorisation that knows this redoes only the blocks those entries reach.
// The record travels with the values, so that whoever writes the matrix says
// what it wrote and whoever factorises it reads that, whatever happened in
// between (any number of evaluations, for diagnostics too):
// - the varying positions are the stored entries that any evaluation may
//   rewrite; they are fixed with the structure (unknown: every entry);
// - the constant revision counts the writes of the other entries; a
//   factorisation made at revision r may be redone from the varying entries
//   alone as long as the revision is still r;
// - the varying values, in the order of the varying positions, as the plan
//   last wrote them: a refactorisation reads them together rather than apart
//   among the matrix's values.
// Revisions are numbers drawn from one counter for every matrix, so that a
// number names one structure, or one write, of one matrix: a solver that
// analysed or factorised one matrix never takes another for it.

#include <atomic>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

class JacobianMatrix {
 public:
  // Who wrote the values last: the plan keeps entries without a variable
  // part from one evaluation to the next only over its own values.
  enum class Writer { none, plan, library };

  Eigen::SparseMatrix<double>& values() { return values_; }
  Eigen::SparseMatrix<double> const& values() const { return values_; }

  // A new structure (in values()), whose entries at `varying` may change
  // between evaluations while the others keep what was last written to them;
  // null: every entry may change.
  void set_structure(std::vector<std::int32_t> const* varying) {
    varying_known_ = varying != nullptr;
    varying_ = varying_known_ ? *varying : std::vector<std::int32_t>();
    varying_values_.assign(varying_.size(), 0.0);
    structure_revision_ = next_revision();
    written(Writer::none, true);
  }
  // Records a write of the values: of every entry, or of the varying ones
  // only. `with_varying_values`: the writer also wrote varying_values().
  void written(Writer writer, bool all_entries, bool with_varying_values = false) {
    writer_ = writer;
    varying_values_current_ = with_varying_values;
    if (all_entries || !varying_known_) constant_revision_ = next_revision();
  }
  // Where a writer puts the varying values (one per varying position).
  double* varying_values_to_write() { return varying_values_.data(); }

  Writer last_writer() const { return writer_; }
  // Null when every entry may vary.
  std::vector<std::int32_t> const* varying_positions() const { return varying_known_ ? &varying_ : nullptr; }
  std::uint64_t constant_revision() const { return constant_revision_; }
  // The varying values of the last write, or null when the writer did not give them.
  double const* varying_values() const { return varying_values_current_ ? varying_values_.data() : nullptr; }
  std::uint64_t structure_revision() const { return structure_revision_; }

 private:
  static std::uint64_t next_revision() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  Eigen::SparseMatrix<double> values_;
  std::vector<std::int32_t> varying_;
  bool varying_known_ = false;
  std::vector<double> varying_values_;
  bool varying_values_current_ = false;
  Writer writer_ = Writer::none;
  std::uint64_t constant_revision_ = 0;
  std::uint64_t structure_revision_ = 0;
};
