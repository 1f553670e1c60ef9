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
//   v = c_v + sum_t a_t value(s_t)
//
// over the values s_t that are kept (the independent variables, results of
// non-linear operations, values used more than once or needed by the
// Jacobian's derivatives, and the equations' results), with coefficients a_t
// (products of parameters along the folded path, a sign, and reciprocals
// where the path divides) and constant c_v (the parameter-only operands),
// both refreshed when the parameters change. A line's current is then six
// multiply-adds per conductor pair rather than a dozen operations of the tape.
//
// Folding reorders sums, so the residuals equal the tape's to rounding. It
// never multiplies a folded sum by a parameter: a voltage difference stays
// one value, computed before it is scaled, so that a tiny difference between
// large potentials loses nothing against the tape. Non-linear operations are
// evaluated by the rules the Jacobian uses, as the library computes them.

#include <cstdint>
#include <utility>
#include <vector>

#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/node_kinds.hpp"

namespace jacobian {

struct ResidualProgram {
  // One kept value, in the order of the graph: a non-linear operation (op >=
  // 0, evaluated by its rules) or a folded combination (op < 0) of the
  // variable terms first .. last, plus `constant`, the sum of the constant
  // terms first_constant .. last_constant.
  struct Step {
    std::int32_t node;
    std::int32_t op;
    std::int32_t first;
    std::int32_t last;
    std::int32_t first_constant;
    std::int32_t last_constant;
    double constant;
  };
  std::vector<Step> steps;
  // Variable terms: coefficient times the value of a kept node.
  std::vector<std::int32_t> source;
  std::vector<double> coefficient;
  // Constant terms: coefficient times the value of a parameter-only node,
  // summed into the constant of their step.
  std::vector<std::int32_t> constant_source;
  std::vector<double> constant_coefficient;
  std::vector<std::int32_t> constant_step;
  // How each coefficient is made, variable terms first, then constant terms:
  // its sign, then its factors in order, each a parameter-only node by whose
  // value the coefficient is multiplied, or divided where `divides`.
  std::vector<std::int8_t> sign;
  std::vector<std::int32_t> factor_start;
  std::vector<std::int32_t> factor;
  std::vector<std::uint8_t> divides;
  // (parameter-only node, term) for every factor and every constant term's
  // source: the terms to make again when that node's value changes.
  std::vector<std::pair<std::int32_t, std::int32_t>> users;
};

ResidualProgram build_residual_program(Graph const& graph, NodeKinds const& kinds);

// Makes the coefficients and constants again, from the parameter-only values
// in `values`: all of them, or only those that depend on the nodes `changed`.
void refresh_coefficients(ResidualProgram& program, double const* values, bool all,
                          std::vector<std::int32_t> const& changed);

// Evaluates the kept values into `values` (one per node of the graph; the
// parameter-only ones already set), from the independent variables already in
// place, and writes the equations' results into `residuals`. False when a
// residual is not finite or a comparison met a NaN: the tape's replay then
// decides, with the library's own handling of such values.
bool evaluate_residuals(Graph const& graph, ResidualProgram const& program, double* values, double* residuals);

}  // namespace jacobian
