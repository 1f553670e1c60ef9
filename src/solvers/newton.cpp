#include "solvers/newton.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ios>
#include <limits>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unsupported/Eigen/SparseExtra>

#include "common/messages.hpp"
#include "logging/logging.hpp"
#include "solvers/sparse_position.hpp"

namespace {

// The library's forward Jacobian runs one sweep per group of at most this
// many column colours.
constexpr std::size_t colouring_group_size = 30;
// The line search tries at most this many step lengths.
constexpr int goldstein_trials = 10;

// Largest absolute residual; NaN as soon as one residual is NaN (a plain
// maximum would skip it and report a finite error). Written without a branch
// per entry, so that it vectorises.
double largest_residual(Eigen::VectorXd const& y) {
  double largest = 0.0;
  bool not_a_number = false;
  for (double const value : y) {
    largest = std::max(largest, std::abs(value));
    not_a_number |= value != value;
  }
  return not_a_number ? std::numeric_limits<double>::quiet_NaN() : largest;
}

// Whether two vectors hold the same numbers bit for bit (a NaN that stays NaN
// is no change).
bool same_bits(Eigen::VectorXd const& a, Eigen::VectorXd const& b) {
  if (a.size() != b.size()) return false;
  return a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace

AbstractNewton::AbstractNewton(ElectricalNetwork* network_, bool optimize_tape) {
  network = network_;
  cppad_threads::Scope const scope(number_);

  auto const [independents, dynamics] = network->declare_variables();
  if (independents.empty()) throw std::runtime_error(messages::no_independent_variable);
  variables = Eigen::Map<Eigen::VectorXd const>(independents.data(), static_cast<Eigen::Index>(independents.size()));
  parameters = Eigen::Map<Eigen::VectorXd const>(dynamics.data(), static_cast<Eigen::Index>(dynamics.size()));

  ADVector x_ad = variables.cast<ADouble>();
  ADVector p_ad = parameters.cast<ADouble>();
  CppAD::Independent(x_ad, p_ad);
  try {
    network->link_variables(x_ad, variables, p_ad, parameters);
    ADVector y_ad = ADVector::Constant(variables.size(), ADouble(0.0));
    network->add_equations(y_ad);
    tape_ = CppAD::ADFun<double>(x_ad, y_ad);
  } catch (...) {
    // Leave no recording open on this thread for the next solver.
    ADouble::abort_recording();
    throw;
  }

  plan_ = JacobianPlan::read(tape_);
  spdlog::debug(messages::log_tape_evaluation);
  spdlog::debug(messages::log_tape_operators, tape_.size_op());
  if (optimize_tape) {
    tape_.optimize("");
    spdlog::debug(messages::log_tape_optimization);
    spdlog::debug(messages::log_tape_operators, tape_.size_op());
  }
  // The plan gives the residuals: the tape's values of its last replay are
  // dropped, and made again only when a replay is needed.
  if (plan_) tape_.capacity_order(0);
  // The library keeps what it frees for its thread number's next use: the
  // recording's buffers, the graph read from the tape and what the
  // optimisation worked in go back to the system.
  CppAD::thread_alloc::free_available(number_.value());
  inputs = variables;
  tape_parameters_ = parameters;
  if (plan_) plan_->set_parameters(tape_parameters_);
}

AbstractNewton::~AbstractNewton() {
  // The library's memory goes back under the number it was taken under.
  cppad_threads::Scope const scope(number_);
  plan_.reset();
  tape_ = CppAD::ADFun<double>();
  work_.clear();
}

Eigen::VectorXd AbstractNewton::forward() {
  Eigen::VectorXd y(variables.size());
  evaluate_residuals(y);
  return y;
}

void AbstractNewton::evaluate_residuals(Eigen::VectorXd& y) {
  if (plan_ && plan_->residuals(variables, y)) return;
  cppad_threads::Scope const scope(number_);
  y = current_tape().Forward(0, variables);
}

CppAD::ADFun<double>& AbstractNewton::current_tape() {
  if (!tape_parameters_pushed_) {
    cppad_threads::Scope const scope(number_);
    tape_.new_dynamic(tape_parameters_);
    tape_parameters_pushed_ = true;
  }
  return tape_;
}

void AbstractNewton::library_pattern() {
  auto const n = static_cast<int>(variables.size());
  CppAD::sparse_rc<std::vector<int>> identity(n, n, n);
  for (int k = 0; k < n; ++k) identity.set(k, k, k);
  current_tape().for_jac_sparsity(identity, false, false, false, pattern_);
  std::vector<Eigen::Triplet<double, int>> triplets;
  triplets.reserve(pattern_.nnz());
  for (std::size_t k = 0; k < pattern_.nnz(); ++k) triplets.emplace_back(pattern_.row()[k], pattern_.col()[k], 0.0);
  Eigen::SparseMatrix<double>& values = jacobian_.values();
  values = Eigen::SparseMatrix<double>(n, n);
  values.setFromTriplets(triplets.begin(), triplets.end());
  values.makeCompressed();
  jacobian_.set_structure(nullptr);
}

void AbstractNewton::pattern_from_structure() {
  Eigen::SparseMatrix<double> const& values = jacobian_.values();
  auto const n = static_cast<std::size_t>(values.cols());
  auto const nnz = static_cast<std::size_t>(values.nonZeros());
  pattern_ = CppAD::sparse_rc<std::vector<int>>(n, n, nnz);
  int const* outer = values.outerIndexPtr();
  int const* inner = values.innerIndexPtr();
  for (std::size_t j = 0; j < n; ++j) {
    for (int k = outer[j]; k < outer[j + 1]; ++k) {
      pattern_.set(static_cast<std::size_t>(k), inner[k], static_cast<int>(j));
    }
  }
}

void AbstractNewton::library_jacobian() {
  Eigen::SparseMatrix<double>& matrix = jacobian_.values();
  if (pattern_.nnz() != static_cast<std::size_t>(matrix.nonZeros())) pattern_from_structure();
  if (slots_.size() != pattern_.nnz()) {
    // Set up on first use only: the plan serves without them.
    subset_ = CppAD::sparse_rcv<std::vector<int>, Eigen::VectorXd>(pattern_);
    slots_.resize(pattern_.nnz());
    for (std::size_t k = 0; k < pattern_.nnz(); ++k) {
      slots_[k] = position_in(matrix, pattern_.row()[k], pattern_.col()[k]);
    }
  }
  current_tape().sparse_jac_for(colouring_group_size, variables, subset_, pattern_, "cppad", work_);
  double* values = matrix.valuePtr();
  auto const& computed = subset_.val();
  for (std::size_t k = 0; k < slots_.size(); ++k) values[slots_[k]] = computed[static_cast<Eigen::Index>(k)];
  jacobian_.written(JacobianMatrix::Writer::library, true);
}

JacobianMatrix const& AbstractNewton::evaluate_jacobian() {
  if (!first_step_taken_) {
    // A tape's structure never changes: it is found once, and every call until
    // the first step reports it again.
    if (!structure_found_) {
      // The plan's matrix comes with its constant parts in place.
      if (!plan_ || !plan_->compile(jacobian_)) {
        plan_.reset();
        library_pattern();
      }
      structure_found_ = true;
    }
    spdlog::debug(messages::log_sparse_pattern);
    spdlog::debug(messages::log_pattern_size, static_cast<std::int64_t>(variables.size()),
                  static_cast<std::uint64_t>(jacobian_.values().nonZeros()));
  }
  if (!plan_ || !plan_->evaluate(variables, jacobian_)) library_jacobian();
  return jacobian_;
}

Eigen::SparseMatrix<double> AbstractNewton::compute_jacobian() {
  cppad_threads::Scope const scope(number_);
  return evaluate_jacobian().values();
}

std::pair<int, double> AbstractNewton::solve_load_flow(int max_iterations, double tolerance) {
  require_fixed_and_fed_parts();
  cppad_threads::Scope const scope(number_);
  if (!same_bits(tape_parameters_, parameters)) {
    tape_parameters_ = parameters;
    tape_parameters_pushed_ = false;
    if (plan_) plan_->set_parameters(tape_parameters_);
  }
  Eigen::VectorXd& y = residuals_;
  Eigen::VectorXd& dx = direction_;
  y.resize(variables.size());
  evaluate_residuals(y);
  int iterations = 0;
  double error = largest_residual(y);
  while ((error > tolerance || std::isnan(error)) && iterations < max_iterations) {
    JacobianMatrix const& jacobian = evaluate_jacobian();
    double const* values = jacobian.values().valuePtr();
    // The plan's values are finite: it leaves any other case to the library.
    bool const finite = jacobian.last_writer() == JacobianMatrix::Writer::plan ||
                        std::all_of(values, values + jacobian.values().nonZeros(),
                                    [](double v) { return std::isfinite(v); });
    if (!finite) {
      throw std::runtime_error(fmt::format(messages::nan_at_iteration, iterations));
    }
    if (!first_step_taken_) sparse_lu_.analyze(jacobian);
    // Between parameter changes only the entries that flow through non-linear
    // operations change, and the factorisation redoes only what they reach
    // (the matrix records what changed).
    if (sparse_lu_.factorize(jacobian) != LinearSolver::Outcome::solved) {
      throw std::runtime_error(fmt::format(messages::decomposition_failed, iterations));
    }
    dx = y;
    switch (sparse_lu_.solve(dx)) {
      case LinearSolver::Outcome::solved:
        break;
      case LinearSolver::Outcome::singular:
        // A solution by blocks that failed its check went to KLU, which found
        // the matrix singular: the failure of a factorisation.
        throw std::runtime_error(fmt::format(messages::decomposition_failed, iterations));
      case LinearSolver::Outcome::failed:
        throw std::runtime_error(fmt::format(messages::solving_failed, iterations));
    }
    step(dx, y);
    first_step_taken_ = true;
    ++iterations;
    error = largest_residual(y);
  }
  network->eval_currents();
  return {iterations, error};
}

void AbstractNewton::get_residuals(double* out) {
  cppad_threads::Scope const scope(number_);
  Eigen::VectorXd const y = forward();
  std::copy(y.begin(), y.end(), out);
}

void AbstractNewton::get_jacobian(double* out) {
  cppad_threads::Scope const scope(number_);
  Eigen::VectorXd const jacobian = current_tape().Jacobian(variables);
  std::copy(jacobian.begin(), jacobian.end(), out);
}

std::pair<std::vector<int>, std::vector<int>> AbstractNewton::analyse_jacobian() {
  cppad_threads::Scope const scope(number_);
  auto const& jacobian = evaluate_jacobian().values();
  std::vector<long> empty_columns;
  std::set<long> non_finite_rows;
  for (int j = 0; j < jacobian.outerSize(); ++j) {
    bool non_empty = false;
    for (Eigen::SparseMatrix<double>::InnerIterator it(jacobian, j); it; ++it) {
      double const v = it.value();
      if (v != 0.0 || std::isnan(v)) non_empty = true;
      if (!std::isfinite(v)) non_finite_rows.insert(it.row());
    }
    if (!non_empty) empty_columns.push_back(j);
  }
  return {network->detect_elements(empty_columns),
          network->detect_elements(std::vector<long>(non_finite_rows.begin(), non_finite_rows.end()))};
}

void AbstractNewton::save_matrix(std::string const& prefix) {
  // A file name ends at its first NUL byte: such a prefix would name another file.
  if (prefix.find('\0') != std::string::npos) throw std::ios_base::failure(messages::path_with_nul);
  cppad_threads::Scope const scope(number_);
  Eigen::VectorXd const y = forward();
  auto const& jacobian = evaluate_jacobian().values();
  std::string const matrix_path = prefix + ".mtx";
  std::string const vector_path = prefix + "_b.mtx";
  // Both files are attempted before a failure is reported.
  bool const matrix_written = Eigen::saveMarket(jacobian, matrix_path);
  bool const vector_written = Eigen::saveMarketVector(y, vector_path);
  if (!matrix_written) throw std::ios_base::failure(messages::cannot_write_file + matrix_path);
  if (!vector_written) throw std::ios_base::failure(messages::cannot_write_file + vector_path);
}

Newton::Newton(ElectricalNetwork* network_, bool optimize_tape) : AbstractNewton(network_, optimize_tape) {}

void Newton::step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) {
  variables -= dx;
  evaluate_residuals(y);
}

NewtonGoldstein::NewtonGoldstein(ElectricalNetwork* network_, bool optimize_tape, double m1_, double m2_)
    : AbstractNewton(network_, optimize_tape), m1(m1_), m2(m2_) {}

void NewtonGoldstein::update_params(double m1_, double m2_) {
  m1 = m1_;
  m2 = m2_;
}

void NewtonGoldstein::step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) {
  double const squared_norm = y.squaredNorm();
  double const phi0 = 0.5 * squared_norm;
  double const slope = -squared_norm;
  Eigen::VectorXd& x_old = start_;
  x_old = variables;
  double t = 1.0;
  double t_lo = 0.0;
  double t_hi = 0.0;
  for (int trial = 0; trial < goldstein_trials; ++trial) {
    variables = x_old - t * dx;
    evaluate_residuals(y);
    double const q = (0.5 * y.squaredNorm() - phi0) / t;
    if (m2 * slope <= q && q <= m1 * slope) return;
    if (q > m1 * slope) {
      t_hi = t;
    } else {
      t_lo = t;
    }
    t = t_hi != 0.0 ? 0.5 * (t_lo + t_hi) : 2.0 * t;
  }
}
