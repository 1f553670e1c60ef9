#include "solvers/jacobian_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace {

using GraphOp = CppAD::graph::graph_op_enum;

// Facts about a node of the graph, as bits.
enum NodeFlag : std::uint8_t {
  variable = 1,      // depends on the independent variables
  nonlinear = 2,     // an operation whose derivatives depend on the variables
  tainted = 4,       // its gradient has a part that depends on the variables
  boundary = 8,      // an argument of a non-linear operation: its constant gradient is kept
  needs_value = 16,  // its value is needed by the derivatives of a non-linear operation
  dependent = 32,    // the result of an equation
  scales = 64,       // a parameter that scales a constant gradient
};

constexpr std::int32_t no_use = -1;

// The sign function has a zero derivative, and the library's sparsity (without
// dependencies) gives it no entry: it passes nothing on.
bool passes_derivatives(GraphOp op) { return op != GraphOp::sign_graph_op; }

bool is_unary(GraphOp op) {
  switch (op) {
    case GraphOp::abs_graph_op:
    case GraphOp::acos_graph_op:
    case GraphOp::acosh_graph_op:
    case GraphOp::asin_graph_op:
    case GraphOp::asinh_graph_op:
    case GraphOp::atan_graph_op:
    case GraphOp::atanh_graph_op:
    case GraphOp::cos_graph_op:
    case GraphOp::cosh_graph_op:
    case GraphOp::erf_graph_op:
    case GraphOp::erfc_graph_op:
    case GraphOp::exp_graph_op:
    case GraphOp::expm1_graph_op:
    case GraphOp::log1p_graph_op:
    case GraphOp::log_graph_op:
    case GraphOp::neg_graph_op:
    case GraphOp::sign_graph_op:
    case GraphOp::sin_graph_op:
    case GraphOp::sinh_graph_op:
    case GraphOp::sqrt_graph_op:
    case GraphOp::tan_graph_op:
    case GraphOp::tanh_graph_op:
      return true;
    default:
      return false;
  }
}

bool is_binary(GraphOp op) {
  switch (op) {
    case GraphOp::add_graph_op:
    case GraphOp::azmul_graph_op:
    case GraphOp::div_graph_op:
    case GraphOp::mul_graph_op:
    case GraphOp::pow_graph_op:
    case GraphOp::sub_graph_op:
      return true;
    default:
      return false;
  }
}

bool is_conditional(GraphOp op) {
  return op == GraphOp::cexp_eq_graph_op || op == GraphOp::cexp_le_graph_op || op == GraphOp::cexp_lt_graph_op;
}

double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// The value of a unary operation, as the library computes it.
double unary_value(GraphOp op, double x) {
  switch (op) {
    case GraphOp::abs_graph_op:
      return std::fabs(x);
    case GraphOp::acos_graph_op:
      return std::acos(x);
    case GraphOp::acosh_graph_op:
      return std::acosh(x);
    case GraphOp::asin_graph_op:
      return std::asin(x);
    case GraphOp::asinh_graph_op:
      return std::asinh(x);
    case GraphOp::atan_graph_op:
      return std::atan(x);
    case GraphOp::atanh_graph_op:
      return std::atanh(x);
    case GraphOp::cos_graph_op:
      return std::cos(x);
    case GraphOp::cosh_graph_op:
      return std::cosh(x);
    case GraphOp::erf_graph_op:
      return std::erf(x);
    case GraphOp::erfc_graph_op:
      return std::erfc(x);
    case GraphOp::exp_graph_op:
      return std::exp(x);
    case GraphOp::expm1_graph_op:
      return std::expm1(x);
    case GraphOp::log1p_graph_op:
      return std::log1p(x);
    case GraphOp::log_graph_op:
      return std::log(x);
    case GraphOp::neg_graph_op:
      return -x;
    case GraphOp::sign_graph_op:
      return sign_of(x);
    case GraphOp::sin_graph_op:
      return std::sin(x);
    case GraphOp::sinh_graph_op:
      return std::sinh(x);
    case GraphOp::sqrt_graph_op:
      return std::sqrt(x);
    case GraphOp::tan_graph_op:
      return std::tan(x);
    default:  // tanh
      return std::tanh(x);
  }
}

// The derivative of a unary operation at x, whose value there is z.
double unary_derivative(GraphOp op, double x, double z) {
  double const two_over_root_pi = 1.1283791670955126;
  switch (op) {
    case GraphOp::abs_graph_op:
      return sign_of(x);
    case GraphOp::acos_graph_op:
      return -1.0 / std::sqrt(1.0 - x * x);
    case GraphOp::acosh_graph_op:
      return 1.0 / std::sqrt(x * x - 1.0);
    case GraphOp::asin_graph_op:
      return 1.0 / std::sqrt(1.0 - x * x);
    case GraphOp::asinh_graph_op:
      return 1.0 / std::sqrt(1.0 + x * x);
    case GraphOp::atan_graph_op:
      return 1.0 / (1.0 + x * x);
    case GraphOp::atanh_graph_op:
      return 1.0 / (1.0 - x * x);
    case GraphOp::cos_graph_op:
      return -std::sin(x);
    case GraphOp::cosh_graph_op:
      return std::sinh(x);
    case GraphOp::erf_graph_op:
      return two_over_root_pi * std::exp(-x * x);
    case GraphOp::erfc_graph_op:
      return -two_over_root_pi * std::exp(-x * x);
    case GraphOp::exp_graph_op:
      return z;
    case GraphOp::expm1_graph_op:
      return z + 1.0;
    case GraphOp::log1p_graph_op:
      return 1.0 / (1.0 + x);
    case GraphOp::log_graph_op:
      return 1.0 / x;
    case GraphOp::neg_graph_op:
      return -1.0;
    case GraphOp::sign_graph_op:
      return 0.0;
    case GraphOp::sin_graph_op:
      return std::cos(x);
    case GraphOp::sinh_graph_op:
      return std::cosh(x);
    case GraphOp::sqrt_graph_op:
      return 0.5 / z;
    case GraphOp::tan_graph_op:
      return 1.0 + z * z;
    default:  // tanh
      return 1.0 - z * z;
  }
}

