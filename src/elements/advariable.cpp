/*
 * Stores each element parameter as a plain value that can later be bound to a slot of the solver's
 * taped vector and to its flat array of doubles. Complex numbers, matrices and vectors are
 * flattened into interleaved real and imaginary doubles, row by row, and rebuilt from them by
 * shape. link places a variable at a running index in both arrays, holds compares a candidate bit
 * for bit against whichever copy is current, and unlink_from copies the flat numbers back before
 * the array goes.
 */
#include "elements/advariable.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

// Row by row, real before imaginary: a 2 x 2 matrix gives eight doubles, (0,0) real, (0,0)
// imaginary, then (0,1) real, and so on.
std::vector<double> to_vector(Eigen::MatrixXc const& matrix) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(2 * matrix.size()));
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
      out.push_back(matrix(r, c).real());
      out.push_back(matrix(r, c).imag());
    }
  }
  return out;
}

std::vector<double> to_vector(Eigen::VectorXcd const& vector) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(2 * vector.size()));
  for (Eigen::Index k = 0; k < vector.size(); ++k) {
    out.push_back(vector[k].real());
    out.push_back(vector[k].imag());
  }
  return out;
}

// The inverse of to_vector; shape supplies only the row and column counts, and data must hold
// twice that many numbers.
template <class T>
Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic> from_vector(T const* data,
                                                                           Eigen::MatrixXcd const& shape) {
  Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic> out(shape.rows(), shape.cols());
  Eigen::Index k = 0;
  for (Eigen::Index r = 0; r < shape.rows(); ++r) {
    for (Eigen::Index c = 0; c < shape.cols(); ++c, ++k) {
      out(r, c) = std::complex<T>(data[2 * k], data[2 * k + 1]);
    }
  }
  return out;
}

template <class T>
Eigen::Matrix<std::complex<T>, Eigen::Dynamic, 1> from_vector(T const* data, Eigen::VectorXcd const& shape) {
  Eigen::Matrix<std::complex<T>, Eigen::Dynamic, 1> out(shape.size());
  for (Eigen::Index k = 0; k < shape.size(); ++k) {
    out[k] = std::complex<T>(data[2 * k], data[2 * k + 1]);
  }
  return out;
}

// Instantiated for plain doubles and for taped numbers; taped_at below uses the taped ones.
template Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic> from_vector<double>(double const*,
                                                                                    Eigen::MatrixXcd const&);
template Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic> from_vector<ADouble>(ADouble const*,
                                                                                       Eigen::MatrixXcd const&);
template Eigen::Matrix<Complex, Eigen::Dynamic, 1> from_vector<double>(double const*, Eigen::VectorXcd const&);
template Eigen::Matrix<ADComplex, Eigen::Dynamic, 1> from_vector<ADouble>(ADouble const*, Eigen::VectorXcd const&);

namespace detail {

Eigen::MatrixXcd read_flat(double const* at, Eigen::MatrixXcd const& shape) { return from_vector<double>(at, shape); }
Eigen::VectorXcd read_flat(double const* at, Eigen::VectorXcd const& shape) { return from_vector<double>(at, shape); }

void write_flat(double* at, Eigen::MatrixXcd const& value) {
  for (Eigen::Index r = 0, k = 0; r < value.rows(); ++r) {
    for (Eigen::Index c = 0; c < value.cols(); ++c, ++k) {
      at[2 * k] = value(r, c).real();
      at[2 * k + 1] = value(r, c).imag();
    }
  }
}
void write_flat(double* at, Eigen::VectorXcd const& value) {
  for (Eigen::Index k = 0; k < value.size(); ++k) {
    at[2 * k] = value[k].real();
    at[2 * k + 1] = value[k].imag();
  }
}

}  // namespace detail

