#pragma once
// The rules of every operation the Jacobian plan differentiates, one row per
// operation: its number of arguments, its value, its partial derivatives,
// the arguments it is affine in and where its graph form may part from the
// tape. Every pass over the graph takes its rules from here; values,
// derivatives and NaN are computed as the differentiation library's forward
// mode computes them, so that the plan gives the library's Jacobian.

#include <cmath>
#include <cstdint>
#include <functional>

namespace jacobian {

enum class Op : std::uint8_t {
  // One argument.
  abs, acos, acosh, asin, asinh, atan, atanh, cos, cosh, erf, erfc,
  exp, expm1, log, log1p, neg, sign, sin, sinh, sqrt, tan, tanh,
  // Two arguments.
  add, azmul, div, mul, pow, sub,
  // Conditional expressions: left, right, value if the comparison holds,
  // value otherwise.
  cexp_eq, cexp_le, cexp_lt,
  // Any number of arguments.
  sum,
};
constexpr int operation_count = static_cast<int>(Op::sum) + 1;

// The arity of an operation that takes any number of arguments.
constexpr std::int32_t variadic = -1;

// How the derivatives of an operation depend on its arguments.
enum class Linearity : std::uint8_t {
  none,      // they depend on the arguments' values
  sum,       // affine in all its arguments together, with constant coefficients
  product,   // affine in each argument alone, whose coefficient is the other one
  quotient,  // affine in its first argument, whose coefficient is 1 / the second
};

// The arguments of one operation: their values, read through their nodes.
struct Arguments {
  double const* values;
  std::int32_t const* nodes;
  std::int32_t count;
  double operator[](std::int32_t k) const { return values[nodes[k]]; }
};

namespace rules {

// The library's sign: a NaN counts as negative.
inline double library_sign(double x) {
  if (x > 0.0) return 1.0;
  if (x == 0.0) return 0.0;
  return -1.0;
}

// 2 / sqrt(pi), the factor of the derivatives of erf and erfc.
constexpr double two_over_root_pi = 1.1283791670955126;

// What most operations share: derivatives through every argument, no affine
// argument, and the same value in the graph as on the tape.
struct Rule {
  static constexpr Linearity linearity = Linearity::none;
  static constexpr bool always_exact = true;
  static bool carries(std::int32_t) { return true; }
  static bool exact(Arguments const&) { return true; }
};
struct Unary : Rule {
  static constexpr std::int32_t arity = 1;
};
struct Binary : Rule {
  static constexpr std::int32_t arity = 2;
};

// partial(a, z, k) is the derivative with respect to argument k of an
// operation whose arguments are a and whose value there is z.

struct Abs : Unary {
  static double value(Arguments const& a) { return std::fabs(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return library_sign(a[0]); }
};
struct Acos : Unary {
  static double value(Arguments const& a) { return std::acos(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return -1.0 / std::sqrt(1.0 - a[0] * a[0]); }
};
struct Acosh : Unary {
  static double value(Arguments const& a) { return std::acosh(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / std::sqrt(a[0] * a[0] - 1.0); }
};
struct Asin : Unary {
  static double value(Arguments const& a) { return std::asin(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / std::sqrt(1.0 - a[0] * a[0]); }
};
struct Asinh : Unary {
  static double value(Arguments const& a) { return std::asinh(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / std::sqrt(1.0 + a[0] * a[0]); }
};
struct Atan : Unary {
  static double value(Arguments const& a) { return std::atan(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / (1.0 + a[0] * a[0]); }
};
struct Atanh : Unary {
  static double value(Arguments const& a) { return std::atanh(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / (1.0 - a[0] * a[0]); }
};
struct Cos : Unary {
  static double value(Arguments const& a) { return std::cos(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return -std::sin(a[0]); }
};
struct Cosh : Unary {
  static double value(Arguments const& a) { return std::cosh(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return std::sinh(a[0]); }
};
struct Erf : Unary {
  static double value(Arguments const& a) { return std::erf(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) {
    return two_over_root_pi * std::exp(-a[0] * a[0]);
  }
};
struct Erfc : Unary {
  static double value(Arguments const& a) { return std::erfc(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) {
    return -two_over_root_pi * std::exp(-a[0] * a[0]);
  }
};
struct Exp : Unary {
  static double value(Arguments const& a) { return std::exp(a[0]); }
  static double partial(Arguments const&, double z, std::int32_t) { return z; }
};
struct Expm1 : Unary {
  static double value(Arguments const& a) { return std::expm1(a[0]); }
  static double partial(Arguments const&, double z, std::int32_t) { return z + 1.0; }
};
struct Log : Unary {
  static double value(Arguments const& a) { return std::log(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / a[0]; }
};
struct Log1p : Unary {
  static double value(Arguments const& a) { return std::log1p(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return 1.0 / (1.0 + a[0]); }
};
struct Neg : Unary {
  static constexpr Linearity linearity = Linearity::sum;
  static double value(Arguments const& a) { return -a[0]; }
  static double partial(Arguments const&, double, std::int32_t) { return -1.0; }
};
// Its derivative is 0, and the library's sparsity gives it no entry.
struct Sign : Unary {
  static bool carries(std::int32_t) { return false; }
  static double value(Arguments const& a) { return library_sign(a[0]); }
  static double partial(Arguments const&, double, std::int32_t) { return 0.0; }
};
struct Sin : Unary {
  static double value(Arguments const& a) { return std::sin(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return std::cos(a[0]); }
};
struct Sinh : Unary {
  static double value(Arguments const& a) { return std::sinh(a[0]); }
  static double partial(Arguments const& a, double, std::int32_t) { return std::cosh(a[0]); }
};
struct Sqrt : Unary {
  static double value(Arguments const& a) { return std::sqrt(a[0]); }
  static double partial(Arguments const&, double z, std::int32_t) { return 0.5 / z; }
};
struct Tan : Unary {
  static double value(Arguments const& a) { return std::tan(a[0]); }
  static double partial(Arguments const&, double z, std::int32_t) { return 1.0 + z * z; }
};
struct Tanh : Unary {
  static double value(Arguments const& a) { return std::tanh(a[0]); }
  static double partial(Arguments const&, double z, std::int32_t) { return 1.0 - z * z; }
};

struct Add : Binary {
  static constexpr Linearity linearity = Linearity::sum;
  static double value(Arguments const& a) { return a[0] + a[1]; }
  static double partial(Arguments const&, double, std::int32_t) { return 1.0; }
};
// A product that is 0 when its first factor is 0, whatever the second.
struct Azmul : Binary {
  static double value(Arguments const& a) { return a[0] == 0.0 ? 0.0 : a[0] * a[1]; }
  static double partial(Arguments const& a, double, std::int32_t k) { return a[1 - k]; }
};
struct Div : Binary {
  static constexpr Linearity linearity = Linearity::quotient;
  static double value(Arguments const& a) { return a[0] / a[1]; }
  static double partial(Arguments const& a, double z, std::int32_t k) { return k == 0 ? 1.0 / a[1] : -z / a[1]; }
};
struct Mul : Binary {
  static constexpr Linearity linearity = Linearity::product;
  static double value(Arguments const& a) { return a[0] * a[1]; }
  static double partial(Arguments const& a, double, std::int32_t k) { return a[1 - k]; }
};
// The library's derivative in the base is y z / x: not finite at x = 0, where
// the library's own value is left to it.
struct Pow : Binary {
  static double value(Arguments const& a) { return std::pow(a[0], a[1]); }
  static double partial(Arguments const& a, double z, std::int32_t k) {
    return k == 0 ? a[1] * z / a[0] : z * std::log(a[0]);
  }
};
struct Sub : Binary {
  static constexpr Linearity linearity = Linearity::sum;
  static double value(Arguments const& a) { return a[0] - a[1]; }
  static double partial(Arguments const&, double, std::int32_t k) { return k == 0 ? 1.0 : -1.0; }
};

// Derivatives pass through the chosen branch only; the comparison's operands
// pass none (the library's sparsity, without dependencies, gives them no
// entry). The graph keeps only "less", "less or equal" and "equal": the
// tape's "greater or equal" and "greater" reach it as "less" and "less or
// equal" with the branches swapped, which takes the other branch when an
// operand is NaN. "Equal" is kept as it is.
template <class Compare, bool exact_with_nan>
struct Conditional : Rule {
  static constexpr std::int32_t arity = 4;
  static constexpr bool always_exact = exact_with_nan;
  static bool carries(std::int32_t k) { return k >= 2; }
  static bool exact(Arguments const& a) { return exact_with_nan || !(std::isnan(a[0]) || std::isnan(a[1])); }
  static double value(Arguments const& a) { return Compare()(a[0], a[1]) ? a[2] : a[3]; }
  static double partial(Arguments const& a, double, std::int32_t k) {
    if (k < 2) return 0.0;
    return (k == 2) == Compare()(a[0], a[1]) ? 1.0 : 0.0;
  }
};
using CexpEq = Conditional<std::equal_to<double>, true>;
using CexpLe = Conditional<std::less_equal<double>, false>;
using CexpLt = Conditional<std::less<double>, false>;

struct Sum : Rule {
  static constexpr std::int32_t arity = variadic;
  static constexpr Linearity linearity = Linearity::sum;
  static double value(Arguments const& a) {
    double sum = 0.0;
    for (std::int32_t k = 0; k < a.count; ++k) sum += a[k];
    return sum;
  }
  static double partial(Arguments const&, double, std::int32_t) { return 1.0; }
};

}  // namespace rules

// Calls f with the rules of `op` (an object of its row's type), so that a
// pass reads several rules of an operation after a single dispatch.
template <class F>
decltype(auto) with_rules(Op op, F&& f) {
  switch (op) {
    case Op::abs:
      return f(rules::Abs{});
    case Op::acos:
      return f(rules::Acos{});
    case Op::acosh:
      return f(rules::Acosh{});
    case Op::asin:
      return f(rules::Asin{});
    case Op::asinh:
      return f(rules::Asinh{});
    case Op::atan:
      return f(rules::Atan{});
    case Op::atanh:
      return f(rules::Atanh{});
    case Op::cos:
      return f(rules::Cos{});
    case Op::cosh:
      return f(rules::Cosh{});
    case Op::erf:
      return f(rules::Erf{});
    case Op::erfc:
      return f(rules::Erfc{});
    case Op::exp:
      return f(rules::Exp{});
    case Op::expm1:
      return f(rules::Expm1{});
    case Op::log:
      return f(rules::Log{});
    case Op::log1p:
      return f(rules::Log1p{});
    case Op::neg:
      return f(rules::Neg{});
    case Op::sign:
      return f(rules::Sign{});
    case Op::sin:
      return f(rules::Sin{});
    case Op::sinh:
      return f(rules::Sinh{});
    case Op::sqrt:
      return f(rules::Sqrt{});
    case Op::tan:
      return f(rules::Tan{});
    case Op::tanh:
      return f(rules::Tanh{});
    case Op::add:
      return f(rules::Add{});
    case Op::azmul:
      return f(rules::Azmul{});
    case Op::div:
      return f(rules::Div{});
    case Op::mul:
      return f(rules::Mul{});
    case Op::pow:
      return f(rules::Pow{});
    case Op::sub:
      return f(rules::Sub{});
    case Op::cexp_eq:
      return f(rules::CexpEq{});
    case Op::cexp_le:
      return f(rules::CexpLe{});
    case Op::cexp_lt:
      return f(rules::CexpLt{});
    case Op::sum:
      break;
  }
  return f(rules::Sum{});
}

// The number of arguments of an operation, or `variadic`.
inline std::int32_t arity(Op op) {
  return with_rules(op, [](auto rule) { return decltype(rule)::arity; });
}

inline Linearity linearity(Op op) {
  return with_rules(op, [](auto rule) { return decltype(rule)::linearity; });
}

// Whether derivatives pass through argument k.
inline bool carries(Op op, std::int32_t k) {
  return with_rules(op, [k](auto rule) { return rule.carries(k); });
}

inline double value(Op op, Arguments const& a) {
  return with_rules(op, [&a](auto rule) { return rule.value(a); });
}

inline double partial(Op op, Arguments const& a, double z, std::int32_t k) {
  return with_rules(op, [&](auto rule) { return rule.partial(a, z, k); });
}

// False where the value of the graph's form may differ from the tape's: a
// comparison that meets a NaN.
inline bool exact(Op op, Arguments const& a) {
  return with_rules(op, [&a](auto rule) { return rule.exact(a); });
}

// Whether an operation is affine in the variables, `varies(k)` telling
// whether argument k depends on them.
template <class Varies>
bool is_affine(Op op, std::int32_t count, Varies const& varies) {
  switch (linearity(op)) {
    case Linearity::sum:
      return true;
    case Linearity::product: {
      std::int32_t varying = 0;
      for (std::int32_t k = 0; k < count; ++k) varying += varies(k) ? 1 : 0;
      return varying == 1;
    }
    case Linearity::quotient:
      return varies(0) && !varies(1);
    case Linearity::none:
      break;
  }
  return false;
}

// The argument whose value is the coefficient of argument k of an affine
// operation, or -1 when the coefficient is a constant.
inline std::int32_t scale_of(Op op, std::int32_t k) {
  switch (linearity(op)) {
    case Linearity::product:
      return 1 - k;
    case Linearity::quotient:
      return 1;
    default:
      return -1;
  }
}

// How the gradient of argument k enters the gradient of an affine
// operation: multiplied by `factor`, or divided by it where the operation
// divides (as the library's forward mode does, rather than multiplying by
// the reciprocal).
struct AffineFactor {
  double factor;
  bool divides;
  double times(double g) const { return divides ? g / factor : factor * g; }
};

inline AffineFactor affine_factor(Op op, Arguments const& a, std::int32_t k) {
  return with_rules(op, [&](auto rule) {
    if constexpr (decltype(rule)::linearity == Linearity::quotient) {
      return AffineFactor{a[1], true};
    } else {
      return AffineFactor{rule.partial(a, 0.0, k), false};
    }
  });
}

}  // namespace jacobian
