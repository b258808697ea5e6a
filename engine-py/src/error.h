// The binding's errors: `EngineError` with its fixed messages and Python classes, the borrow error
// of the shared cells, and the internal error for broken invariants and wrong-thread use.
#pragma once

#include <string>
#include <variant>

#include "engine-py/src/py.h"

namespace engine_py {

struct NotCanvas {};
struct CycleRejected {};
struct ForeignTree {};
struct NodeDestroyed {};
struct TerminalSpawn {
  std::string shell;
  std::string error;
};
struct PropertyType {
  std::string name;
  const char* expected;
  std::string got;
};

struct EngineError {
  std::variant<NotCanvas, CycleRejected, ForeignTree, NodeDestroyed, TerminalSpawn, PropertyType>
      kind;

  std::string message() const;
  PyObject* python_type() const;
};

// A shared cell used while already borrowed: a re-entrant use the binding refuses.
struct BorrowError {
  const char* message;
};

// A broken invariant. Raised to Python as an exception outside the `Exception` hierarchy.
struct InternalError {
  std::string message;
};

// The Python type of internal errors: derived from BaseException, not from Exception.
PyObject* internal_error_type();

// `node::extract_f64`: a float from anything the interpreter's float() accepts.
double extract_f64(PyObject* value, const std::string& name);

}  // namespace engine_py