double binary_value(GraphOp op, double x, double y) {
  switch (op) {
    case GraphOp::add_graph_op:
      return x + y;
    case GraphOp::sub_graph_op:
      return x - y;
    case GraphOp::mul_graph_op:
      return x * y;
    case GraphOp::div_graph_op:
      return x / y;
    case GraphOp::azmul_graph_op:
      return x == 0.0 ? 0.0 : x * y;
    default:  // pow
      return std::pow(x, y);
  }
}

bool condition_holds(GraphOp op, double left, double right) {
  switch (op) {
    case GraphOp::cexp_lt_graph_op:
      return left < right;
    case GraphOp::cexp_le_graph_op:
      return left <= right;
    default:  // equality
      return left == right;
  }
}

// A first slot and a length.
using Span = std::pair<std::int32_t, std::int32_t>;

// Sparse vectors of the constant gradients of the live nodes while the affine
// part is computed: blocks of (variable index, value) pairs, recycled by
// length as nodes die. A node holds a handle to its block.
class BlockPool {
 public:
  explicit BlockPool(std::size_t n_nodes) : handle_(n_nodes, -1) {}

  void store(std::int32_t node, std::vector<std::int32_t> const& indices, std::vector<double> const& values) {
    auto const size = static_cast<std::int32_t>(indices.size());
    std::int32_t const offset = allocate(size);
    std::copy(indices.begin(), indices.end(), index.begin() + offset);
    std::copy(values.begin(), values.end(), value.begin() + offset);
    std::int32_t id;
    if (free_handles_.empty()) {
      id = static_cast<std::int32_t>(spans_.size());
      spans_.emplace_back(offset, size);
    } else {
      id = free_handles_.back();
      free_handles_.pop_back();
      spans_[static_cast<std::size_t>(id)] = {offset, size};
    }
    handle_[static_cast<std::size_t>(node)] = id;
  }
  // The block of a node, empty when it has none (or no longer).
  Span span(std::int32_t node) const {
    std::int32_t const id = handle_[static_cast<std::size_t>(node)];
    return id < 0 ? Span{0, 0} : spans_[static_cast<std::size_t>(id)];
  }
  void release(std::int32_t node) {
    std::int32_t& id = handle_[static_cast<std::size_t>(node)];
    if (id < 0) return;
    auto const [offset, size] = spans_[static_cast<std::size_t>(id)];
    if (size > 0) {
      if (static_cast<std::size_t>(size) >= free_.size()) free_.resize(static_cast<std::size_t>(size) + 1);
      free_[static_cast<std::size_t>(size)].push_back(offset);
    }
    free_handles_.push_back(id);
    id = -1;
  }

  std::vector<std::int32_t> index;
  std::vector<double> value;

 private:
  std::int32_t allocate(std::int32_t length) {
    if (length == 0) return 0;
    auto const size = static_cast<std::size_t>(length);
    if (size < free_.size() && !free_[size].empty()) {
      std::int32_t const offset = free_[size].back();
      free_[size].pop_back();
      return offset;
    }
    auto const offset = static_cast<std::int32_t>(index.size());
    index.resize(index.size() + size);
    value.resize(value.size() + size);
    return offset;
  }

  std::vector<std::int32_t> handle_;
  std::vector<Span> spans_;
  std::vector<std::int32_t> free_handles_;
  std::vector<std::vector<std::int32_t>> free_;
};

// The position of entry (row, column) among the stored values of a
// compressed column-major matrix that holds it.
std::int32_t position_in(Eigen::SparseMatrix<double> const& matrix, std::int32_t row, std::int32_t column) {
  int const* inner = matrix.innerIndexPtr();
  int const* begin = inner + matrix.outerIndexPtr()[column];
  int const* end = inner + matrix.outerIndexPtr()[column + 1];
  return static_cast<std::int32_t>(std::lower_bound(begin, end, row) - inner);
}

// A running union of sparse vectors: entries keyed by variable index, in the
// order of their first appearance, each sum taken in the order of its terms.
class Accumulator {
 public:
  explicit Accumulator(std::size_t n) : where_(n, -1) {}

