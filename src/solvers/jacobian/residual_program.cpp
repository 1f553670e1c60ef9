#include "solvers/jacobian/residual_program.hpp"

#include <algorithm>
#include <cmath>

namespace jacobian {

namespace {

// The operands of an affine operation as its value combines them: each with
// the sign it enters with and, for a product or quotient by a parameter, the
// parameter-only node it is multiplied or divided by (-1 when none).
struct Operand {
  std::int32_t node;
  std::int8_t sign;
  std::int32_t factor;
  bool divides;
};

template <class F>
void for_operands(Graph const& graph, NodeKinds const& kinds, std::size_t op, F const& f) {
  std::int32_t const* args = graph.begin_args(op);
  std::int32_t const count = graph.arg_count(op);
  switch (graph.ops[op]) {
    case Op::sub:
      f(Operand{args[0], 1, -1, false});
      f(Operand{args[1], -1, -1, false});
      return;
    case Op::neg:
      f(Operand{args[0], -1, -1, false});
      return;
    case Op::mul: {
      std::int32_t const k = kinds.is_variable(args[0]) ? 0 : 1;
      f(Operand{args[k], 1, args[1 - k], false});
      return;
    }
    case Op::div:
      f(Operand{args[0], 1, args[1], true});
      return;
    default:  // sums
      for (std::int32_t k = 0; k < count; ++k) f(Operand{args[k], 1, -1, false});
      return;
  }
}

bool scales_its_operand(Op op) { return op == Op::mul || op == Op::div; }

// Which variable operations are folded into their single user.
struct Folding {
  std::vector<std::uint8_t> folded;  // per node
  std::vector<std::int32_t> terms;   // per node: the terms of its combination
  std::vector<std::int32_t> uses;    // per node: by variable operations
};

Folding decide_folding(Graph const& graph, NodeKinds const& kinds) {
  std::size_t const n_nodes = graph.n_nodes();
  std::vector<std::int32_t> uses(n_nodes, 0);
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    if (!kinds.is_variable(graph.node_of(op))) continue;
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      if (kinds.is_variable(*a)) ++uses[static_cast<std::size_t>(*a)];
    }
  }
  Folding folding{std::vector<std::uint8_t>(n_nodes, 0), std::vector<std::int32_t>(n_nodes, 1), {}};
  // Results the equations, the non-linear operations or their derivatives read.
  auto const kept = [&](std::int32_t node) {
    return kinds.has(node, dependent) || kinds.has(node, nonlinear) || kinds.has(node, boundary);
  };
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    if (!kinds.is_variable(node) || kinds.has(node, nonlinear)) continue;
    std::int32_t terms = 0;
    for_operands(graph, kinds, op, [&](Operand const& operand) {
      auto const a = static_cast<std::size_t>(operand.node);
      bool const foldable = kinds.is_variable(operand.node) && operand.node >= graph.first_result && uses[a] == 1 &&
                            !kept(operand.node) && !(scales_its_operand(graph.ops[op]) && folding.terms[a] > 1);
      folding.folded[a] = foldable;
      terms += foldable ? folding.terms[a] : 1;
    });
    folding.terms[static_cast<std::size_t>(node)] = terms;
  }
  folding.uses = std::move(uses);
  return folding;
}

// Builds the terms of combinations: a folded operation's operands replace it,
// depth first and left to right, carrying the signs and factors met on the
// way (a chain of links back to the combination).
class Expander {
 public:
  Expander(Graph const& graph, NodeKinds const& kinds, Folding const& folding, ResidualProgram& program)
      : graph_(graph), kinds_(kinds), folding_(folding), program_(program) {}

