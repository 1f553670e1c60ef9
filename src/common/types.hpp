#pragma once
// Scalar and vector types shared by the whole engine.

#include <complex>

#include <Eigen/Dense>
#include <cppad/cppad.hpp>
#include <cppad/example/cppad_eigen.hpp>

namespace Eigen {
// Dynamic complex matrix, the shape of matrix parameters (line and transformer data).
using MatrixXc = Matrix<std::complex<double>, Dynamic, Dynamic>;
}  // namespace Eigen

using ADouble = CppAD::AD<double>;
// A taped number: a complex value recorded on the tape.
using ADComplex = std::complex<ADouble>;
// A taped vector: independent variables, dynamic parameters or residuals.
using ADVector = Eigen::Matrix<ADouble, Eigen::Dynamic, 1>;
using Complex = std::complex<double>;

namespace CppAD {
// Complex products on the tape, written out so that no library code with
// branches on taped values is recorded.
ADComplex operator*(ADComplex const& a, ADComplex const& b);
ADComplex operator*(double const& d, ADComplex const& z);
}  // namespace CppAD