  void add(std::int32_t index, double value) {
    std::int32_t& slot = where_[static_cast<std::size_t>(index)];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(indices.size());
      indices.push_back(index);
      values.push_back(value);
    } else {
      values[static_cast<std::size_t>(slot)] += value;
    }
  }
  // The entry of an index, creating it; for building term lists.
  std::int32_t entry(std::int32_t index) {
    std::int32_t& slot = where_[static_cast<std::size_t>(index)];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(indices.size());
      indices.push_back(index);
    }
    return slot;
  }
  void clear() {
    for (std::int32_t const index : indices) where_[static_cast<std::size_t>(index)] = -1;
    indices.clear();
    values.clear();
  }

  std::vector<std::int32_t> indices;
  std::vector<double> values;

 private:
  std::vector<std::int32_t> where_;
};

}  // namespace

// The tape's operations with one result each, in order. Node 0 is unused;
// nodes 1 to n_dynamic are the independent dynamic parameters, then come the
// n_variable independent variables, the constants, and one node per operation.
struct JacobianPlan::Graph {
  std::int32_t n_dynamic = 0;
  std::int32_t n_variable = 0;
  std::int32_t first_result = 0;
  std::vector<std::uint8_t> ops;        // GraphOp codes
  std::vector<std::int32_t> arg_start;  // one more than ops
  std::vector<std::int32_t> args;
  std::vector<std::int32_t> dependents;     // the node of each equation
  std::vector<double> value;                // every node's value
  std::vector<std::uint8_t> flags;          // every node's NodeFlag bits
  std::vector<std::int32_t> parameter_ops;  // operations on parameters only, in order
  std::vector<std::int32_t> value_ops;      // operations whose values the derivatives need, in order
  // (node, equation) of every equation on a variable node, by node.
  std::vector<std::pair<std::int32_t, std::int32_t>> equations_of_node;

  GraphOp op(std::size_t k) const { return static_cast<GraphOp>(ops[k]); }
  std::int32_t node_of(std::size_t op) const { return first_result + static_cast<std::int32_t>(op); }
  bool is_variable(std::int32_t node) const { return (flags[static_cast<std::size_t>(node)] & variable) != 0; }
  bool has(std::int32_t node, NodeFlag flag) const { return (flags[static_cast<std::size_t>(node)] & flag) != 0; }
  // The independent variable a node stands for, or -1.
  std::int32_t variable_index(std::int32_t node) const {
    std::int32_t const k = node - n_dynamic - 1;
    return k >= 0 && k < n_variable ? k : -1;
  }
  std::int32_t const* begin_args(std::size_t op) const { return args.data() + arg_start[op]; }
  std::int32_t const* end_args(std::size_t op) const { return args.data() + arg_start[op + 1]; }
  // The equations whose result is `node`.
  template <class F>
  void for_equations(std::int32_t node, F const& f) const {
    auto it = std::lower_bound(equations_of_node.begin(), equations_of_node.end(), std::make_pair(node, -1));
    for (; it != equations_of_node.end() && it->first == node; ++it) f(it->second);
  }
};

struct JacobianPlan::Program {
  struct Term {
    std::int32_t source;       // into grad
    std::int32_t coefficient;  // into coefficients
  };
  struct TaintedOp {
    std::int32_t op;
    std::int32_t first_coefficient;
  };

  // grad[0] is 1, the derivative of an independent variable; then the
  // constant gradients of the boundary nodes; then the variable parts.
  std::vector<double> grad;
  std::int32_t first_variable_part = 0;

  // The tainted operations, as two lists: the affine ones, whose coefficients
  // are parameters and change only with them, and the non-linear ones, whose
  // coefficients follow the variables.
  std::vector<TaintedOp> fixed_ops;
  std::vector<TaintedOp> varying_ops;
  std::vector<double> coefficients;
  std::vector<std::int32_t> entry_start;  // terms of each variable part entry; one more than entries
  std::vector<Term> terms;
  // Entries with a variable part: their position, the source of that part in
  // grad, and their constant part.
  std::vector<std::int32_t> output_position;
  std::vector<std::int32_t> output_source;
  std::vector<double> output_constant;

  bool parameters_known = false;  // the graph holds the values of the last parameters
  bool constant_finite = false;
  bool fixed_finite = false;  // the coefficients of fixed_ops
};

// What the first pass over the constant part learns about the structure.
struct JacobianPlan::Layout {
  // Per boundary node: its slots in grad.
  std::unordered_map<std::int32_t, Span> boundary;
  std::vector<std::int32_t> boundary_index;  // the variable of every boundary slot, from slot 1
  // (equation, variable) and value of every constant entry, in the order written.
  std::vector<std::pair<std::int32_t, std::int32_t>> constant_entries;
  std::vector<double> constant_values;
};

JacobianPlan::JacobianPlan() : graph_(new Graph) {}

JacobianPlan::~JacobianPlan() = default;

