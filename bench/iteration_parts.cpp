// Times the parts of one Newton iteration on a radial four-wire feeder, each
// repeated, medians: the residuals, the Jacobian, and the factorisation and
// solve by KLU and by blocks. Usage: iteration_parts [sections] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/simplified_line.hpp"
#include "elements/voltage_source.hpp"
#include "solvers/block_lu.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/newton.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int repeats, std::function<void()> const& work) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    auto const start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::complex_literals;
  int const sections = argc > 1 ? std::atoi(argv[1]) : 1000;
  int const repeats = argc > 2 ? std::atoi(argv[2]) : 21;
  double const pi = std::acos(-1.0);
  Complex const voltages[3] = {230.0, 230.0 * std::exp(-2i * pi / 3.0), 230.0 * std::exp(2i * pi / 3.0)};
  Complex const initial[4] = {voltages[0], voltages[1], voltages[2], 0.0};
  double const n = sections;
  std::vector<Complex> z(16, (0.02 + 0.04i) / n);
  for (int k = 0; k < 4; ++k) z[k * 5] = (0.2 + 0.1i) / n;
  std::vector<std::pair<int, int>> const all = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  std::vector<std::unique_ptr<Element>> owned;
  std::vector<Element*> order;
  auto add = [&](Element* e) {
    owned.emplace_back(e);
    order.push_back(e);
    return e;
  };
  auto* source = add(new VoltageSource(4, voltages));
  auto* upstream = add(new Bus(4, initial));
  upstream->connect(*source, all);
  upstream->connect(*add(new PotentialRef()), {{3, 0}});
  for (int s = 0; s < sections; ++s) {
    auto* line = static_cast<SimplifiedLine*>(add(new SimplifiedLine(4, z.data())));
    auto* bus = add(new Bus(4, initial));
    Complex const powers[3] = {(40e3 + 5e3i * double(s % 3)) / n, 30e3 / n, (20e3 + 4e3i) / n};
    auto* load = add(new PowerLoad(4, powers));
    line->connect_side(*upstream, all, true);
    line->connect_side(*bus, all, false);
    bus->connect(*load, all);
    upstream = bus;
  }
  ElectricalNetwork network(order);
  Newton solver(&network, false);
  solver.solve_load_flow(50, 1e-8);
  std::printf("feeder of %d sections: %d variables\n", sections, solver.independents_size());

  Eigen::SparseMatrix<double> jacobian = solver.compute_jacobian();
  Eigen::VectorXd const y = solver.forward();
  std::printf("%-32s %10.3f ms\n", "residuals (tape)", median_ms(repeats, [&] { solver.forward(); }));
  std::printf("%-32s %10.3f ms\n", "Jacobian (plan)", median_ms(repeats, [&] { jacobian = solver.compute_jacobian(); }));
  std::printf("jacobian: %ld entries\n", static_cast<long>(jacobian.nonZeros()));

  KluSolver klu;
  std::printf("%-32s %10.3f ms\n", "KLU analysis", median_ms(3, [&] { klu.analyze_pattern(jacobian); }));
  klu.factorize(jacobian);
  std::printf("%-32s %10.3f ms\n", "KLU refactorisation", median_ms(repeats, [&] { klu.factorize(jacobian); }));
  Eigen::VectorXd x_klu = y;
  std::printf("%-32s %10.3f ms\n", "KLU solve", median_ms(repeats, [&] { x_klu = y; klu.solve(x_klu); }));

  BlockLU blocks;
  bool suits = false;
  std::printf("%-32s %10.3f ms\n", "block analysis", median_ms(3, [&] { suits = blocks.analyze(jacobian); }));
  if (!suits) {
    std::printf("blocks refused the structure\n");
    return 0;
  }
  bool factorized = false;
  std::printf("%-32s %10.3f ms\n", "block factorisation",
              median_ms(repeats, [&] { factorized = blocks.factorize(jacobian); }));
  if (!factorized) {
    std::printf("blocks refused the values\n");
    return 0;
  }
  Eigen::VectorXd x_blocks = y;
  std::printf("%-32s %10.3f ms\n", "block solve", median_ms(repeats, [&] { x_blocks = y; blocks.solve(x_blocks); }));
  std::printf("largest difference of the solutions: %.3e (largest entry %.3e)\n",
              (x_blocks - x_klu).cwiseAbs().maxCoeff(), x_klu.cwiseAbs().maxCoeff());
  return 0;
}
