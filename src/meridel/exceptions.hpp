#pragma once
// Translation of an engine exception into a Python exception, called by the
// module inside the catch block of every engine call. Engine messages may
// carry bytes that a caller passed in (names, paths), which need not be
// UTF-8: they are decoded with escapes rather than failing with a decoding
// error that would hide the engine's exception.

#include <Python.h>

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace meridel_binding {

// Raised from C++ before or outside the module's own code, so kept here
// rather than with the module's other texts.
inline constexpr char const* unknown_exception = "Unknown exception";

inline void set_engine_error(PyObject* type, char const* what) {
  PyObject* message = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (message == nullptr) return;  // the decoding failure (memory) is raised instead
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

}  // namespace meridel_binding

// Must be called while a C++ exception is being handled. A Python exception
// already set stands, and the engine's exception is dropped.
inline void translate_engine_exception() {
  using meridel_binding::set_engine_error;
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (std::bad_alloc const& e) {
    set_engine_error(PyExc_MemoryError, e.what());
  } catch (std::bad_cast const& e) {
    set_engine_error(PyExc_TypeError, e.what());
  } catch (std::bad_typeid const& e) {
    set_engine_error(PyExc_TypeError, e.what());
  } catch (std::domain_error const& e) {
    set_engine_error(PyExc_ValueError, e.what());
  } catch (std::invalid_argument const& e) {
    set_engine_error(PyExc_ValueError, e.what());
  } catch (std::ios_base::failure const& e) {
    set_engine_error(PyExc_OSError, e.what());
  } catch (std::out_of_range const& e) {
    set_engine_error(PyExc_IndexError, e.what());
  } catch (std::overflow_error const& e) {
    set_engine_error(PyExc_OverflowError, e.what());
  } catch (std::range_error const& e) {
    set_engine_error(PyExc_ArithmeticError, e.what());
  } catch (std::underflow_error const& e) {
    set_engine_error(PyExc_ArithmeticError, e.what());
  } catch (std::exception const& e) {
    set_engine_error(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, meridel_binding::unknown_exception);
  }
}