namespace {

// Copies the library's graph into compact arrays, keeping the operations with
// one result; false when an operation cannot be differentiated here.
template <class Graph>
bool read_graph(CppAD::cpp_graph const& source, Graph& graph) {
  graph.n_dynamic = static_cast<std::int32_t>(source.n_dynamic_ind_get());
  graph.n_variable = static_cast<std::int32_t>(source.n_variable_ind_get());
  std::size_t const n_constant = source.constant_vec_size();
  graph.first_result = graph.n_dynamic + graph.n_variable + static_cast<std::int32_t>(n_constant) + 1;
  std::size_t const n_ops = source.operator_vec_size();
  graph.ops.reserve(n_ops);
  graph.arg_start.reserve(n_ops + 1);
  graph.arg_start.push_back(0);
  std::size_t cursor = 0;
  auto const push = [&](GraphOp op, std::size_t first, std::size_t count) {
    graph.ops.push_back(static_cast<std::uint8_t>(op));
    for (std::size_t k = 0; k < count; ++k) {
      graph.args.push_back(static_cast<std::int32_t>(source.operator_arg_get(first + k)));
    }
    graph.arg_start.push_back(static_cast<std::int32_t>(graph.args.size()));
  };
  for (std::size_t i = 0; i < n_ops; ++i) {
    GraphOp const op = source.operator_vec_get(i);
    if (is_unary(op)) {
      push(op, cursor, 1);
      cursor += 1;
    } else if (is_binary(op)) {
      push(op, cursor, 2);
      cursor += 2;
    } else if (is_conditional(op)) {
      push(op, cursor, 4);
      cursor += 4;
    } else if (op == GraphOp::sum_graph_op) {
      std::size_t const count = source.operator_arg_get(cursor);
      push(op, cursor + 1, count);
      cursor += 1 + count;
    } else if (op == GraphOp::comp_eq_graph_op || op == GraphOp::comp_le_graph_op || op == GraphOp::comp_lt_graph_op ||
               op == GraphOp::comp_ne_graph_op) {
      cursor += 2;  // no result
    } else if (op == GraphOp::print_graph_op) {
      cursor += 4;  // no result
    } else {
      return false;  // discrete and atomic functions
    }
  }
  std::size_t const n_nodes = static_cast<std::size_t>(graph.first_result) + graph.ops.size();
  graph.value.assign(n_nodes, 0.0);
  for (std::size_t k = 0; k < n_constant; ++k) {
    graph.value[static_cast<std::size_t>(graph.n_dynamic + graph.n_variable) + 1 + k] = source.constant_vec_get(k);
  }
  graph.dependents.reserve(source.dependent_vec_size());
  for (std::size_t k = 0; k < source.dependent_vec_size(); ++k) {
    graph.dependents.push_back(static_cast<std::int32_t>(source.dependent_vec_get(k)));
  }
  return true;
}

// The value of an operation from the values of its arguments.
template <class Graph>
double operation_value(Graph const& graph, std::size_t op) {
  GraphOp const code = graph.op(op);
  std::int32_t const* args = graph.begin_args(op);
  auto const value = [&](std::size_t k) { return graph.value[static_cast<std::size_t>(args[k])]; };
  if (is_unary(code)) return unary_value(code, value(0));
  if (is_binary(code)) return binary_value(code, value(0), value(1));
  if (is_conditional(code)) return condition_holds(code, value(0), value(1)) ? value(2) : value(3);
  double sum = 0.0;  // summation
  for (std::int32_t const* a = args; a != graph.end_args(op); ++a) sum += graph.value[static_cast<std::size_t>(*a)];
  return sum;
}

}  // namespace

std::unique_ptr<JacobianPlan> JacobianPlan::read(CppAD::ADFun<double>& tape) {
  std::unique_ptr<JacobianPlan> plan(new JacobianPlan);
  Graph& graph = *plan->graph_;
  {
    CppAD::cpp_graph source;
    tape.to_graph(source);
    if (!read_graph(source, graph)) return nullptr;
  }
  auto const n = static_cast<std::size_t>(graph.n_variable);
  std::size_t const n_nodes = graph.value.size();
  std::size_t const n_ops = graph.ops.size();

  // Kinds of nodes, forward.
  graph.flags.assign(n_nodes, 0);
  for (std::size_t k = 0; k < n; ++k) graph.flags[static_cast<std::size_t>(graph.n_dynamic) + 1 + k] = variable;
  for (std::size_t op = 0; op < n_ops; ++op) {
    GraphOp const code = graph.op(op);
    std::int32_t const* args = graph.begin_args(op);
    std::size_t const count = static_cast<std::size_t>(graph.end_args(op) - args);
    std::size_t variable_args = 0;
    bool any_tainted = false;
    for (std::size_t a = 0; a < count; ++a) {
      if (graph.is_variable(args[a])) {
        ++variable_args;
        any_tainted = any_tainted || graph.has(args[a], tainted);
      }
    }
    if (variable_args == 0) {
      graph.parameter_ops.push_back(static_cast<std::int32_t>(op));
      continue;
    }
    std::uint8_t flags = variable;
    bool const affine = code == GraphOp::add_graph_op || code == GraphOp::sub_graph_op ||
                        code == GraphOp::neg_graph_op || code == GraphOp::sum_graph_op ||
                        (code == GraphOp::mul_graph_op && variable_args == 1) ||
                        (code == GraphOp::div_graph_op && graph.is_variable(args[0]) && !graph.is_variable(args[1]));
    if (!affine) flags |= nonlinear | tainted;
    if (any_tainted) flags |= tainted;
    graph.flags[static_cast<std::size_t>(graph.node_of(op))] = flags;
  }
  for (std::size_t r = 0; r < graph.dependents.size(); ++r) {
    std::int32_t const node = graph.dependents[r];
    graph.flags[static_cast<std::size_t>(node)] |= dependent;
    if (graph.is_variable(node)) graph.equations_of_node.emplace_back(node, static_cast<std::int32_t>(r));
  }
  std::sort(graph.equations_of_node.begin(), graph.equations_of_node.end());

  // Arguments of non-linear operations and the values their derivatives
  // need, backward.
  for (std::size_t op = n_ops; op-- > 0;) {
    std::int32_t const node = graph.node_of(op);
    bool const is_nonlinear = graph.has(node, nonlinear);
    if (is_nonlinear) graph.flags[static_cast<std::size_t>(node)] |= needs_value;
    bool const valued = graph.has(node, needs_value);
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      auto const arg = static_cast<std::size_t>(*a);
      if (!graph.is_variable(*a)) continue;
      if (is_nonlinear) graph.flags[arg] |= boundary;
      if (valued) graph.flags[arg] |= needs_value;
    }
  }
  for (std::size_t op = 0; op < n_ops; ++op) {
    if (graph.has(graph.node_of(op), needs_value)) graph.value_ops.push_back(static_cast<std::int32_t>(op));
  }
  return plan;
}