  // Appends the terms of the value of a kept affine operation, the step `step`.
  void expand(std::size_t op, std::int32_t step) {
    pending_.clear();
    links_.clear();
    push_operands(op, 1, -1);
    while (!pending_.empty()) {
      Item const item = pending_.back();
      pending_.pop_back();
      auto const node = static_cast<std::size_t>(item.node);
      if (kinds_.is_variable(item.node) && folding_.folded[node]) {
        push_operands(node - static_cast<std::size_t>(graph_.first_result), item.sign, item.chain);
      } else if (kinds_.is_variable(item.node)) {
        program_.source.push_back(item.node);
        program_.coefficient.push_back(0.0);
        variable_terms_.push_back(term(item));
      } else {
        program_.constant_source.push_back(item.node);
        program_.constant_coefficient.push_back(0.0);
        program_.constant_step.push_back(step);
        constant_terms_.push_back(term(item));
      }
    }
  }

  // Lays out signs and factors, variable terms first, and who uses which node.
  void finish() {
    program_.factor_start.push_back(0);
    auto const lay_out = [&](std::vector<Term> const& terms, std::int32_t first_index) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        auto const index = first_index + static_cast<std::int32_t>(t);
        program_.sign.push_back(terms[t].sign);
        for (std::int32_t f = terms[t].first_factor; f < terms[t].last_factor; ++f) {
          auto const [factor, divides] = factors_[static_cast<std::size_t>(f)];
          program_.factor.push_back(factor);
          program_.divides.push_back(divides);
          program_.users.emplace_back(factor, index);
        }
        program_.factor_start.push_back(static_cast<std::int32_t>(program_.factor.size()));
      }
    };
    lay_out(variable_terms_, 0);
    auto const n_variable_terms = static_cast<std::int32_t>(variable_terms_.size());
    lay_out(constant_terms_, n_variable_terms);
    for (std::size_t t = 0; t < program_.constant_source.size(); ++t) {
      program_.users.emplace_back(program_.constant_source[t], n_variable_terms + static_cast<std::int32_t>(t));
    }
    std::sort(program_.users.begin(), program_.users.end());
    program_.users.erase(std::unique(program_.users.begin(), program_.users.end()), program_.users.end());
  }

 private:
  struct Item {
    std::int32_t node;
    std::int8_t sign;
    std::int32_t chain;  // into links_, -1 for none
  };
  struct Link {
    std::int32_t parent;
    std::int32_t factor;
    bool divides;
  };
  struct Term {
    std::int8_t sign;
    std::int32_t first_factor;  // into factors_
    std::int32_t last_factor;
  };

  void push_operands(std::size_t op, std::int8_t sign, std::int32_t chain) {
    std::size_t const first = pending_.size();
    for_operands(graph_, kinds_, op, [&](Operand const& operand) {
      std::int32_t link = chain;
      if (operand.factor >= 0) {
        link = static_cast<std::int32_t>(links_.size());
        links_.push_back({chain, operand.factor, operand.divides});
      }
      pending_.push_back({operand.node, static_cast<std::int8_t>(sign * operand.sign), link});
    });
    std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
  }

  // The term of an item, its factors from the operand outwards.
  Term term(Item const& item) {
    auto const first = static_cast<std::int32_t>(factors_.size());
    for (std::int32_t link = item.chain; link >= 0; link = links_[static_cast<std::size_t>(link)].parent) {
      factors_.emplace_back(links_[static_cast<std::size_t>(link)].factor, links_[static_cast<std::size_t>(link)].divides);
    }
    return {item.sign, first, static_cast<std::int32_t>(factors_.size())};
  }

  Graph const& graph_;
  NodeKinds const& kinds_;
  Folding const& folding_;
  ResidualProgram& program_;
  std::vector<Item> pending_;
  std::vector<Link> links_;  // of the present expansion
  std::vector<std::pair<std::int32_t, bool>> factors_;
  std::vector<Term> variable_terms_;
  std::vector<Term> constant_terms_;
};

double coefficient_of(ResidualProgram const& program, std::size_t term, double const* values) {
  double c = program.sign[term];
  for (auto f = program.factor_start[term]; f < program.factor_start[term + 1]; ++f) {
    double const v = values[program.factor[static_cast<std::size_t>(f)]];
    c = program.divides[static_cast<std::size_t>(f)] ? c / v : c * v;
  }
  return c;
}

