/*
 * Compiles the tainted operations into a straight-line list of coefficient-times-source terms for
 * their variable parts. Operations are visited in graph order, and each variable argument takes a
 * coefficient slot. add_terms turns what a carrying argument brings into (entry, term) pairs,
 * which are then grouped by entry into program.terms, with entry_start marking each entry's
 * bounds. Parts lie after the boundary slots, and of_node records each node's span for later
 * operations and for the structure.
 */
#include "solvers/jacobian/variable_program.hpp"

#include <algorithm>

#include "solvers/jacobian/sparse_gradients.hpp"

namespace jacobian {

namespace {

// A term of the entry it adds to (an index into the node's entries).
using PendingTerm = std::pair<std::int32_t, Program::Term>;

// The terms that argument `arg` of a tainted operation brings, its
// coefficient being `slot`.
void add_terms(Graph const& graph, NodeKinds const& kinds, Layout const& layout, VariableParts const& parts,
               bool through_nonlinear, std::int32_t arg, std::int32_t slot, Accumulator& entries,
               std::vector<PendingTerm>& pending) {
  if (through_nonlinear) {
    // The constant gradient of the argument.
    std::int32_t const k = graph.variable_index(arg);
    // Source 0 serves an independent variable argument. Boundary slots start at 1, hence first + e
    // - 1 into boundary_index. A node with no boundary record brings no terms.
    if (k >= 0) {
      pending.emplace_back(entries.entry(k), Program::Term{0, slot});
    } else {
      auto const found = layout.boundary.find(arg);
      auto const [first, size] = found == layout.boundary.end() ? Span{0, 0} : found->second;
      for (std::int32_t e = 0; e < size; ++e) {
        std::int32_t const index = layout.boundary_index[static_cast<std::size_t>(first + e - 1)];
        pending.emplace_back(entries.entry(index), Program::Term{first + e, slot});
      }
    }
  }
  if (kinds.has(arg, tainted)) {
    // The variable part of the argument.
    auto const [first, size] = parts.of_node.at(arg);
    for (std::int32_t e = 0; e < size; ++e) {
      pending.emplace_back(entries.entry(parts.variable_of(first + e)), Program::Term{first + e, slot});
    }
  }
}

}  // namespace

VariableParts build_variable_program(Graph const& graph, NodeKinds const& kinds, Layout const& layout,
                                     Program& program) {
  program.first_variable_part = 1 + static_cast<std::int32_t>(layout.boundary_index.size());
  VariableParts parts;
  parts.first_slot = program.first_variable_part;
  std::vector<PendingTerm> pending;
  Accumulator entries(static_cast<std::size_t>(graph.n_variable));
  program.entry_start.push_back(0);
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    if (!kinds.has(node, tainted)) continue;
    Op const code = graph.ops[op];
    bool const is_nonlinear = kinds.has(node, nonlinear);
    (is_nonlinear ? program.varying_ops : program.fixed_ops)
        .push_back({static_cast<std::int32_t>(op), program.coefficient_count});
    entries.clear();
    pending.clear();
    std::int32_t const* args = graph.begin_args(op);
    for (std::int32_t k = 0; k < graph.arg_count(op); ++k) {
      if (!kinds.is_variable(args[k])) continue;
      // The slot is taken before the carries test, so slots match the variable arguments one to
      // one even where an argument brings no terms.
      std::int32_t const slot = program.coefficient_count++;
      if (!carries(code, k)) continue;
      add_terms(graph, kinds, layout, parts, is_nonlinear, args[k], slot, entries, pending);
    }
    // Terms grouped by entry, each group in the order of the arguments.
    auto const size = static_cast<std::int32_t>(entries.indices.size());
    auto const first_entry = static_cast<std::int32_t>(parts.index.size());
    // The span's first is an absolute grad slot. A node whose part is empty is still recorded, so
    // later lookups find it.
    parts.of_node.emplace(node, Span{program.first_variable_part + first_entry, size});
    parts.index.insert(parts.index.end(), entries.indices.begin(), entries.indices.end());
    // The stable sort keeps each entry's terms in argument order. For example, x * y with x being
    // independent variable 2 (slot c0), and y spanning variables 2 and 5 at boundary slots 3 and 4
    // (slot c1), gives entry 0 the terms (0, c0), (3, c1) and entry 1 the term (4, c1).
    std::stable_sort(pending.begin(), pending.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::size_t t = 0;
    for (std::int32_t e = 0; e < size; ++e) {
      for (; t < pending.size() && pending[t].first == e; ++t) program.terms.push_back(pending[t].second);
      program.entry_start.push_back(static_cast<std::int32_t>(program.terms.size()));
    }
  }
  program.grad_size = program.first_variable_part + static_cast<std::int32_t>(parts.index.size());
  return parts;
}

}  // namespace jacobian
