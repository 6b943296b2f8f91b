/*
 * Builds the Python extension module `quendral` by multi-phase initialisation. `module_init`
 * returns the definition; Python then runs `module_exec`, which calls `quendral` to add every
 * class and function. All names come from one table, `kRegistrations`, walked in order. Each entry
 * either calls its class-registration function or registers a method definition, and is then
 * checked to be present on the module. Anything thrown during this step becomes a Python
 * exception, and the import fails.
 */
#include "module/quendral.hpp"

#include <cstdint>
#include <sstream>

#include "base/core/memory.hpp"
#include "base/search/framework.hpp"
#include "base/search/packed_states.hpp"

#include "module/log_bridge.hpp"
#include "module/py_expressions.hpp"
#include "module/py_expressions_utils.hpp"
#include "module/py_heuristic.hpp"
#include "module/py_records.hpp"
#include "module/py_search.hpp"
#include "module/py_search_space.hpp"
#include "module/py_state.hpp"

namespace quendral {
namespace {

// Every name of the module, in registration order: a class with the function that adds it, or a
// function with its method definition.
struct Registration {
  const char* name;
  void (*add_class)(PyObject* module);
  // Null for class entries; `quendral` uses it to tell the two kinds of entry apart.
  PyMethodDef* function = nullptr;
};

// Classes are registered before functions, in the order listed.
const Registration kRegistrations[] = {
    // classes
    {"ExpressionNode", py::register_expression_node_class},
    {"Effect", py::register_effect_class},
    {"Timing", py::register_timing_class},
    {"Event", py::register_event_class},
    {"Action", py::register_action_class},
    {"SearchSpace", py::register_search_space_class},
    {"State", py::register_state_class},
    {"Heuristic", py::register_heuristic_class},
    // functions
    {"make_operator_node", nullptr, &py::make_operator_node_def},
    {"make_bool_constant_node", nullptr, &py::make_bool_constant_node_def},
    {"make_int_constant_node", nullptr, &py::make_int_constant_node_def},
    {"make_rational_constant_node", nullptr, &py::make_rational_constant_node_def},
    {"make_object_node", nullptr, &py::make_object_node_def},
    {"make_fluent_node", nullptr, &py::make_fluent_node_def},
    {"shift_expression", nullptr, &py::shift_expression_def},
    {"dfs_search", nullptr, &py::dfs_search_def},
    {"bfs_search", nullptr, &py::bfs_search_def},
    {"multiqueue_search", nullptr, &py::multiqueue_search_def},
    {"wastar_search", nullptr, &py::wastar_search_def},
    {"wastar_search_memory_bounded", nullptr, &py::wastar_search_memory_bounded_def},
    {"astar_search", nullptr, &py::astar_search_def},
    {"astar_search_memory_bounded", nullptr, &py::astar_search_memory_bounded_def},
    {"gbfs_search", nullptr, &py::gbfs_search_def},
    {"gbfs_search_memory_bounded", nullptr, &py::gbfs_search_memory_bounded_def},
    {"ehc_search", nullptr, &py::ehc_search_def},
    {"evaluate", nullptr, &py::evaluate_def},
    {"simplify", nullptr, &py::simplify_def},
    {"get_fluents", nullptr, &py::get_fluents_def},
};
// Eight classes and twenty functions; adding or removing an entry requires updating this count.
static_assert(std::size(kRegistrations) == 28);

// Returning -1 with an exception set makes the import fail; 0 lets it finish.
int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "quendral: the execution step was not given a module");
    return -1;
  }
  // `Py_None` is only a non-null marker of success compared below; it never reaches Python, so no
  // reference is taken.
  PyObject* result = py::guarded([&]() -> PyObject* {
    quendral(module);
    return Py_None;
  });
  return result ? 0 : -1;
}

// The exec slot runs `module_exec`; `Py_mod_gil` declares that the module does not need the GIL on
// free-threaded builds.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Size 0 means no per-module state. The method table is null because `quendral` adds the functions
// during the exec step.
PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT,
    "quendral",
    "A search engine for automated planning over exact numeric and temporal tasks; its user's guide is "
    "docs/guide.md in the source tree.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void quendral(PyObject* module) {
  // Installed before anything is registered.
  py::install_log_bridge();
  // The formatting of the searches' records: the first text written through a stream
  // sets up its locale, and the first number its conversion tables, some 0.1 ms in all.
  {
    std::ostringstream text;
    text << format_f64(0.5) << format_timeout(0.5f) << format_fixed4(0.5) << std::uint64_t{1};
  }
  for (const Registration& registration : kRegistrations) {
    if (registration.function) {
      // A definition filed under another name would silently break the registration order.
      QUENDRAL_CHECK(std::string_view(registration.function->ml_name) == registration.name,
                     std::string("the table entry ") + registration.name + " holds the function " +
                         registration.function->ml_name);
      py::register_function(module, registration.function);
    } else {
      registration.add_class(module);
    }
    // A wrongly wired entry would silently break the registration order.
    QUENDRAL_CHECK(PyObject_HasAttrString(module, registration.name) == 1,
                   std::string("registration did not add ") + registration.name);
  }
}

// Returns the definition, not a module; Python creates the module from it and then runs `kSlots`.
PyObject* module_init() { return PyModuleDef_Init(&kDefinition); }

}  // namespace quendral
