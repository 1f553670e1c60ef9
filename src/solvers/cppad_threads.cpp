#include "solvers/cppad_threads.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "common/types.hpp"
#include "logging/logging.hpp"

namespace cppad_threads {

namespace {

// Number 0 belongs to every thread outside a solver's call: there the library
// only reads (no recording happens outside a solver), so it may be shared.
constexpr std::size_t shared_number = 0;
constexpr std::size_t numbers = CPPAD_MAX_NUM_THREADS;

std::atomic<bool> parallel{false};
thread_local std::size_t current = shared_number;

bool in_parallel() { return parallel.load(std::memory_order_relaxed); }
std::size_t thread_num() { return current; }

struct Pool {
  std::mutex mutex;
  std::array<int, numbers> holders{};  // solvers holding each number
  std::array<std::recursive_mutex, numbers> turns;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    pool();
    CppAD::thread_alloc::parallel_setup(numbers, in_parallel, thread_num);
    CppAD::parallel_ad<double>();
    // Never destroyed: an error handler cannot be removed in parallel mode.
    static CppAD::ErrorHandler const* const handler = new CppAD::ErrorHandler(custom_handler);
    (void)handler;
    {
      CppAD::cpp_graph const graph;  // its operator tables are set up by the first one
    }
    CppAD::CheckSimpleVector<double, Eigen::VectorXd>();
    CppAD::CheckSimpleVector<ADouble, ADVector>();
    CppAD::CheckSimpleVector<std::size_t, std::vector<std::size_t>>();
    CppAD::CheckSimpleVector<int, std::vector<int>>();
    parallel.store(true);
  });
}

Number::Number() {
  setup();
  Pool& p = pool();
  std::lock_guard<std::mutex> const lock(p.mutex);
  std::size_t best = 1;
  for (std::size_t k = 2; k < numbers; ++k) {
    if (p.holders[k] < p.holders[best]) best = k;
  }
  ++p.holders[best];
  value_ = best;
}

Number::~Number() {
  Pool& p = pool();
  std::lock_guard<std::mutex> const lock(p.mutex);
  --p.holders[value_];
}

Scope::Scope(Number const& number) : number_(number.value()), previous_(current) {
  pool().turns[number_].lock();
  current = number_;
}

Scope::~Scope() {
  current = previous_;
  pool().turns[number_].unlock();
}

}  // namespace cppad_threads
