#pragma once
// The residuals of the recorded equations from the graph, in fewer
// operations than a replay of the tape.
//
// Most operations of a network's equations are affine: a line's current is
// a sum of products of admittances (parameters) and voltage differences, a
// node's balance a sum of currents. An affine operation whose value is used
// once, by another affine operation, need not be stored: it is folded into
// its user, so that what is evaluated is
//
//   v = sum_t a_t value(s_t)
//
// over the values s_t that are kept (the independent variables, results of
// non-linear operations, values used more than once or read by the
// Jacobian's derivatives, the equations' results) and the parameter-only
// values that enter sums. Each coefficient a_t is the product of the signs
// and parameters met along the folded path: one parameter's value read as it
// stands, or, where the path holds several or divides, a derived coefficient
// made whenever the parameters change. A line's current is then six
// multiply-adds per conductor pair rather than a dozen operations of the tape.
//
// Folding reorders sums, so the residuals equal the tape's to rounding. It
// never multiplies a folded sum by a parameter: a voltage difference stays
// one value, computed before it is scaled, so that a tiny difference between
// large potentials loses nothing against the tape. Non-linear operations are
// evaluated by the rules the Jacobian uses, as the library computes them.

#include <cstdint>
#include <vector>

#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"

namespace jacobian {

// Node 0, which the graph leaves unused, holds 1: the factor of a term that
// has none.
constexpr std::int32_t unit_node = 0;
// Marks a factor that enters with a minus sign.
constexpr std::uint32_t negative_factor = 0x80000000u;

struct ResidualProgram {
  // A term: the value of node `source` times that of node `factor`, negated
  // where the factor's sign bit (negative_factor) is set.
  struct Term {
    std::int32_t source;
    std::int32_t factor;
  };
  // Steps in the order of the graph, taken in runs of one kind: `count`
  // steps from `first_step`, each a combination of `terms` terms (taken in
  // order from the term list), or, where `terms` is 0, the value of a
  // non-linear operation. node[s] is what step s writes; op[s] its
  // operation, for the non-linear steps.
  struct Run {
    std::int32_t first_step;
    std::int32_t count;
    std::int32_t terms;
  };
  std::vector<std::int32_t> node;
  std::vector<std::int32_t> op;
  std::vector<Run> runs;
  std::vector<Term> terms;
  // Derived coefficient d, the value of node first_derived + d: the product
  // of the values of recipe_node[r] (divided by it where recipe_divides[r]),
  // for r in recipe_start[d] .. recipe_start[d + 1].
  std::int32_t first_derived = 0;
  std::vector<std::int32_t> recipe_start;
  std::vector<std::int32_t> recipe_node;
  std::vector<std::uint8_t> recipe_divides;

  std::size_t n_values() const { return static_cast<std::size_t>(first_derived) + recipe_start.size() - 1; }
};

ResidualProgram build_residual_program(Graph const& graph, NodeKinds const& kinds);

// Makes the derived coefficients again from the parameter-only values in
// `values` (sized program.n_values()), and sets the unit node.
void refresh_coefficients(ResidualProgram const& program, double* values);

// Evaluates the kept values into `values` (the parameter-only ones and the
// independent variables already in place; the coefficients refreshed), and
// writes the equations' results into `residuals`. False when a residual is
// not finite or a comparison met a NaN: the tape's replay then decides, with
// the library's own handling of such values.
bool evaluate_residuals(Graph const& graph, ResidualProgram const& program, double* values, double* residuals);

}  // namespace jacobian