void JacobianPlan::evaluate_parameters(Eigen::VectorXd const& parameters) {
  Graph& graph = *graph_;
  for (std::int32_t q = 0; q < graph.n_dynamic; ++q) graph.value[static_cast<std::size_t>(q) + 1] = parameters[q];
  for (std::int32_t const op : graph.parameter_ops) {
    graph.value[static_cast<std::size_t>(graph.node_of(static_cast<std::size_t>(op)))] =
        operation_value(graph, static_cast<std::size_t>(op));
  }
}

bool JacobianPlan::evaluate_affine_part(Eigen::SparseMatrix<double>* jacobian, Layout* layout) {
  Graph& graph = *graph_;
  Program& program = *program_;
  std::size_t const n = static_cast<std::size_t>(graph.n_variable);
  std::size_t const n_nodes = graph.value.size();
  double* values = jacobian == nullptr ? nullptr : jacobian->valuePtr();

  // The last operation reading each node: its gradient is dropped after it.
  std::vector<std::int32_t> last_use(n_nodes, no_use);
  for (std::size_t op = graph.ops.size(); op-- > 0;) {
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      std::int32_t& last = last_use[static_cast<std::size_t>(*a)];
      if (last == no_use) last = static_cast<std::int32_t>(op);
    }
  }

  BlockPool pool(n_nodes);
  Accumulator sum(n);
  bool finite = true;
  std::int32_t cursor = 1;

  // The variable parts of the entries are added to constant parts of 0 where
  // no constant gradient reaches.
  if (values != nullptr) {
    for (std::int32_t const position : program.output_position) values[position] = 0.0;
  }
  // Adds coefficient * (gradient of node), or that gradient / divisor.
  auto const contribute = [&](std::int32_t node, double coefficient, bool divide) {
    std::int32_t const k = graph.variable_index(node);
    if (k >= 0) {
      sum.add(k, divide ? 1.0 / coefficient : coefficient);
      return;
    }
    auto const [offset, size] = pool.span(node);
    auto const begin = static_cast<std::size_t>(offset);
    auto const end = begin + static_cast<std::size_t>(size);
    for (std::size_t e = begin; e < end; ++e) {
      sum.add(pool.index[e], divide ? pool.value[e] / coefficient : coefficient * pool.value[e]);
    }
  };
  // Writes a gradient as the constant part of the equations of its node.
  auto const write_equations = [&](std::int32_t node, std::int32_t const* index, double const* value,
                                   std::size_t count) {
    graph.for_equations(node, [&](std::int32_t row) {
      for (std::size_t e = 0; e < count; ++e) {
        if (layout != nullptr) {
          layout->constant_entries.emplace_back(row, index[e]);
          layout->constant_values.push_back(value[e]);
        }
        if (values != nullptr) values[position_in(*jacobian, row, index[e])] = value[e];
        finite = finite && std::isfinite(value[e]);
      }
    });
  };

  // Equations that are an independent variable itself.
  for (std::size_t k = 0; k < n; ++k) {
    auto const node = static_cast<std::int32_t>(static_cast<std::size_t>(graph.n_dynamic) + 1 + k);
    if (!graph.has(node, dependent)) continue;
    auto const index = static_cast<std::int32_t>(k);
    double const one = 1.0;
    write_equations(node, &index, &one, 1);
  }

  for (std::size_t op = 0; op < graph.ops.size(); ++op) {
    std::int32_t const node = graph.node_of(op);
    if (!graph.is_variable(node)) continue;
    std::int32_t const* args = graph.begin_args(op);
    std::size_t const count = static_cast<std::size_t>(graph.end_args(op) - args);
    sum.clear();
    if (!graph.has(node, nonlinear)) {
      GraphOp const code = graph.op(op);
      for (std::size_t a = 0; a < count; ++a) {
        if (!graph.is_variable(args[a])) continue;
        switch (code) {
          case GraphOp::sub_graph_op:
            contribute(args[a], a == 0 ? 1.0 : -1.0, false);
            break;
          case GraphOp::neg_graph_op:
            contribute(args[a], -1.0, false);
            break;
          case GraphOp::mul_graph_op:
          case GraphOp::div_graph_op: {
            std::int32_t const scale = args[1 - a];
            contribute(args[a], graph.value[static_cast<std::size_t>(scale)], code == GraphOp::div_graph_op);
            bool const scaled = graph.variable_index(args[a]) >= 0 || pool.span(args[a]).second > 0;
            if (layout != nullptr && scaled) graph.flags[static_cast<std::size_t>(scale)] |= scales;
            break;
          }
          default:  // sums
            contribute(args[a], 1.0, false);
            break;
        }
      }
    }
    auto const size = static_cast<std::int32_t>(sum.indices.size());
    if (last_use[static_cast<std::size_t>(node)] != no_use) pool.store(node, sum.indices, sum.values);

    if (graph.has(node, boundary)) {
      if (layout != nullptr) {
        layout->boundary.emplace(node, Span{cursor, size});
        program.grad.resize(program.grad.size() + static_cast<std::size_t>(size));
        layout->boundary_index.insert(layout->boundary_index.end(), sum.indices.begin(), sum.indices.end());
      }
      std::copy(sum.values.begin(), sum.values.end(), program.grad.begin() + cursor);
      cursor += size;
    }
    if (graph.has(node, dependent)) write_equations(node, sum.indices.data(), sum.values.data(), sum.indices.size());
    for (std::size_t a = 0; a < count; ++a) {
      if (last_use[static_cast<std::size_t>(args[a])] == static_cast<std::int32_t>(op)) pool.release(args[a]);
    }
  }
  if (values != nullptr) {
    for (std::size_t k = 0; k < program.output_position.size(); ++k) {
      program.output_constant[k] = values[program.output_position[k]];
    }
  }
  return finite;
}

