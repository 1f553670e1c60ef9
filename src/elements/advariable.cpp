#include "elements/advariable.hpp"

#include <functional>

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

template Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic> from_vector<double>(double const*,
                                                                                    Eigen::MatrixXcd const&);
template Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic> from_vector<ADouble>(ADouble const*,
                                                                                       Eigen::MatrixXcd const&);
template Eigen::Matrix<Complex, Eigen::Dynamic, 1> from_vector<double>(double const*, Eigen::VectorXcd const&);
template Eigen::Matrix<ADComplex, Eigen::Dynamic, 1> from_vector<ADouble>(ADouble const*, Eigen::VectorXcd const&);

namespace {

int width_of(double const&) { return 1; }
int width_of(Complex const&) { return 2; }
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

void write(double* at, double v) { at[0] = v; }
void write(double* at, Complex const& v) {
  at[0] = v.real();
  at[1] = v.imag();
}
void write(double* at, Eigen::MatrixXcd const& m) {
  for (Eigen::Index r = 0, k = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c, ++k) {
      at[2 * k] = m(r, c).real();
      at[2 * k + 1] = m(r, c).imag();
    }
  }
}
void write(double* at, Eigen::VectorXcd const& v) {
  for (Eigen::Index k = 0; k < v.size(); ++k) {
    at[2 * k] = v[k].real();
    at[2 * k + 1] = v[k].imag();
  }
}

double read(double const* at, double const&) { return at[0]; }
Complex read(double const* at, Complex const&) { return {at[0], at[1]}; }
Eigen::MatrixXcd read(double const* at, Eigen::MatrixXcd const& shape) { return from_vector<double>(at, shape); }
Eigen::VectorXcd read(double const* at, Eigen::VectorXcd const& shape) { return from_vector<double>(at, shape); }

ADouble taped_at(ADVector const& x, int index, double const&) { return x[index]; }
ADComplex taped_at(ADVector const& x, int index, Complex const&) { return {x[index], x[index + 1]}; }
Eigen::Matrix<ADComplex, Eigen::Dynamic, Eigen::Dynamic> taped_at(ADVector const& x, int index,
                                                                  Eigen::MatrixXcd const& shape) {
  return from_vector<ADouble>(x.data() + index, shape);
}
Eigen::Matrix<ADComplex, Eigen::Dynamic, 1> taped_at(ADVector const& x, int index, Eigen::VectorXcd const& shape) {
  return from_vector<ADouble>(x.data() + index, shape);
}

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
  taped_ = taped_at(taped, index, value_);
  pointer_ = values.data() + index;
  index += width();
  linked_ = true;
}

template <class T>
T ADVariable<T>::value() const {
  if (linked_) return read(pointer_, value_);
  return value_;
}

template <class T>
void ADVariable<T>::update(T const& value) {
  value_ = value;
  if (linked_) write(pointer_, value_);
}

template <class T>
void ADVariable<T>::unlink_from(double const* begin, double const* end) {
  std::less<double const*> const before;
  if (!linked_ || before(pointer_, begin) || !before(pointer_, end)) return;
  value_ = read(pointer_, value_);
  pointer_ = nullptr;
  linked_ = false;
}

template class ADVariable<double>;
template class ADVariable<Complex>;
template class ADVariable<Eigen::MatrixXcd>;
template class ADVariable<Eigen::VectorXcd>;

void declare_all(ComplexVariables const& records, std::vector<double>& values) {
  for (auto const& record : records) record.declare(values);
}

void link_all(ComplexVariables& records, ADVector const& taped, Eigen::VectorXd& values, int& index) {
  for (auto& record : records) record.link(taped, values, index);
}

void unlink_all(ComplexVariables& records, double const* begin, double const* end) {
  for (auto& record : records) record.unlink_from(begin, end);
}

ComplexVariables make_records(Complex const* values, int count) {
  ComplexVariables records;
  records.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) records.emplace_back(values[k]);
  return records;
}
