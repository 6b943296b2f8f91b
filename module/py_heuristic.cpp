/*
 * Exposes the engine's heuristics to Python as the frozen class `Heuristic`. Static factories each
 * build a `Heuristic` record with one of three members set: a delete relaxation (`hdr`), an
 * explicit-value h-max, or a custom callable. The record is wrapped in a shared, immutable box.
 * Every factory parses its arguments against a `Signature`, converts them in parameter order and
 * runs inside `py::guarded`, so a C++ failure reaches Python as an exception and a null return.
 * The method `eval` goes through `Heuristic::eval`, which may use a per-state cache keyed by the
 * heuristic's slot, and `reachable_actions` works only for delete relaxations.
 */
#include "module/py_heuristic.hpp"

#include <string>
#include <utility>
#include <vector>

#include "module/py_expressions.hpp"
#include "module/py_records.hpp"
#include "module/py_search_space.hpp"
#include "module/py_state.hpp"

namespace quendral {

// ---------------------------------------------------------------- the engine record

namespace {
// The slot of the heuristic in a state's cache, whose name (`HeuristicCache::kNames`) is the
// heuristic's name.
HeuristicCache::Slot cache_slot(const Heuristic& heuristic) {
  // The members are tested in the same order as in `compute`, so the slot and name always belong
  // to the member that is evaluated.
  if (heuristic.hdr) {
    // Only the three modes the factories below pass (Hff, Hadd, Hmax) are accepted; any other
    // value fails the check instead of selecting an unrelated slot.
    const auto mode = static_cast<std::size_t>(heuristic.hdr->mode);
    QUENDRAL_CHECK(mode < 3, "unknown relaxation mode " + std::to_string(mode));
    // The slot depends on both the mode and `disable_numeric_reasoning`, so, for example, h-add
    // with and without numeric reasoning cache their values apart in one state.
    return HeuristicCache::relaxation_slot(mode, heuristic.hdr->disable_numeric_reasoning);
  }
  if (heuristic.hmax_explicit) return HeuristicCache::kHmaxExplicit;
  if (heuristic.hcustom) return HeuristicCache::kCustom;
  // Reached only by a record that none of the factories below build, since each of them sets one
  // member.
  internal_failure("internal error: entered unreachable code: One of hdr, hmax_explicit, or hcustom must be set");
}
}  // namespace

// The name comes from the same table that names cache slots, so a heuristic's name and the slot
// its cached value sits in always agree.
std::string_view Heuristic::name() const { return HeuristicCache::kNames[cache_slot(*this)]; }

HeuristicValue Heuristic::compute(const State& state) const {
  if (hdr) return hdr->eval(state);
  if (hmax_explicit) return hmax_explicit->eval(state);
  if (hcustom) return hcustom->eval(state);
  internal_failure("internal error: entered unreachable code: One of hdr, hmax_explicit, or hcustom must be set");
}

// With caching off, every call recomputes. With it on, the first evaluation stores the value in
// the state, and later calls from any caching heuristic of the same slot return it without
// computing.
HeuristicValue Heuristic::eval(const State& state) const {
  if (!cache_value_in_state) return compute(state);
  const HeuristicCache::Slot slot = cache_slot(*this);
  // The outer optional tells an empty slot from a stored dead end, so a dead end found once is not
  // recomputed either.
  if (std::optional<HeuristicValue> stored = state.heuristic_cache.lookup(slot)) return *stored;
  // Not locked while computing: the value may come from a callable that evaluates this very
  // state with other heuristics. A failed computation throws past the store.
  const HeuristicValue value = compute(state);
  state.cache_value(slot, value);
  return value;
}

namespace {

using py::Ref;
using py::Signature;

// ---------------------------------------------------------------- callables

// A Python callable as the engine's custom heuristic. It is called with a fresh full copy of the
// state, wrapped in a new Python `State`; `None` means a dead end, anything else is converted as
// a float argument is. Whatever Python raises travels through the engine unchanged.
class PythonCallable final : public CustomHeuristicCallable {
 public:
  // The reference lives as long as this object, which the heuristic record shares through a
  // `shared_ptr`.
  explicit PythonCallable(Ref callable) : callable_(std::move(callable)) {}

