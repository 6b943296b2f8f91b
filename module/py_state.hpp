// The Python face of the search state: the class `State`, frozen and read-only, without a
// constructor. Python receives states from the search space; the searches and heuristics use
// the engine state it holds in place.
#pragma once

#include <memory>

#include "base/space/kept_states.hpp"
#include "base/space/search_state.hpp"
#include "module/binding.hpp"

namespace quendral {

// The state is kept as the search runs hand it out, sharing their cells until a run ends
// (kept_states.hpp): the object is listed with the run once it sits in its box.
struct PyState {
  KeptState state;
  static const py::ClassSpec& spec();
};

namespace py {

// A new Python `State` owning `state`, or sharing it. Made inside a search run, it shares the
// run's cells until the run ends.
Ref wrap_state(State state);
Ref wrap_state(std::shared_ptr<const State> state);

// The engine state a Python `State` holds (shared, so that it stays while the caller reads it);
// any other object is a TypeError naming the class.
std::shared_ptr<const State> shared_state_from_py(PyObject* object);

void register_state_class(PyObject* module);

}  // namespace py
}  // namespace quendral
