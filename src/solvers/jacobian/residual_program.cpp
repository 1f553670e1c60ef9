#include "solvers/jacobian/residual_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

  // Appends the terms of the value of a kept affine operation.
  void expand(std::size_t op) {
    pending_.clear();
    links_.clear();
    push_operands(op, 1, -1);
    while (!pending_.empty()) {
      Item const item = pending_.back();
      pending_.pop_back();
      auto const node = static_cast<std::size_t>(item.node);
      if (kinds_.is_variable(item.node) && folding_.folded[node]) {
        push_operands(node - static_cast<std::size_t>(graph_.first_result), item.sign, item.chain);
        continue;
      }
      auto const factor = static_cast<std::uint32_t>(factor_of(item.chain));
      program_.terms.push_back(
          {item.node, static_cast<std::int32_t>(item.sign < 0 ? factor | negative_factor : factor)});
    }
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

  // The node whose value is a term's coefficient but for its sign: the unit,
  // the one parameter it is multiplied by, or a derived coefficient.
  std::int32_t factor_of(std::int32_t chain) {
    if (chain < 0) return unit_node;
    Link const& last = links_[static_cast<std::size_t>(chain)];
    if (last.parent < 0 && !last.divides) return last.factor;
    for (std::int32_t link = chain; link >= 0; link = links_[static_cast<std::size_t>(link)].parent) {
      program_.recipe_node.push_back(links_[static_cast<std::size_t>(link)].factor);
      program_.recipe_divides.push_back(links_[static_cast<std::size_t>(link)].divides);
    }
    program_.recipe_start.push_back(static_cast<std::int32_t>(program_.recipe_node.size()));
    return program_.first_derived + static_cast<std::int32_t>(program_.recipe_start.size()) - 2;
  }

  Graph const& graph_;
  NodeKinds const& kinds_;
  Folding const& folding_;
  ResidualProgram& program_;
  std::vector<Item> pending_;
  std::vector<Link> links_;  // of the present expansion
};


// The kind of run of non-linear steps; a combination has at least one term.
constexpr std::int32_t nonlinear_step = 0;

// Groups consecutive steps of one kind (non-linear, or combinations of one
// number of terms) into runs, each evaluated by one loop.
void lay_out_runs(ResidualProgram& program, std::vector<std::int32_t> const& term_counts) {
  for (std::size_t s = 0; s < term_counts.size(); ++s) {
    std::int32_t const terms = term_counts[s];
    if (!program.runs.empty() && program.runs.back().terms == terms) {
      ++program.runs.back().count;
    } else {
      program.runs.push_back({static_cast<std::int32_t>(s), 1, terms});
    }
  }
}

// The value of a term's factor, with its sign, without a branch.
inline double factor_value(double const* values, std::int32_t factor) {
  auto const bits = static_cast<std::uint32_t>(factor);
  double const value = values[bits & ~negative_factor];
  std::uint64_t word;
  std::memcpy(&word, &value, sizeof word);
  word ^= static_cast<std::uint64_t>(bits & negative_factor) << 32;
  double out;
  std::memcpy(&out, &word, sizeof out);
  return out;
}

// Combinations of K terms each (K = 0: any number, given by `terms`).
template <int K>
ResidualProgram::Term const* evaluate_combinations(ResidualProgram const& program, ResidualProgram::Run const& run,
                                                   ResidualProgram::Term const* term, double* values) {
  std::int32_t const terms = K > 0 ? K : run.terms;
  std::int32_t const* node = program.node.data() + run.first_step;
  for (std::int32_t s = 0; s < run.count; ++s) {
    double sum = 0.0;
    for (std::int32_t t = 0; t < terms; ++t) sum += factor_value(values, term[t].factor) * values[term[t].source];
    values[node[s]] = sum;
    term += terms;
  }
  return term;
}

}  // namespace

ResidualProgram build_residual_program(Graph const& graph, NodeKinds const& kinds) {
  Folding const folding = decide_folding(graph, kinds);
  ResidualProgram program;
  program.first_derived = static_cast<std::int32_t>(graph.n_nodes());
  program.recipe_start.push_back(0);
  Expander expander(graph, kinds, folding, program);
  std::vector<std::int32_t> term_counts;
  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    auto const n = static_cast<std::size_t>(node);
    if (!kinds.is_variable(node) || folding.folded[n]) continue;
    if (kinds.has(node, nonlinear)) {
      program.node.push_back(node);
      program.op.push_back(static_cast<std::int32_t>(op));
      term_counts.push_back(nonlinear_step);
      continue;
    }
    // An affine value that nothing reads.
    if (folding.uses[n] == 0 && !kinds.has(node, dependent)) continue;
    std::size_t const first = program.terms.size();
    expander.expand(op);
    program.node.push_back(node);
    program.op.push_back(-1);
    term_counts.push_back(static_cast<std::int32_t>(program.terms.size() - first));
  }
  lay_out_runs(program, term_counts);
  return program;
}

void refresh_coefficients(ResidualProgram const& program, double* values) {
  values[unit_node] = 1.0;
  for (std::size_t d = 0; d + 1 < program.recipe_start.size(); ++d) {
    double c = 1.0;
    for (auto r = program.recipe_start[d]; r < program.recipe_start[d + 1]; ++r) {
      double const v = values[program.recipe_node[static_cast<std::size_t>(r)]];
      c = program.recipe_divides[static_cast<std::size_t>(r)] ? c / v : c * v;
    }
    values[static_cast<std::size_t>(program.first_derived) + d] = c;
  }
}

bool evaluate_residuals(Graph const& graph, ResidualProgram const& program, double* values, double* residuals) {
  bool exact = true;
  ResidualProgram::Term const* term = program.terms.data();
  for (auto const& run : program.runs) {
    switch (run.terms) {
      case nonlinear_step:
        for (std::int32_t s = run.first_step; s < run.first_step + run.count; ++s) {
          auto const op = static_cast<std::size_t>(program.op[static_cast<std::size_t>(s)]);
          Arguments const a = graph.arguments(op, values);
          double& result = values[program.node[static_cast<std::size_t>(s)]];
          with_rules(graph.ops[op], [&](auto rule) {
            result = rule.value(a);
            if constexpr (!decltype(rule)::always_exact) exact = rule.exact(a) && exact;
          });
        }
        break;
      case 1:
        term = evaluate_combinations<1>(program, run, term, values);
        break;
      case 2:
        term = evaluate_combinations<2>(program, run, term, values);
        break;
      case 3:
        term = evaluate_combinations<3>(program, run, term, values);
        break;
      case 4:
        term = evaluate_combinations<4>(program, run, term, values);
        break;
      case 6:
        term = evaluate_combinations<6>(program, run, term, values);
        break;
      case 8:
        term = evaluate_combinations<8>(program, run, term, values);
        break;
      default:
        term = evaluate_combinations<0>(program, run, term, values);
        break;
    }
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