  HeuristicValue call(const State& state) const override {
    // Searches call with the interpreter attached already; anything else attaches it here.
    const PyGILState_STATE gil = PyGILState_Ensure();
    // The guard gives the interpreter back on every exit from `call`: both returns and the rethrow
    // in the catch.
    struct Release {
      PyGILState_STATE gil;
      // Not on a thread that the interpreter's exit is ending (py::interpreter_attached).
      ~Release() {
        if (py::interpreter_attached()) PyGILState_Release(gil);
      }
    } release{gil};
    try {
      // The callable receives a full clone wrapped as a new Python `State`, not the engine's
      // `state` itself.
      Ref copy = py::wrap_state(state.full_clone());
      // A callable that raises returns null; `Ref::check` turns that into the `py::PyErrorSet`
      // caught below.
      Ref result = Ref::check(PyObject_CallOneArg(callable_.get(), copy.get()));
      if (result.get() == Py_None) return std::nullopt;
      // Ints, floats and objects with `__float__` or `__index__` are accepted, as the binding
      // tests show; a string raises TypeError, which leaves through the catch like any other
      // error.
      return py::to_double(result.get());
    } catch (const py::PyErrorSet&) {
      // The pending Python exception is captured inside an engine `Error`, so it can cross engine
      // code and reach Python again as the same exception.
      throw Error(std::make_shared<py::CapturedPythonError>());
    }
  }

