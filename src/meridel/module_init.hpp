#pragma once
// The module's entry point, around the one that Cython generates.
//
// The module keeps process-wide state, so it may live in one interpreter
// only. Cython's own creation step records the first interpreter that merely
// tries to import the module, even when that import then fails (a
// sub-interpreter without NumPy, say), and refuses every other interpreter
// from then on, the main one included. Here the interpreter is recorded only
// once an initialisation has succeeded; until then any interpreter may try.
//
// Included by the module's source before Cython's entry point, which the
// macro at the end renames so that the function below is the one exported.

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace meridel_binding {

inline constexpr char const* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

struct ModuleRecord {
  std::int64_t interpreter = -1;  // of the one successful initialisation
  PyObject* module = nullptr;     // that module, kept for the life of the process
  int (*cython_exec)(PyObject*) = nullptr;
  PyModuleDef definition = {PyModuleDef_HEAD_INIT};
  PyModuleDef_Slot slots[8] = {};
};

inline ModuleRecord& module_record() {
  static ModuleRecord record;
  return record;
}

inline std::int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// Copies one attribute of the import system's ModuleSpec into the module's
// dictionary; an attribute the ModuleSpec lacks is skipped.
inline int copy_spec_attribute(PyObject* spec, PyObject* dict, char const* from, char const* to, bool allow_none) {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return -1;
  int result = 0;
  if (value != nullptr && (allow_none || value != Py_None)) result = PyDict_SetItemString(dict, to, value);
  Py_XDECREF(value);
  return result;
}

inline PyObject* create_module(PyObject* spec, PyModuleDef*) {
  ModuleRecord& record = module_record();
  std::int64_t const interpreter = current_interpreter();
  if (interpreter == -1) return nullptr;
  if (record.interpreter != -1 && record.interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError, interpreter_change);
    return nullptr;
  }
  if (record.module != nullptr) return Py_NewRef(record.module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

inline int exec_module(PyObject* module) {
  ModuleRecord& record = module_record();
  if (record.cython_exec(module) < 0) return -1;
  if (record.module == nullptr) {
    record.interpreter = current_interpreter();
    record.module = Py_NewRef(module);
  }
  return 0;
}

}  // namespace meridel_binding

PyMODINIT_FUNC meridel_vantric_cython_init(void);

PyMODINIT_FUNC PyInit_vantric(void) {
  using namespace meridel_binding;
  ModuleRecord& record = module_record();
  if (record.cython_exec == nullptr) {
    // Cython's definition gives the module's methods, flags and execution
    // step; its creation step is replaced by the one above.
    auto const* cython = reinterpret_cast<PyModuleDef const*>(meridel_vantric_cython_init());
    record.definition.m_name = cython->m_name;
    record.definition.m_doc = cython->m_doc;
    record.definition.m_size = cython->m_size;
    record.definition.m_methods = cython->m_methods;
    record.definition.m_traverse = cython->m_traverse;
    record.definition.m_clear = cython->m_clear;
    record.definition.m_free = cython->m_free;
    std::size_t count = 0;
    for (PyModuleDef_Slot const* slot = cython->m_slots; slot != nullptr && slot->slot != 0; ++slot) {
      if (slot->slot == Py_mod_exec) {
        record.cython_exec = reinterpret_cast<int (*)(PyObject*)>(slot->value);
      } else if (slot->slot != Py_mod_create && count + 3 < sizeof(record.slots) / sizeof(record.slots[0])) {
        record.slots[count++] = *slot;
      }
    }
    record.slots[count++] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    record.slots[count++] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
    record.slots[count] = {0, nullptr};
    record.definition.m_slots = record.slots;
  }
  return PyModuleDef_Init(&record.definition);
}

#define PyInit_vantric meridel_vantric_cython_init
