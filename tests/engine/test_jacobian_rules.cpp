// Every operation of the Jacobian plan's rules table against the library's
// own value and derivatives: a function of a single operation on independent
// variables is taped, read as the plan reads it, and evaluated by the rules
// and by the library's forward mode, at ordinary points, at the branch
// points of conditional expressions, at the edges of domains and with NaN
// operands.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "solvers/jacobian/graph.hpp"
#include "solvers/jacobian/operations.hpp"

namespace {

using jacobian::Op;
using Variables = std::vector<ADouble>;

double const kNan = std::numeric_limits<double>::quiet_NaN();
double const kInf = std::numeric_limits<double>::infinity();

struct Case {
  std::string name;
  Op op;  // the operation the graph holds
  int variables;
  std::function<ADouble(Variables const&)> f;
  std::vector<std::vector<double>> points;  // the first one is where the tape is recorded
  bool optimise = false;
};

// The tape of a case, recorded at its first point.
CppAD::ADFun<double> record(Case const& c) {
  Variables x(c.points.front().begin(), c.points.front().end());
  CppAD::Independent(x);
  Variables y{c.f(x)};
  CppAD::ADFun<double> tape(x, y);
  // Checked builds of the library would stop at the NaN values on purpose.
  tape.check_for_nan(false);
  if (c.optimise) tape.optimize();
  return tape;
}

// A case's tape read as the plan reads it: the graph and the operation
// whose result is the function's.
struct Read {
  CppAD::ADFun<double> tape;
  jacobian::Graph graph;
  std::size_t op = 0;
  bool ok = false;  // the graph holds the case's operation on independent variables or constants
};

Read read_case(Case const& c) {
  Read read{record(c), {}, 0, false};
  std::optional<jacobian::Graph> graph = jacobian::read_graph(read.tape);
  if (!graph.has_value()) {
    ADD_FAILURE() << c.name << ": no graph";
    return read;
  }
  read.graph = std::move(*graph);
  EXPECT_EQ(read.graph.dependents.size(), 1u) << c.name;
  std::int32_t const result = read.graph.dependents.front();
  EXPECT_GE(result, read.graph.first_result) << c.name;
  if (read.graph.dependents.size() != 1 || result < read.graph.first_result) return read;
  read.op = static_cast<std::size_t>(result - read.graph.first_result);
  EXPECT_EQ(read.graph.ops[read.op], c.op) << c.name;
  read.ok = read.graph.ops[read.op] == c.op;
  for (std::int32_t const* a = read.graph.begin_args(read.op); a != read.graph.end_args(read.op); ++a) {
    EXPECT_LT(*a, read.graph.first_result) << c.name << ": an argument is not an independent variable or a constant";
    read.ok = read.ok && *a < read.graph.first_result;
  }
  return read;
}

// What the plan makes of the operation at a point: whether its rules hold
// there (exact and finite derivatives; otherwise the library's own Jacobian
// is used), its value, and the derivative of the result with respect to each
// variable through the arguments that carry derivatives.
struct Planned {
  bool exact = true;
  bool finite = true;
  double value = 0.0;
  std::vector<double> gradient;
};

Planned plan_at(jacobian::Graph const& graph, std::size_t op, std::vector<double> const& point) {
  std::vector<double> values(graph.n_nodes(), 0.0);
  std::copy(point.begin(), point.end(), values.begin() + graph.first_variable_node());
  std::copy(graph.constants.begin(), graph.constants.end(), values.begin() + graph.first_constant_node());
  jacobian::Arguments const a = graph.arguments(op, values.data());
  Op const code = graph.ops[op];
  Planned planned;
  planned.exact = jacobian::exact(code, a);
  planned.value = jacobian::value(code, a);
  planned.gradient.assign(point.size(), 0.0);
  for (std::int32_t k = 0; k < a.count; ++k) {
    std::int32_t const variable = graph.variable_index(a.nodes[k]);
    if (variable < 0) continue;
    double const d = jacobian::partial(code, a, planned.value, k);
    planned.finite = planned.finite && std::isfinite(d);
    if (jacobian::carries(code, k)) {
      planned.gradient[static_cast<std::size_t>(variable)] += d;
    } else {
      EXPECT_EQ(d, 0.0) << "an argument without derivatives";
    }
  }
  return planned;
}

// Equal values, NaN equal to NaN, within rounding for finite ones.
bool same(double planned, double library) {
  if (std::isnan(library) || std::isnan(planned)) return std::isnan(library) && std::isnan(planned);
  if (!std::isfinite(library)) return planned == library;
  return std::abs(planned - library) <= 1e-14 * std::max(1.0, std::abs(library));
}

std::string describe(Case const& c, std::vector<double> const& point) {
  std::ostringstream out;
  out << c.name << " at (";
  for (std::size_t k = 0; k < point.size(); ++k) out << (k == 0 ? "" : ", ") << point[k];
  out << ")";
  return out.str();
}

// The conditional expressions of every comparison kind, on four variables,
// at points on each side, at the branch point (equal operands) and with a
// NaN operand or branch.
std::vector<Case> conditional_cases() {
  std::vector<std::vector<double>> const points = {
      {0.3, 0.8, 1.5, -2.5}, {0.8, 0.3, 1.5, -2.5}, {0.5, 0.5, 1.5, -2.5},
      {kNan, 0.5, 1.5, -2.5}, {0.5, kNan, 1.5, -2.5}, {0.3, 0.8, kNan, -2.5}, {0.8, 0.3, 1.5, kNan}};
  auto const conditional = [&](std::string name, Op op, CppAD::CompareOp kind) {
    return Case{name, op, 4,
                [kind](Variables const& x) { return CppAD::CondExpOp(kind, x[0], x[1], x[2], x[3]); }, points};
  };
  return {conditional("Lt", Op::cexp_lt, CppAD::CompareLt), conditional("Le", Op::cexp_le, CppAD::CompareLe),
          conditional("Eq", Op::cexp_eq, CppAD::CompareEq), conditional("Ge", Op::cexp_lt, CppAD::CompareGe),
          conditional("Gt", Op::cexp_le, CppAD::CompareGt),
          // The same variable on both sides of the comparison.
          Case{"LeSameOperand", Op::cexp_le, 3,
               [](Variables const& x) { return CppAD::CondExpLe(x[0], x[0], x[1], x[2]); },
               {{0.4, 1.5, -2.0}, {kNan, 1.5, -2.0}}}};
}

std::vector<Case> all_cases() {
  auto const unary = [](std::string name, Op op, ADouble (*f)(ADouble const&), std::vector<double> const& at) {
    std::vector<std::vector<double>> points;
    for (double x : at) points.push_back({x});
    points.push_back({kNan});
    return Case{name, op, 1, [f](Variables const& x) { return f(x[0]); }, points};
  };
  auto const binary = [](std::string name, Op op, std::function<ADouble(ADouble const&, ADouble const&)> f,
                         std::vector<std::vector<double>> points) {
    points.push_back({kNan, 2.0});
    points.push_back({2.0, kNan});
    return Case{name, op, 2, [f](Variables const& x) { return f(x[0], x[1]); }, points};
  };
  std::vector<Case> cases = {
      unary("abs", Op::abs, [](ADouble const& x) { return CppAD::abs(x); }, {1.5, -0.7, 0.0, -kInf}),
      unary("acos", Op::acos, [](ADouble const& x) { return CppAD::acos(x); }, {0.3, -0.8, 1.0, -1.0, 2.0}),
      unary("acosh", Op::acosh, [](ADouble const& x) { return CppAD::acosh(x); }, {1.5, 3.0, 1.0, 0.5}),
      unary("asin", Op::asin, [](ADouble const& x) { return CppAD::asin(x); }, {0.3, -0.8, 1.0, 2.0}),
      unary("asinh", Op::asinh, [](ADouble const& x) { return CppAD::asinh(x); }, {0.4, -2.0}),
      unary("atan", Op::atan, [](ADouble const& x) { return CppAD::atan(x); }, {0.4, -3.0}),
      unary("atanh", Op::atanh, [](ADouble const& x) { return CppAD::atanh(x); }, {0.4, -0.9, 1.0, 2.0}),
      unary("cos", Op::cos, [](ADouble const& x) { return CppAD::cos(x); }, {0.4, -2.0}),
      unary("cosh", Op::cosh, [](ADouble const& x) { return CppAD::cosh(x); }, {0.4, -2.0}),
      unary("erf", Op::erf, [](ADouble const& x) { return CppAD::erf(x); }, {0.4, -1.3}),
      unary("erfc", Op::erfc, [](ADouble const& x) { return CppAD::erfc(x); }, {0.4, -1.3}),
      unary("exp", Op::exp, [](ADouble const& x) { return CppAD::exp(x); }, {0.4, -2.0}),
      unary("expm1", Op::expm1, [](ADouble const& x) { return CppAD::expm1(x); }, {0.4, -2.0}),
      unary("log", Op::log, [](ADouble const& x) { return CppAD::log(x); }, {0.4, 3.0, 0.0, -1.0}),
      unary("log1p", Op::log1p, [](ADouble const& x) { return CppAD::log1p(x); }, {0.4, -0.5, -1.0}),
      unary("neg", Op::neg, [](ADouble const& x) { return -x; }, {0.4, -kInf}),
      unary("sign", Op::sign, [](ADouble const& x) { return CppAD::sign(x); }, {0.4, -2.0, 0.0}),
      unary("sin", Op::sin, [](ADouble const& x) { return CppAD::sin(x); }, {0.4, -2.0}),
      unary("sinh", Op::sinh, [](ADouble const& x) { return CppAD::sinh(x); }, {0.4, -2.0}),
      unary("sqrt", Op::sqrt, [](ADouble const& x) { return CppAD::sqrt(x); }, {0.4, 0.0, -1.0}),
      unary("tan", Op::tan, [](ADouble const& x) { return CppAD::tan(x); }, {0.4, -1.2}),
      unary("tanh", Op::tanh, [](ADouble const& x) { return CppAD::tanh(x); }, {0.4, -1.2}),
      binary("add", Op::add, [](ADouble const& x, ADouble const& y) { return x + y; }, {{0.7, -1.3}}),
      binary("azmul", Op::azmul, [](ADouble const& x, ADouble const& y) { return CppAD::azmul(x, y); },
             {{0.7, -1.3}, {0.0, kNan}, {0.0, kInf}, {0.0, 2.0}}),
      binary("div", Op::div, [](ADouble const& x, ADouble const& y) { return x / y; }, {{0.7, -1.3}, {1.0, 0.0}}),
      binary("mul", Op::mul, [](ADouble const& x, ADouble const& y) { return x * y; }, {{0.7, -1.3}, {kInf, 0.0}}),
      binary("pow", Op::pow, [](ADouble const& x, ADouble const& y) { return CppAD::pow(x, y); },
             {{1.3, 2.5}, {0.5, -1.5}, {-2.0, 3.0}, {0.0, 2.0}, {0.0, 1.0}, {0.0, 0.5}, {-2.0, 0.5}}),
      // With a constant exponent the library's derivative at x = 0 is 0, which
      // the rules leave to it.
      unary("pow1", Op::pow, [](ADouble const& x) { return CppAD::pow(x, 1.0); }, {1.3, -2.0, 0.0}),
      unary("pow05", Op::pow, [](ADouble const& x) { return CppAD::pow(x, 0.5); }, {1.3, 0.0, -2.0}),
      unary("pow_of_2", Op::pow, [](ADouble const& x) { return CppAD::pow(2.0, x); }, {1.3, -2.0}),
      binary("sub", Op::sub, [](ADouble const& x, ADouble const& y) { return x - y; }, {{0.7, -1.3}}),
      // The optimiser turns a chain of additions into one sum.
      Case{"sum", Op::sum, 4, [](Variables const& x) { return x[0] + x[1] + x[2] + x[3]; },
           {{0.5, -1.5, 2.0, 3.25}, {0.5, kNan, 2.0, 3.25}}, true},
  };
  for (Case& c : conditional_cases()) cases.push_back(std::move(c));
  return cases;
}

}  // namespace