template <class Ops>
bool JacobianPlan::compute_coefficients(Ops const& ops) {
  bool finite = true;
  for (auto const& tainted_op : ops) {
    finite =
        compute_coefficients(tainted_op.op, program_->coefficients.data() + tainted_op.first_coefficient) && finite;
  }
  return finite;
}

bool JacobianPlan::compile(Eigen::VectorXd const& parameters, Eigen::SparseMatrix<double>& jacobian) {
  Graph& graph = *graph_;
  auto const n = static_cast<std::size_t>(graph.n_variable);
  std::size_t const rows = graph.dependents.size();
  if (rows != n || parameters.size() != static_cast<Eigen::Index>(graph.n_dynamic)) return false;
  program_.reset(new Program);
  Program& program = *program_;
  std::size_t const n_ops = graph.ops.size();

  // The structure of the constant parts; it also lays out the boundary
  // gradients and marks the parameters that scale constant gradients.
  program.grad.assign(1, 1.0);
  Layout layout;
  evaluate_parameters(parameters);
  evaluate_affine_part(nullptr, &layout);
  for (auto it = graph.parameter_ops.rbegin(); it != graph.parameter_ops.rend(); ++it) {
    auto const op = static_cast<std::size_t>(*it);
    if (!graph.has(graph.node_of(op), scales)) continue;
    for (std::int32_t const* a = graph.begin_args(op); a != graph.end_args(op); ++a) {
      graph.flags[static_cast<std::size_t>(*a)] |= scales;
    }
  }

  // The variable parts: one straight-line program over the tainted operations.
  program.first_variable_part = static_cast<std::int32_t>(program.grad.size());
  std::unordered_map<std::int32_t, Span> parts;  // per tainted node: its slots in grad
  std::vector<std::int32_t> part_index;          // the variable of every variable-part entry
  std::vector<std::pair<std::int32_t, Program::Term>> pending;
  Accumulator entries(n);
  program.entry_start.push_back(0);
  for (std::size_t op = 0; op < n_ops; ++op) {
    std::int32_t const node = graph.node_of(op);
    if (!graph.has(node, tainted)) continue;
    GraphOp const code = graph.op(op);
    bool const is_nonlinear = graph.has(node, nonlinear);
    auto const first_coefficient = static_cast<std::int32_t>(program.coefficients.size());
    (is_nonlinear ? program.varying_ops : program.fixed_ops)
        .push_back({static_cast<std::int32_t>(op), first_coefficient});
    entries.clear();
    pending.clear();
    std::int32_t coefficient = first_coefficient;
    std::int32_t const* args = graph.begin_args(op);
    std::size_t const count = static_cast<std::size_t>(graph.end_args(op) - args);
    for (std::size_t a = 0; a < count; ++a) {
      std::int32_t const arg = args[a];
      if (!graph.is_variable(arg)) continue;
      std::int32_t const slot = coefficient++;
      program.coefficients.push_back(0.0);
      // Only the branches of a conditional expression carry derivatives.
      bool const carries = passes_derivatives(code) && !(is_conditional(code) && a < 2);
      if (!carries) continue;
      if (is_nonlinear) {
        // The constant gradient of the argument.
        std::int32_t const k = graph.variable_index(arg);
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
      if (graph.has(arg, tainted)) {
        // The variable part of the argument.
        auto const [first, size] = parts.at(arg);
        for (std::int32_t e = 0; e < size; ++e) {
          std::int32_t const index = part_index[static_cast<std::size_t>(first - program.first_variable_part + e)];
          pending.emplace_back(entries.entry(index), Program::Term{first + e, slot});
        }
      }
    }
    // Terms grouped by entry, each group in the order of the arguments.
    auto const size = static_cast<std::int32_t>(entries.indices.size());
    auto const first_entry = static_cast<std::int32_t>(part_index.size());
    parts.emplace(node, Span{program.first_variable_part + first_entry, size});
    part_index.insert(part_index.end(), entries.indices.begin(), entries.indices.end());
    std::stable_sort(pending.begin(), pending.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::size_t t = 0;
    for (std::int32_t e = 0; e < size; ++e) {
      for (; t < pending.size() && pending[t].first == e; ++t) program.terms.push_back(pending[t].second);
      program.entry_start.push_back(static_cast<std::int32_t>(program.terms.size()));
    }
  }
  program.grad.resize(program.grad.size() + part_index.size(), 0.0);

  // Every entry of the structure, by row (a counting sort): the constant
  // entries and the variable parts of the equations.
  std::vector<std::int32_t> row_start(rows + 1, 0);
  auto const for_variable_parts = [&](auto const& f) {
    for (auto const& [node, row] : graph.equations_of_node) {
      if (!graph.has(node, tainted)) continue;
      auto const [slot, size] = parts.at(node);
      for (std::int32_t e = 0; e < size; ++e) f(row, slot + e);
    }
  };
  auto const column_of_part = [&](std::int32_t slot) {
    return part_index[static_cast<std::size_t>(slot - program.first_variable_part)];
  };
  for (auto const& entry : layout.constant_entries) ++row_start[static_cast<std::size_t>(entry.first) + 1];
  for_variable_parts([&](std::int32_t row, std::int32_t) { ++row_start[static_cast<std::size_t>(row) + 1]; });
  for (std::size_t r = 0; r < rows; ++r) row_start[r + 1] += row_start[r];
  std::vector<std::int32_t> row_column(static_cast<std::size_t>(row_start[rows]));
  {
    std::vector<std::int32_t> next(row_start.begin(), row_start.end() - 1);
    auto const put = [&](std::int32_t row, std::int32_t column) {
      row_column[static_cast<std::size_t>(next[static_cast<std::size_t>(row)]++)] = column;
    };
    for (auto const& [row, column] : layout.constant_entries) put(row, column);
    for_variable_parts([&](std::int32_t row, std::int32_t slot) { put(row, column_of_part(slot)); });
  }
  // A variable met twice in a row (in its constant and its variable part) is one entry.
  std::vector<int> outer(n + 1, 0);
  {
    std::vector<std::int32_t> seen(n, -1);
    std::size_t kept = 0;
    std::int32_t begin = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      std::int32_t const end = row_start[r + 1];
      row_start[r] = static_cast<std::int32_t>(kept);
      for (std::int32_t k = begin; k < end; ++k) {
        std::int32_t const column = row_column[static_cast<std::size_t>(k)];
        if (seen[static_cast<std::size_t>(column)] == static_cast<std::int32_t>(r)) continue;
        seen[static_cast<std::size_t>(column)] = static_cast<std::int32_t>(r);
        row_column[kept++] = column;
        ++outer[static_cast<std::size_t>(column) + 1];
      }
      begin = end;
    }
    row_start[rows] = static_cast<std::int32_t>(kept);
    row_column.resize(kept);
  }
  if (row_column.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    program_.reset();
    return false;
  }

  // Compressed columns; taking the rows in order keeps them ascending in each.
  for (std::size_t j = 0; j < n; ++j) outer[j + 1] += outer[j];
  jacobian = Eigen::SparseMatrix<double>(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  jacobian.resizeNonZeros(static_cast<Eigen::Index>(row_column.size()));
  std::copy(outer.begin(), outer.end(), jacobian.outerIndexPtr());
  {
    int* inner = jacobian.innerIndexPtr();
    std::vector<int> next(outer.begin(), outer.end() - 1);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::int32_t k = row_start[r]; k < row_start[r + 1]; ++k) {
        inner[next[static_cast<std::size_t>(row_column[static_cast<std::size_t>(k)])]++] = static_cast<int>(r);
      }
    }
  }
  row_column = std::vector<std::int32_t>();
  row_start = std::vector<std::int32_t>();
  auto const position_of = [&](std::int32_t row, std::int32_t column) { return position_in(jacobian, row, column); };

  // The constant part found by the first pass goes in at once.
  double* values = jacobian.valuePtr();
  std::fill(values, values + jacobian.nonZeros(), 0.0);
  bool finite = true;
  for (std::size_t k = 0; k < layout.constant_entries.size(); ++k) {
    auto const [row, column] = layout.constant_entries[k];
    values[position_of(row, column)] = layout.constant_values[k];
    finite = finite && std::isfinite(layout.constant_values[k]);
  }
  for_variable_parts([&](std::int32_t row, std::int32_t slot) {
    std::int32_t const position = position_of(row, column_of_part(slot));
    program.output_position.push_back(position);
    program.output_source.push_back(slot);
    program.output_constant.push_back(values[position]);
  });
  program.parameters_known = true;
  program.constant_finite = finite;
  program.fixed_finite = compute_coefficients(program.fixed_ops);
  return true;
}