void sum_constant(ResidualProgram::Step& step, ResidualProgram const& program, double const* values) {
  double constant = 0.0;
  for (auto t = step.first_constant; t < step.last_constant; ++t) {
    constant += program.constant_coefficient[static_cast<std::size_t>(t)] *
                values[program.constant_source[static_cast<std::size_t>(t)]];
  }
  step.constant = constant;
}

}  // namespace

ResidualProgram build_residual_program(Graph const& graph, NodeKinds const& kinds) {
  Folding const folding = decide_folding(graph, kinds);
  ResidualProgram program;
  Expander expander(graph, kinds, folding, program);
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    auto const n = static_cast<std::size_t>(node);
    if (!kinds.is_variable(node) || folding.folded[n]) continue;
    bool const nonlinear_op = kinds.has(node, nonlinear);
    // An affine value that nothing reads.
    if (!nonlinear_op && folding.uses[n] == 0 && !kinds.has(node, dependent)) continue;
    ResidualProgram::Step step{node, static_cast<std::int32_t>(op), 0, 0, 0, 0, 0.0};
    if (!nonlinear_op) {
      step.op = -1;
      step.first = static_cast<std::int32_t>(program.source.size());
      step.first_constant = static_cast<std::int32_t>(program.constant_source.size());
      expander.expand(op, static_cast<std::int32_t>(program.steps.size()));
      step.last = static_cast<std::int32_t>(program.source.size());
      step.last_constant = static_cast<std::int32_t>(program.constant_source.size());
    }
    program.steps.push_back(step);
  }
  expander.finish();
  return program;
}

void refresh_coefficients(ResidualProgram& program, double const* values, bool all,
                          std::vector<std::int32_t> const& changed) {
  auto const n_variable_terms = program.source.size();
  auto const make = [&](std::size_t term) {
    double const c = coefficient_of(program, term, values);
    if (term < n_variable_terms) {
      program.coefficient[term] = c;
    } else {
      program.constant_coefficient[term - n_variable_terms] = c;
    }
  };
  if (all) {
    for (std::size_t t = 0; t + 1 < program.factor_start.size(); ++t) make(t);
    for (auto& step : program.steps) {
      if (step.op < 0) sum_constant(step, program, values);
    }
    return;
  }
  std::vector<std::int32_t> touched_steps;
  for (std::int32_t const node : changed) {
    auto it = std::lower_bound(program.users.begin(), program.users.end(), std::make_pair(node, -1));
    for (; it != program.users.end() && it->first == node; ++it) {
      auto const term = static_cast<std::size_t>(it->second);
      make(term);
      if (term >= n_variable_terms) touched_steps.push_back(program.constant_step[term - n_variable_terms]);
    }
  }
  std::sort(touched_steps.begin(), touched_steps.end());
  touched_steps.erase(std::unique(touched_steps.begin(), touched_steps.end()), touched_steps.end());
  for (std::int32_t const step : touched_steps) sum_constant(program.steps[static_cast<std::size_t>(step)], program, values);
}

bool evaluate_residuals(Graph const& graph, ResidualProgram const& program, double* values, double* residuals) {
  bool exact = true;
  std::int32_t const* source = program.source.data();
  double const* coefficient = program.coefficient.data();
  for (auto const& step : program.steps) {
    if (step.op < 0) {
      double sum = step.constant;
      for (std::int32_t t = step.first; t < step.last; ++t) sum += coefficient[t] * values[source[t]];
      values[step.node] = sum;
      continue;
    }
    auto const op = static_cast<std::size_t>(step.op);
    Arguments const a = graph.arguments(op, values);
    double& result = values[step.node];
    with_rules(graph.ops[op], [&](auto rule) {
      result = rule.value(a);
      if constexpr (!decltype(rule)::always_exact) exact = rule.exact(a) && exact;
    });
  }
  bool finite = true;
  for (std::size_t r = 0; r < graph.dependents.size(); ++r) {
    double const value = values[graph.dependents[r]];
    residuals[r] = value;
    finite = finite && std::isfinite(value);
  }
  return exact && finite;
}

}  // namespace jacobian
