#pragma once
// A parameter or unknown that a solver can link into its vectors of doubles.

#include <type_traits>
#include <vector>

#include "common/types.hpp"

// Flattening of complex values into doubles: real part then imaginary part,
// entry by entry, matrices row by row. This order fixes the layout of every
// solver vector.
std::vector<double> to_vector(Eigen::MatrixXc const& matrix);
std::vector<double> to_vector(Eigen::VectorXcd const& vector);

template <class T>
Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic> from_vector(T const* data,
                                                                           Eigen::MatrixXcd const& shape);
template <class T>
Eigen::Matrix<std::complex<T>, Eigen::Dynamic, 1> from_vector(T const* data, Eigen::VectorXcd const& shape);

extern template Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic> from_vector<double>(double const*,
                                                                                           Eigen::MatrixXcd const&);
extern template Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic> from_vector<ADouble>(ADouble const*,
                                                                                              Eigen::MatrixXcd const&);
extern template Eigen::Matrix<Complex, Eigen::Dynamic, 1> from_vector<double>(double const*, Eigen::VectorXcd const&);
extern template Eigen::Matrix<ADComplex, Eigen::Dynamic, 1> from_vector<ADouble>(ADouble const*,
                                                                                 Eigen::VectorXcd const&);

namespace detail {
template <class T>
struct TapedType;
template <>
struct TapedType<double> {
  using type = ADouble;
};
template <>
struct TapedType<Complex> {
  using type = ADComplex;
};
template <>
struct TapedType<Eigen::MatrixXcd> {
  using type = Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic>;
};
template <>
struct TapedType<Eigen::VectorXcd> {
  using type = Eigen::Matrix<ADComplex, Eigen::Dynamic, 1>;
};

// A value read from, or written to, its flat numbers in a solver's vector.
// The scalar forms are inline: every sweep step reads and writes potentials.
inline double read_flat(double const* at, double const&) { return at[0]; }
inline Complex read_flat(double const* at, Complex const&) { return {at[0], at[1]}; }
Eigen::MatrixXcd read_flat(double const* at, Eigen::MatrixXcd const& shape);
Eigen::VectorXcd read_flat(double const* at, Eigen::VectorXcd const& shape);
inline void write_flat(double* at, double value) { at[0] = value; }
inline void write_flat(double* at, Complex const& value) {
  at[0] = value.real();
  at[1] = value.imag();
}
void write_flat(double* at, Eigen::MatrixXcd const& value);
void write_flat(double* at, Eigen::VectorXcd const& value);
}  // namespace detail

template <class T>
class ADVariable {
 public:
  using Taped = typename detail::TapedType<T>::type;

  explicit ADVariable(T const& value);

  // Appends the stored value, flattened (never the solver's numbers).
  void declare(std::vector<double>& values) const;
  // Binds the variable to entries index.. of the taped vector and the value vector.
  void link(ADVector const& taped, Eigen::VectorXd& values, int& index);
  // The solver's numbers when linked, else the stored value.
  T value() const { return linked_ ? detail::read_flat(pointer_, value_) : value_; }
  // Sets the stored value and, when linked, the solver's numbers.
  void update(T const& value) {
    value_ = value;
    if (linked_) detail::write_flat(pointer_, value_);
  }
  // Whether value() would give `other`, bit for bit, shape included; builds
  // nothing, so a cache keyed on the value can be checked on every use.
  bool holds(T const& other) const;
  // Drops a link that points into [begin, end), keeping the last value read
  // as the stored value. Used when the solver owning that storage goes away.
  void unlink_from(double const* begin, double const* end);

  Taped const& taped() const { return taped_; }
  bool linked() const { return linked_; }
  double const* pointer() const { return pointer_; }
  T const& stored() const { return value_; }
  int width() const;

 private:
  double* pointer_ = nullptr;
  Taped taped_;
  T value_;
  bool linked_ = false;
};

extern template class ADVariable<double>;
extern template class ADVariable<Complex>;
extern template class ADVariable<Eigen::MatrixXcd>;
extern template class ADVariable<Eigen::VectorXcd>;

// Whether S is a scalar type of the tape (a real or a complex one).
template <class S>
inline constexpr bool is_taped_v = std::is_same_v<S, ADouble> || std::is_same_v<S, ADComplex>;

// A variable as an evaluation in the scalar type S sees it: its taped copy
// on the tape, else its value (the solver's numbers when linked).
template <class S, class T>
auto read_as(ADVariable<T> const& variable) {
  if constexpr (is_taped_v<S>) {
    return variable.taped();
  } else {
    return variable.value();
  }
}

// The lists of complex records that many elements hold.
using ComplexVariables = std::vector<ADVariable<Complex>>;
ComplexVariables make_records(Complex const* values, int count);
// Records of value 0 + 0i: the unknowns of an element before any solver.
ComplexVariables make_zero_records(int count);
// Sets every record from values[k], writing through to a linked solver.
void update_records(ComplexVariables& records, Complex const* values);