bool JacobianPlan::evaluate(Eigen::VectorXd const& variables, Eigen::VectorXd const& parameters,
                            Eigen::SparseMatrix<double>& jacobian, bool rewrite) {
  Graph& graph = *graph_;
  Program& program = *program_;
  // The graph's independent dynamic parameters hold those of the last call.
  auto const same = [&](Eigen::Index q) {
    return std::memcmp(&parameters[q], &graph.value[static_cast<std::size_t>(q) + 1], sizeof(double)) == 0;
  };
  bool changed = !program.parameters_known;
  bool rescale = !program.parameters_known;
  for (Eigen::Index q = 0; q < parameters.size(); ++q) {
    if (same(q)) continue;
    changed = true;
    rescale = rescale || graph.has(static_cast<std::int32_t>(q) + 1, scales);
  }
  if (changed) {
    evaluate_parameters(parameters);
    program.parameters_known = true;
    program.fixed_finite = compute_coefficients(program.fixed_ops);
  }
  if (rewrite || rescale) program.constant_finite = evaluate_affine_part(&jacobian, nullptr);
  if (!program.constant_finite || !program.fixed_finite) return false;

  for (std::int32_t k = 0; k < graph.n_variable; ++k) {
    graph.value[static_cast<std::size_t>(graph.n_dynamic + 1 + k)] = variables[k];
  }
  for (std::int32_t const op : graph.value_ops) {
    graph.value[static_cast<std::size_t>(graph.node_of(static_cast<std::size_t>(op)))] =
        operation_value(graph, static_cast<std::size_t>(op));
  }
  bool finite = compute_coefficients(program.varying_ops);
  if (!finite) return false;

  double* grad = program.grad.data();
  double* parts = grad + program.first_variable_part;
  double const* coefficients = program.coefficients.data();
  Program::Term const* terms = program.terms.data();
  std::size_t const n_entries = program.entry_start.size() - 1;
  for (std::size_t e = 0; e < n_entries; ++e) {
    double sum = 0.0;
    for (auto t = program.entry_start[e]; t < program.entry_start[e + 1]; ++t) {
      sum += coefficients[terms[t].coefficient] * grad[terms[t].source];
    }
    parts[e] = sum;
  }
  double* values = jacobian.valuePtr();
  for (std::size_t k = 0; k < program.output_position.size(); ++k) {
    double const value = program.output_constant[k] + grad[program.output_source[k]];
    values[program.output_position[k]] = value;
    finite = finite && std::isfinite(value);
  }
  return finite;
}