TEST(JacobianRules, EveryOperationAgreesWithTheLibrary) {
  std::set<Op> covered;
  for (Case const& c : all_cases()) {
    Read read = read_case(c);
    if (!read.ok) continue;
    covered.insert(c.op);
    for (auto const& point : c.points) {
      std::string const where = describe(c, point);
      std::vector<double> const library_value = read.tape.Forward(0, point);
      std::vector<double> const library_gradient = read.tape.Jacobian(point);
      Planned const planned = plan_at(read.graph, read.op, point);
      // Where the rules do not hold the plan leaves the Jacobian to the library.
      if (!planned.exact || !planned.finite) continue;
      EXPECT_TRUE(same(planned.value, library_value[0]))
          << where << ": value " << planned.value << ", library " << library_value[0];
      for (std::size_t j = 0; j < point.size(); ++j) {
        EXPECT_TRUE(same(planned.gradient[j], library_gradient[j]))
            << where << ": derivative " << j << " " << planned.gradient[j] << ", library " << library_gradient[j];
      }
    }
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(jacobian::operation_count));
}

// The rules hold where they are used: at ordinary points every operation's
// rules are exact and finite, so the comparisons above are made there.
TEST(JacobianRules, HoldAtOrdinaryPoints) {
  for (Case const& c : all_cases()) {
    Read read = read_case(c);
    if (!read.ok) continue;
    Planned const planned = plan_at(read.graph, read.op, c.points.front());
    EXPECT_TRUE(planned.exact && planned.finite) << describe(c, c.points.front());
  }
}