 private:
  Ref callable_;
};

// ---------------------------------------------------------------- factories

// The factories' parameters: the task description, the three flags and, for the delete
// relaxation, `disable_numeric_reasoning`.
std::vector<py::Param> factory_params(bool numeric_switch) {
  // Order matters: `convert_task` reads indices 0 to 7 by position and `make_relaxation` reads
  // index 8, so reordering entries requires changing those indices.
  std::vector<py::Param> params{{"actions"},
                                {"fluent_types"},
                                {"objects"},
                                {"events"},
                                {"goals"},
                                {"internal_caching"},
                                {"cache_value_in_state"},
                                {"inadmissible_numeric_heuristic_variant"}};
  // The last parameter and the only one with a default, so callers may omit it; the
  // `hmax_explicit` signature lacks it entirely.
  if (numeric_switch) params.push_back({"disable_numeric_reasoning", "False"});
  return params;
}

// Built once at load time; each signature serves both for parsing arguments and as the docstring
// in `kHeuristicMethods`.
const Signature k_hff_sig("hff", factory_params(true));
const Signature k_hadd_sig("hadd", factory_params(true));
const Signature k_hmax_sig("hmax", factory_params(true));
const Signature k_hmax_explicit_sig("hmax_explicit", factory_params(false));
const Signature k_custom_sig("custom", {{"callable"}, {"cache_value_in_state"}});
// The trailing `true` marks an instance method, whose text signature starts with `$self`.
const Signature k_eval_sig("eval", {{"state"}, {"ss"}}, true);
const Signature k_reachable_actions_sig("reachable_actions", {{"state"}}, true);

// The task description every engine factory takes, converted in parameter order.
struct TaskDescription {
  std::vector<Action> actions;
  FluentTypes fluent_types;
  ObjectsTable objects;
  EventsTable events;
  NodeList goals;
  // These defaults hold only until `convert_task` overwrites all three flags.
  bool internal_caching = false;
  bool cache_value_in_state = false;
  bool inadmissible_numeric_heuristic_variant = false;
};

// Usable with any signature whose first eight parameters are those of `factory_params`; a failed
// conversion carries the parameter's name as a note.
TaskDescription convert_task(const Signature& sig, const py::Args& args) {
  TaskDescription task;
  task.actions = py::convert_arg(sig, args, 0, [](PyObject* o) { return py::to_list(o, py::action_from_py); });
  task.fluent_types = py::convert_arg(sig, args, 1, [](PyObject* o) { return py::to_list(o, py::to_text); });
  task.objects = py::convert_arg(sig, args, 2, [](PyObject* o) {
    ObjectsTable objects;
    // Keys that are equal text are one key: the later entry in the dict's order wins.
    for (auto& [type, names] :
         py::to_map(o, py::to_text, [](PyObject* list) { return py::to_list(list, py::to_text); })) {
      objects.insert_or_assign(std::move(type), std::move(names));
    }
    return objects;
  });
  task.events = py::convert_arg(sig, args, 3, py::events_table_from_py);
  task.goals = py::convert_arg(sig, args, 4, expressions::py_nodes_to_expression);
  task.internal_caching = py::convert_arg(sig, args, 5, py::to_flag);
  task.cache_value_in_state = py::convert_arg(sig, args, 6, py::to_flag);
  task.inadmissible_numeric_heuristic_variant = py::convert_arg(sig, args, 7, py::to_flag);
  return task;
}

// Once wrapped, the record is immutable and shared: every Python handle and `heuristic_of` see the
// one `const Heuristic`.
Ref wrap_heuristic(Heuristic heuristic) {
  return py::wrap(PyHeuristic{std::make_shared<const Heuristic>(std::move(heuristic))});
}

// Shared by the three delete-relaxation factories, which differ only in signature and `mode`.
PyObject* make_relaxation(const Signature& sig, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames,
                          RelaxationMode mode) {
  return py::guarded([&] {
    py::Args args;
    py::parse_args(sig, argv, nargs, kwnames, args);
    TaskDescription task = convert_task(sig, args);
    // Index 8 exists only in the relaxation signatures; when the caller omits it, it takes the
    // default `False`.
    const bool disable_numeric_reasoning = py::convert_arg(sig, args, 8, py::to_flag);
    const DeleteRelaxationSettings settings{task.internal_caching, task.inadmissible_numeric_heuristic_variant,
                                            disable_numeric_reasoning, mode};
    Heuristic heuristic;
    // The task data is moved into the relaxation, so only the plain flags (already copied into
    // `settings`, plus `cache_value_in_state`) may be read from `task` afterwards.
    heuristic.hdr.emplace(std::move(task.actions), std::move(task.fluent_types), std::move(task.objects),
                          std::move(task.events), std::move(task.goals), settings);
    heuristic.cache_value_in_state = task.cache_value_in_state;
    // `release` hands the new reference to Python; if anything throws before this point, the `Ref`
    // drops it instead.
    return wrap_heuristic(std::move(heuristic)).release();
  });
}

PyObject* h_hff(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return make_relaxation(k_hff_sig, argv, nargs, kwnames, RelaxationMode::Hff);
}
PyObject* h_hadd(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return make_relaxation(k_hadd_sig, argv, nargs, kwnames, RelaxationMode::Hadd);
}
PyObject* h_hmax(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return make_relaxation(k_hmax_sig, argv, nargs, kwnames, RelaxationMode::Hmax);
}

PyObject* h_hmax_explicit(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    const Signature& sig = k_hmax_explicit_sig;
    py::Args args;
    py::parse_args(sig, argv, nargs, kwnames, args);
    // `objects` and the numeric variant are converted (so they must have their types) and then
    // play no part: the explicit-value h-max evaluates the task's own expressions.
    TaskDescription task = convert_task(sig, args);
    Heuristic heuristic;
    heuristic.hmax_explicit.emplace(std::move(task.actions), task.fluent_types, std::move(task.events),
                                    std::move(task.goals), task.internal_caching);
    heuristic.cache_value_in_state = task.cache_value_in_state;
    return wrap_heuristic(std::move(heuristic)).release();
  });
}

PyObject* h_custom(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    const Signature& sig = k_custom_sig;
    py::Args args;
    py::parse_args(sig, argv, nargs, kwnames, args);
    // The callable is stored as it is: an object that cannot be called fails when first used.
    Ref callable = Ref::borrow(args[0]);
    const bool cache_value_in_state = py::convert_arg(sig, args, 1, py::to_flag);
    Heuristic heuristic;
    heuristic.hcustom.emplace(std::make_shared<const PythonCallable>(std::move(callable)));
    heuristic.cache_value_in_state = cache_value_in_state;
    return wrap_heuristic(std::move(heuristic)).release();
  });
}

// ---------------------------------------------------------------- methods and attributes

const Heuristic& heuristic_of(PyObject* self) { return *reinterpret_cast<py::Box<PyHeuristic>*>(self)->value.heuristic; }