bool JacobianPlan::compute_coefficients(std::int32_t op_index, double* out) const {
  Graph const& graph = *graph_;
  auto const op = static_cast<std::size_t>(op_index);
  std::int32_t const node = graph.node_of(op);
  GraphOp const code = graph.op(op);
  std::int32_t const* args = graph.begin_args(op);
  std::size_t const count = static_cast<std::size_t>(graph.end_args(op) - args);
  auto const value = [&](std::int32_t k) { return graph.value[static_cast<std::size_t>(k)]; };
  std::size_t slot = 0;
  auto const put = [&](double c) { out[slot++] = c; };
  if (!graph.has(node, nonlinear)) {
    for (std::size_t a = 0; a < count; ++a) {
      if (!graph.is_variable(args[a])) continue;
      switch (code) {
        case GraphOp::sub_graph_op:
          put(a == 0 ? 1.0 : -1.0);
          break;
        case GraphOp::neg_graph_op:
          put(-1.0);
          break;
        case GraphOp::mul_graph_op:
          put(value(args[1 - a]));
          break;
        case GraphOp::div_graph_op:
          put(1.0 / value(args[1]));
          break;
        default:  // sums
          put(1.0);
          break;
      }
    }
  } else if (is_unary(code)) {
    put(unary_derivative(code, value(args[0]), value(node)));
  } else if (is_conditional(code)) {
    bool const holds = condition_holds(code, value(args[0]), value(args[1]));
    for (std::size_t a = 0; a < 4; ++a) {
      if (graph.is_variable(args[a])) put(a < 2 ? 0.0 : ((a == 2) == holds ? 1.0 : 0.0));
    }
  } else {
    double const x = value(args[0]);
    double const y = value(args[1]);
    double const z = value(node);
    bool const x_variable = graph.is_variable(args[0]);
    bool const y_variable = graph.is_variable(args[1]);
    switch (code) {
      case GraphOp::div_graph_op:
        if (x_variable) put(1.0 / y);
        if (y_variable) put(-z / y);
        break;
      case GraphOp::pow_graph_op:
        if (x_variable) put(y * std::pow(x, y - 1.0));
        if (y_variable) put(z * std::log(x));
        break;
      default:  // products
        if (x_variable) put(y);
        if (y_variable) put(x);
        break;
    }
  }
  for (std::size_t k = 0; k < slot; ++k) {
    if (!std::isfinite(out[k])) return false;
  }
  return true;
}
