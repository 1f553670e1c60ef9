#pragma once
// Concurrent use of the differentiation library by solvers of separate
// networks.
//
// CppAD keeps its recording tape and its memory pools per thread number, and
// memory taken under one number must be returned under the same number. A
// Newton solver therefore holds one number for its whole life, whichever
// threads build, use and destroy it, and every library call it makes runs
// under that number. Numbers are shared only when more solvers are alive than
// the library has numbers; the solvers sharing one take turns.

#include <cstddef>

namespace cppad_threads {

// Puts the library in parallel mode: thread numbers from the solvers, the
// library's own statics initialised, and the engine's error handler installed
// for good (installing a handler per call would race between threads). Runs
// once; every later call returns at once.
void setup();

// A thread number held by a solver for its life.
class Number {
 public:
  Number();
  Number(Number const&) = delete;
  Number& operator=(Number const&) = delete;
  ~Number();

  std::size_t value() const { return value_; }

 private:
  std::size_t value_;
};

// Runs the calling thread's library calls under a solver's number until it
// ends; a solver sharing its number with another waits for the other's call
// to end. Scopes of one number may nest.
class Scope {
 public:
  explicit Scope(Number const& number);
  Scope(Scope const&) = delete;
  Scope& operator=(Scope const&) = delete;
  ~Scope();

 private:
  std::size_t number_;
  std::size_t previous_;
};

}  // namespace cppad_threads
