#include "solvers/solver.hpp"

#include <algorithm>
#include <stdexcept>

#include "solvers/sweep_coverage.hpp"
#include "solvers/sweep_order.hpp"
#include "solvers/sweep_structure.hpp"

namespace {
void unlink_vector(ElectricalNetwork const& network, Eigen::VectorXd const& vector) {
  if (vector.size() == 0) return;
  network.unlink_variables(vector.data(), vector.data() + vector.size());
}
}  // namespace

AbstractSolver::~AbstractSolver() {
  if (network == nullptr) return;
  unlink_vector(*network, variables);
  unlink_vector(*network, parameters);
}

void AbstractSolver::reset_inputs() { variables = inputs; }

void AbstractSolver::get_variables(double* out) const { std::copy(variables.begin(), variables.end(), out); }

void AbstractSolver::set_variables(double const* values) {
  std::copy(values, values + variables.size(), variables.begin());
}

void AbstractSolver::require_fixed_and_fed_parts() {
  if (!parts_ || !parts_->still_holds()) parts_ = check_parts(*network);
  if (parts_->refusal) throw std::runtime_error(*parts_->refusal);
}

BackwardForward::BackwardForward(ElectricalNetwork* network_) {
  network = network_;
  auto const [x, p] = network->declare_variables();
  variables = Eigen::Map<Eigen::VectorXd const>(x.data(), static_cast<Eigen::Index>(x.size()));
  parameters = Eigen::Map<Eigen::VectorXd const>(p.data(), static_cast<Eigen::Index>(p.size()));
  // No tape: the elements get constant taped copies.
  ADVector const taped_variables = variables.cast<ADouble>();
  ADVector const taped_parameters = parameters.cast<ADouble>();
  network->link_variables(taped_variables, variables, taped_parameters, parameters);
  inputs = variables;
}

std::pair<int, double> BackwardForward::solve_load_flow(int max_iterations, double tolerance) {
  int iterations = 0;
  double error = 0.0;
  do {
    ++iterations;
    network->backward();
    // After the first backward pass, which only sets currents, so that an
    // element without a sweep step has already said so; before the first
    // forward pass moves any potential.
    if (iterations == 1) require_fixed_and_fed_parts();
    error = network->forward();
    if (!structure_checked_) {
      // The structure does not change once the network is built: checked
      // once, after the first sweep, so that an element without a sweep step
      // has already said so. A refused network is refused at every solve.
      SweepStructure const structure(*network);
      require_set_nodes(structure);
      require_feeding_order(structure);
      structure_checked_ = true;
    }
  } while (error > tolerance && iterations < max_iterations);
  return {iterations, error};
}