// At NaN the library's sign is -1, and so is its derivative of abs; the
// rules give the same, and the plan keeps them (both finite).
TEST(JacobianRules, SignAndAbsAtNanAreTheLibrarys) {
  for (auto const& [name, f] : std::vector<std::pair<std::string, std::function<ADouble(ADouble const&)>>>{
           {"sign", [](ADouble const& x) { return CppAD::sign(x); }},
           {"abs", [](ADouble const& x) { return CppAD::abs(x); }}}) {
    Case const c{name, name == "sign" ? Op::sign : Op::abs, 1, [f](Variables const& x) { return f(x[0]); }, {{0.5}}};
    Read read = read_case(c);
    if (!read.ok) continue;
    std::vector<double> const point = {kNan};
    double const value = read.tape.Forward(0, point)[0];
    double const derivative = read.tape.Jacobian(point)[0];
    Planned const planned = plan_at(read.graph, read.op, point);
    EXPECT_TRUE(planned.exact && planned.finite) << name;
    if (name == "sign") {
      EXPECT_EQ(value, -1.0);
      EXPECT_EQ(planned.value, -1.0);
      EXPECT_EQ(derivative, 0.0);
    } else {
      EXPECT_TRUE(std::isnan(value) && std::isnan(planned.value));
      EXPECT_EQ(derivative, -1.0);
    }
    EXPECT_EQ(planned.gradient[0], derivative) << name;
  }
}