// Read-only property: the name of the heuristic's cache slot.
PyObject* h_name(PyObject* self, void*) {
  return py::guarded([&] { return py::py_str(heuristic_of(self).name()).release(); });
}

PyObject* h_eval(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    const Signature& sig = k_eval_sig;
    py::Args args;
    py::parse_args(sig, argv, nargs, kwnames, args);
    // The shared pointer keeps the state alive during evaluation, even if the Python object
    // holding it goes away meanwhile.
    const std::shared_ptr<const State> state = py::convert_arg(sig, args, 0, py::shared_state_from_py);
    std::optional<py::SharedBorrow> borrow;
    // The guard stays in `borrow` until the lambda returns, so the search space passed as `ss`
    // stays borrowed for the whole evaluation.
    py::borrow_search_space(sig, args, 1, borrow);
    const HeuristicValue value = heuristic_of(self).eval(*state);
    // A dead end comes back as None, the same value a custom callable returns to signal one.
    return (value ? py::py_float(*value) : py::py_none()).release();
  });
}

PyObject* h_reachable_actions(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&] {
    const Signature& sig = k_reachable_actions_sig;
    py::Args args;
    py::parse_args(sig, argv, nargs, kwnames, args);
    const std::shared_ptr<const State> state = py::convert_arg(sig, args, 0, py::shared_state_from_py);
    const Heuristic& heuristic = heuristic_of(self);
    // Only the delete relaxation can list reachable actions; the other two kinds raise here.
    if (!heuristic.hdr) py::raise(PyExc_NotImplementedError, "reachable_actions is not available: hdr is None");
    const std::vector<Action> actions = heuristic.hdr->reachable_actions(*state);
    // A Python set, so an action reported more than once appears once, and the engine's order is
    // not kept.
    Ref set = Ref::check(PySet_New(nullptr));
    for (const Action action : actions) {
      Ref wrapped = py::wrap_action(action);
      if (PySet_Add(set.get(), wrapped.get()) < 0) py::throw_py();
    }
    return set.release();
  });
}

// Casting through `void (*)()` passes a fast-call function as a `PyCFunction`; the flags tell
// Python the function's real calling convention. The signature's docstring begins with the text
// signature.
#define QUENDRAL_METHOD(NAME, FN, SIG, FLAGS)                                                             \
  {NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FN)), METH_FASTCALL | METH_KEYWORDS | FLAGS, \
   SIG.doc()}

// The first five are static factories; `eval` and `reachable_actions` are instance methods. The
// null entry ends the table.
PyMethodDef kHeuristicMethods[] = {
    QUENDRAL_METHOD("hff", h_hff, k_hff_sig, METH_STATIC),
    QUENDRAL_METHOD("hadd", h_hadd, k_hadd_sig, METH_STATIC),
    QUENDRAL_METHOD("hmax", h_hmax, k_hmax_sig, METH_STATIC),
    QUENDRAL_METHOD("hmax_explicit", h_hmax_explicit, k_hmax_explicit_sig, METH_STATIC),
    QUENDRAL_METHOD("custom", h_custom, k_custom_sig, METH_STATIC),
    QUENDRAL_METHOD("eval", h_eval, k_eval_sig, 0),
    QUENDRAL_METHOD("reachable_actions", h_reachable_actions, k_reachable_actions_sig, 0),
    {nullptr, nullptr, 0, nullptr},
};

#undef QUENDRAL_METHOD

// Only a getter is given, so assigning `name` raises.
PyGetSetDef kHeuristicGetSet[] = {
    {"name", h_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Built on first use and then returned by reference for the life of the process.
const py::ClassSpec& PyHeuristic::spec() {
  static const py::ClassSpec spec{"Heuristic",      nullptr, py::ClassState::Frozen, nullptr, kHeuristicGetSet,
                                  kHeuristicMethods, nullptr};
  return spec;
}

namespace py {

// Reads the record behind a Python `Heuristic`, through the same `unwrap` check the other classes
// use for foreign objects.
const Heuristic& heuristic_from_py(PyObject* object) { return *unwrap<PyHeuristic>(object).heuristic; }

void register_heuristic_class(PyObject* module) { register_class<PyHeuristic>(module); }

}  // namespace py
}  // namespace quendral
