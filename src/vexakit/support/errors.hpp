// Error kinds of the kit. Each carries the system's own message and reaches Python as
// the built-in exception of the same kind (see src/bindings/module.cpp).
#pragma once

#include <stdexcept>
#include <string>

namespace vexakit {

// Base of every error the kit raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#define VEXAKIT_ERROR_KIND(Name, Base)      \
  class Name : public Base {                \
   public:                                  \
    using Base::Base;                       \
  };

VEXAKIT_ERROR_KIND(ValueError, Error)
VEXAKIT_ERROR_KIND(TypeError, Error)
VEXAKIT_ERROR_KIND(KeyError, Error)
VEXAKIT_ERROR_KIND(IndexError, Error)
VEXAKIT_ERROR_KIND(RuntimeError, Error)
VEXAKIT_ERROR_KIND(NotImplementedError, RuntimeError)
VEXAKIT_ERROR_KIND(OverflowError, Error)
VEXAKIT_ERROR_KIND(AttributeError, Error)
VEXAKIT_ERROR_KIND(ZeroDivisionError, Error)
VEXAKIT_ERROR_KIND(FileNotFoundError, Error)
VEXAKIT_ERROR_KIND(OSError, Error)

#undef VEXAKIT_ERROR_KIND

}  // namespace vexakit
