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

#include "long_feeder.hpp"
#include "solvers/blocks/block_lu.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/newton.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs work repeats times, timing each run in milliseconds, and returns the middle of the sorted
// times, so a few slow runs do not move the result. With 21 repeats that is index 10, the 11th
// fastest. repeats must be at least 1.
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
  int const sections = argc > 1 ? std::atoi(argv[1]) : 1000;
  int const repeats = argc > 2 ? std::atoi(argv[2]) : 21;
  LongFeeder feeder(sections);
  ElectricalNetwork& network = *feeder.network;
  Newton solver(&network, false);
  // Solves once before anything is timed, so the residuals and the Jacobian below are taken at the
  // potentials that this solve leaves.
  solver.solve_load_flow(50, 1e-8);
  std::printf("feeder of %d sections: %d variables\n", sections, solver.independents_size());

  // Computed once, outside the timings: KLU and the blocks then factor this same matrix and solve
  // against this same y, which makes their answers comparable at the end.
  Eigen::SparseMatrix<double> jacobian = solver.compute_jacobian();
  Eigen::VectorXd const y = solver.forward();
  std::printf("%-32s %10.3f ms\n", "residuals", median_ms(repeats, [&] { solver.forward(); }));
  std::printf("%-32s %10.3f ms\n", "Jacobian (plan)", median_ms(repeats, [&] { jacobian = solver.compute_jacobian(); }));
  std::printf("jacobian: %ld entries\n", static_cast<long>(jacobian.nonZeros()));

  KluSolver klu;
  std::printf("%-32s %10.3f ms\n", "KLU analysis", median_ms(3, [&] { klu.analyze_pattern(jacobian); }));
  // One untimed factorisation after the analysis, so the timed runs below measure refactorisation
  // on a pattern that is already analysed.
  klu.factorize(jacobian);
  std::printf("%-32s %10.3f ms\n", "KLU refactorisation", median_ms(repeats, [&] { klu.factorize(jacobian); }));
  Eigen::VectorXd x_klu = y;
  // Each run restores x_klu from y before solving, so every run starts from the same right-hand
  // side, whatever solve leaves in its argument.
  std::printf("%-32s %10.3f ms\n", "KLU solve", median_ms(repeats, [&] { x_klu = y; klu.solve(x_klu); }));

  BlockLU blocks;
  bool suits = false;
  std::printf("%-32s %10.3f ms\n", "block analysis",
              median_ms(3, [&] { suits = blocks.analyze(jacobian) == blocks::Refusal::none; }));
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
  std::printf("growth of the blocks: %.3g (trusted up to %.3g)\n", blocks.growth(), blocks::trusted_growth);
  Eigen::VectorXd x_blocks = y;
  std::printf("%-32s %10.3f ms\n", "block solve", median_ms(repeats, [&] { x_blocks = y; blocks.solve(x_blocks); }));
  // The largest entry is printed beside the difference to give it a scale.
  std::printf("largest difference of the solutions: %.3e (largest entry %.3e)\n",
              (x_blocks - x_klu).cwiseAbs().maxCoeff(), x_klu.cwiseAbs().maxCoeff());
  return 0;
}
