// Newton solvers of separate networks on several threads at once: each solver
// holds its own thread number of the differentiation library for its whole
// life, whichever threads build, use and destroy it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "grid.hpp"
#include "solvers/newton.hpp"

namespace {

// A feeder network and its solver, with the potentials it reaches.
struct Study {
  explicit Study(int feeders, bool optimize = false)
      : network(hub_network(grid, feeders, 6)), solver(std::make_unique<Newton>(network.get(), optimize)) {}

  // Solves, scales every load, solves again; returns the last variables.
  Eigen::VectorXd run(double scale) {
    solver->solve_load_flow(30, 1e-9);
    for (Element* element : network->elements) {
      if (auto* load = dynamic_cast<PowerLoad*>(element)) {
        std::vector<Complex> powers;
        for (auto const& record : load->powers) powers.push_back(record.value() * scale);
        load->update_powers(powers.data());
      }
    }
    auto const [iterations, error] = solver->solve_load_flow(30, 1e-9);
    EXPECT_LE(error, 1e-9);
    EXPECT_GT(iterations, 0);
    return solver->variables;
  }

  Grid grid;
  std::unique_ptr<ElectricalNetwork> network;
  std::unique_ptr<Newton> solver;
};

// The same study on the calling thread alone.
Eigen::VectorXd alone(int feeders, double scale) { return Study(feeders).run(scale); }

bool same(Eigen::VectorXd const& a, Eigen::VectorXd const& b) {
  return a.size() == b.size() && (a - b).cwiseAbs().maxCoeff() <= 1e-9 * std::max(1.0, b.cwiseAbs().maxCoeff());
}

}  // namespace

TEST(SolverThreads, EachThreadBuildsSolvesUpdatesAndDestroysItsOwnNetworks) {
  int const threads = 6;
  std::vector<Eigen::VectorXd> expected;
  for (int t = 0; t < threads; ++t) expected.push_back(alone(2 + t % 3, 1.05 + 0.1 * t));
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        Study study(2 + t % 3, round % 2 == 1);
        if (!same(study.run(1.05 + 0.1 * t), expected[static_cast<std::size_t>(t)])) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SolverThreads, BuiltOnOneThreadSolvedOnAnotherDestroyedOnAThird) {
  int const studies = 8;
  Eigen::VectorXd const expected = alone(3, 1.3);
  std::vector<std::unique_ptr<Study>> built(studies);
  std::vector<Eigen::VectorXd> results(studies);
  // Built by one set of threads, solved by another, destroyed by a third, with
  // the studies passed between them: every solver keeps its number throughout.
  std::vector<std::thread> builders;
  for (int k = 0; k < studies; ++k) builders.emplace_back([&, k] { built[k] = std::make_unique<Study>(3); });
  for (auto& thread : builders) thread.join();
  std::vector<std::thread> solvers;
  for (int k = 0; k < studies; ++k) solvers.emplace_back([&, k] { results[k] = built[k]->run(1.3); });
  for (auto& thread : solvers) thread.join();
  std::vector<std::thread> destroyers;
  for (int k = 0; k < studies; ++k) destroyers.emplace_back([&, k] { built[k].reset(); });
  for (auto& thread : destroyers) thread.join();
  for (auto const& result : results) EXPECT_TRUE(same(result, expected));
}

TEST(SolverThreads, MoreLiveSolversThanThreadNumbers) {
  // Twice as many live solvers as the library has thread numbers: solvers that
  // share a number take turns, and none waits for ever.
  int const studies = 2 * CPPAD_MAX_NUM_THREADS;
  Eigen::VectorXd const expected = alone(1, 0.7);
  std::vector<std::unique_ptr<Study>> live;
  for (int k = 0; k < studies; ++k) live.push_back(std::make_unique<Study>(1, k % 3 == 0));
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int k = next++; k < studies; k = next++) {
        if (!same(live[static_cast<std::size_t>(k)]->run(0.7), expected)) ++wrong;
        if (k % 2 == 0) live[static_cast<std::size_t>(k)].reset();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}
