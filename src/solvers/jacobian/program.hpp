#pragma once
// What compiling the plan produces: the straight-line program of the variable
// parts, and what the pass over the constant parts learns on the way.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jacobian {

// A first slot and a length.
using Span = std::pair<std::int32_t, std::int32_t>;

// The gradients live in one array, `grad` of the working state: grad[0] is 1,
// the derivative of an independent variable; then the constant gradients of
// the boundary nodes; then the variable parts of the tainted nodes, from
// first_variable_part on. Fixed once compiled.
struct Program {
  struct Term {
    std::int32_t source;       // into grad
    std::int32_t coefficient;  // into the coefficients
  };
  struct TaintedOp {
    std::int32_t op;
    std::int32_t first_coefficient;
  };

  std::int32_t first_variable_part = 0;
  std::int32_t grad_size = 0;
  // The tainted operations, as two lists: the affine ones, whose coefficients
  // are parameters and change only with them, and the non-linear ones, whose
  // coefficients follow the variables. Each has one coefficient per variable
  // argument, in the order of its arguments.
  std::vector<TaintedOp> fixed_ops;
  std::vector<TaintedOp> varying_ops;
  std::int32_t coefficient_count = 0;
  std::vector<std::int32_t> entry_start;  // terms of each variable-part entry; one more than entries
  std::vector<Term> terms;
  // Entries with a variable part: their position among the matrix's values
  // and the source of that part in grad.
  std::vector<std::int32_t> output_position;
  std::vector<std::int32_t> output_source;
  // Per node: a parameter that scales a constant gradient, so that a change
  // of its value needs the constant part written again.
  std::vector<bool> scales;
};

// What the pass over the constant parts learns about the structure.
struct Layout {
  // Per boundary node: its slots in grad.
  std::unordered_map<std::int32_t, Span> boundary;
  std::vector<std::int32_t> boundary_index;  // the variable of every boundary slot, from slot 1
  // (equation, variable) and value of every constant entry, in the order written.
  std::vector<std::pair<std::int32_t, std::int32_t>> constant_entries;
  std::vector<double> constant_values;
};

// Where the variable part of each tainted node lies in grad.
struct VariableParts {
  std::unordered_map<std::int32_t, Span> of_node;
  std::vector<std::int32_t> index;  // the variable of every variable-part slot, from first_variable_part
  std::int32_t first_slot = 0;      // the program's first_variable_part

  std::int32_t variable_of(std::int32_t slot) const { return index[static_cast<std::size_t>(slot - first_slot)]; }
};

}  // namespace jacobian