// The graph holds "greater or equal" and "greater" as "less" and "less or
// equal" with the branches swapped: with a NaN operand it takes the other
// branch than the tape. The rules report such a comparison as not exact (so
// the plan leaves it to the library); "equal" agrees at NaN.
TEST(JacobianRules, ComparisonsWithNanAreLeftToTheLibrary) {
  for (Case const& c : conditional_cases()) {
    if (c.variables != 4) continue;
    Read read = read_case(c);
    if (!read.ok) continue;
    for (auto const& point : {std::vector<double>{kNan, 0.5, 1.5, -2.5}, std::vector<double>{0.5, kNan, 1.5, -2.5}}) {
      Planned const planned = plan_at(read.graph, read.op, point);
      double const library = read.tape.Forward(0, point)[0];
      bool const swapped = c.name == "Ge" || c.name == "Gt";
      bool const equality = c.op == Op::cexp_eq;
      EXPECT_EQ(planned.exact, equality) << describe(c, point);
      // The tape takes the false branch when a comparison meets a NaN.
      EXPECT_EQ(library, -2.5) << describe(c, point);
      if (swapped) EXPECT_NE(planned.value, library) << describe(c, point);
      if (equality) EXPECT_EQ(planned.value, library) << describe(c, point);
    }
  }
}