namespace {

int width_of(double const&) { return 1; }
int width_of(Complex const&) { return 2; }
// The width is counted in doubles: a 4 x 4 impedance matrix takes 32.
int width_of(Eigen::MatrixXcd const& m) { return static_cast<int>(2 * m.size()); }
int width_of(Eigen::VectorXcd const& v) { return static_cast<int>(2 * v.size()); }

void append(std::vector<double>& out, double v) { out.push_back(v); }
void append(std::vector<double>& out, Complex const& v) {
  out.push_back(v.real());
  out.push_back(v.imag());
}
void append(std::vector<double>& out, Eigen::MatrixXcd const& m) {
  auto const flat = to_vector(m);
  out.insert(out.end(), flat.begin(), flat.end());
}
void append(std::vector<double>& out, Eigen::VectorXcd const& v) {
  auto const flat = to_vector(v);
  out.insert(out.end(), flat.begin(), flat.end());
}

// memcpy copies the bits without breaking aliasing rules. Comparing bits tells 0.0 from -0.0 and
// finds two NaNs equal when their bits match, which == does not.
std::uint64_t bits_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }
bool same_bits(Complex const& a, Complex const& b) {
  return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

// Whether the flat numbers at `at` are `value`, bit for bit.
bool holds_at(double const* at, double value) { return same_bits(at[0], value); }
bool holds_at(double const* at, Complex const& value) {
  return same_bits(at[0], value.real()) && same_bits(at[1], value.imag());
}
bool holds_at(double const* at, Eigen::MatrixXcd const& value) {
  // The flat numbers are row by row, the matrix column by column.
  Eigen::Index const columns = value.cols();
  for (Eigen::Index c = 0; c < columns; ++c) {
    for (Eigen::Index r = 0; r < value.rows(); ++r) {
      // Row-major offset: with 3 columns, entry (1, 2) starts at 2 * (1 * 3 + 2) = 10.
      double const* entry = at + 2 * (r * columns + c);
      if (!same_bits(entry[0], value(r, c).real()) || !same_bits(entry[1], value(r, c).imag())) return false;
    }
  }
  return true;
}
bool holds_at(double const* at, Eigen::VectorXcd const& value) {
  for (Eigen::Index k = 0; k < value.size(); ++k) {
    if (!same_bits(at[2 * k], value[k].real()) || !same_bits(at[2 * k + 1], value[k].imag())) return false;
  }
  return true;
}

bool same_shape(double, double) { return true; }
bool same_shape(Complex const&, Complex const&) { return true; }
template <class M>
bool same_shape(M const& a, M const& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

// The stored value against `other`, bit for bit.
template <class T>
bool holds_value(T const& value, T const& other) {
  // Matrices and vectors are walked through data() in storage order; holds checks the shapes
  // before this runs, so both have the same count.
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Complex>) {
    return same_bits(value, other);
  } else {
    for (Eigen::Index k = 0; k < value.size(); ++k) {
      if (!same_bits(value.data()[k], other.data()[k])) return false;
    }
    return true;
  }
}

ADouble taped_at(ADVector const& x, int index, double const&) { return x[index]; }
// A complex takes two consecutive taped entries: the real part at index and the imaginary part at
// index + 1.
ADComplex taped_at(ADVector const& x, int index, Complex const&) { return {x[index], x[index + 1]}; }
Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic> taped_at(ADVector const& x, int index,
                                                                  Eigen::MatrixXcd const& shape) {
  return from_vector<ADouble>(x.data() + index, shape);
}
Eigen::Matrix<ADComplex, Eigen::Dynamic, 1> taped_at(ADVector const& x, int index, Eigen::VectorXcd const& shape) {
  return from_vector<ADouble>(x.data() + index, shape);
}

// The matrix and vector types get a default-constructed Taped; the two scalar cases get an
// explicit zero.
template <class Taped>
Taped zero_taped() {
  return Taped();
}
template <>
ADouble zero_taped<ADouble>() {
  return ADouble(0.0);
}
template <>
ADComplex zero_taped<ADComplex>() {
  return ADComplex(0.0, 0.0);
}

}  // namespace

// Until link is called, the taped copy is a zero of the taped type and value_ alone holds the
// number.
template <class T>
ADVariable<T>::ADVariable(T const& value) : taped_(zero_taped<Taped>()), value_(value) {}

template <class T>
int ADVariable<T>::width() const {
  return width_of(value_);
}

template <class T>
void ADVariable<T>::declare(std::vector<double>& values) const {
  append(values, value_);
}

template <class T>
void ADVariable<T>::link(ADVector const& taped, Eigen::VectorXd& values, int& index) {
  // Reads the taped entries and points into values at the same index, then moves index past this
  // variable's width. Linking each variable in turn with one shared index therefore lays them end
  // to end: a complex at 6 takes slots 6 and 7 and leaves index at 8. pointer_ stays valid only
  // while values keeps its storage.
  taped_ = taped_at(taped, index, value_);
  pointer_ = values.data() + index;
  index += width();
  linked_ = true;
}

template <class T>
bool ADVariable<T>::holds(T const& other) const {
  // The shape is the stored value's whether linked or not.
  if (!same_shape(value_, other)) return false;
  // Once linked, the comparison reads the flat numbers at pointer_ rather than value_.
  return linked_ ? holds_at(pointer_, other) : holds_value(value_, other);
}

template <class T>
void ADVariable<T>::unlink_from(double const* begin, double const* end) {
  // std::less gives an order for any two pointers, even ones into different arrays, which the
  // plain < does not promise.
  std::less<double const*> const before;
  // Only a linked variable whose pointer lies in [begin, end) is released; any other is left as it
  // is.
  if (!linked_ || before(pointer_, begin) || !before(pointer_, end)) return;
  // Copies the current flat numbers into value_ before the pointer is dropped, so the variable
  // keeps its last value after that array goes.
  value_ = detail::read_flat(pointer_, value_);
  pointer_ = nullptr;
  linked_ = false;
}

// These are the four value types this file supports; no other T is instantiated.
template class ADVariable<double>;
template class ADVariable<Complex>;
template class ADVariable<Eigen::MatrixXcd>;
template class ADVariable<Eigen::VectorXcd>;

ComplexVariables make_records(Complex const* values, int count) {
  ComplexVariables records;
  records.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) records.emplace_back(values[k]);
  return records;
}

ComplexVariables make_zero_records(int count) {
  ComplexVariables records;
  records.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) records.emplace_back(Complex(0.0, 0.0));
  return records;
}

// values must hold at least as many numbers as records; each one is passed to the matching
// record's update.
void update_records(ComplexVariables& records, Complex const* values) {
  for (std::size_t k = 0; k < records.size(); ++k) records[k].update(values[k]);
}
