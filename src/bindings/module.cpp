// The extension vexakit._core: error translation, the logging and output bridges, and
// every binding area in registration order.
#include <algorithm>
#include <cstring>
#include <map>

#include "bindings/common.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/logging.hpp"

namespace vexakit::bindings {

std::vector<Registration>& registry() {
  static std::vector<Registration> r;
  return r;
}

namespace {

// Sets the Python error of `kind` with the core's message (a path in it that is no UTF-8
// kept as os.fsdecode keeps it, where PyErr_SetString would fail on it).
void set_error(PyObject* kind, const char* what) {
  PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)),
                                        "surrogateescape");
  if (!text) return;  // the decoding error is set instead
  PyErr_SetObject(kind, text);
  Py_DECREF(text);
}

void translate_errors() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const NotImplementedError& e) {
      set_error(PyExc_NotImplementedError, e.what());
    } catch (const ValueError& e) {
      set_error(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      set_error(PyExc_TypeError, e.what());
    } catch (const KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, message_text(e.what()).ptr());
    } catch (const IndexError& e) {
      set_error(PyExc_IndexError, e.what());
    } catch (const RuntimeError& e) {
      set_error(PyExc_RuntimeError, e.what());
    } catch (const OverflowError& e) {
      set_error(PyExc_OverflowError, e.what());
    } catch (const AttributeError& e) {
      set_error(PyExc_AttributeError, e.what());
    } catch (const ZeroDivisionError& e) {
      set_error(PyExc_ZeroDivisionError, e.what());
    } catch (const FileNotFoundError& e) {
      set_error(PyExc_FileNotFoundError, e.what());
    } catch (const OSError& e) {
      set_error(PyExc_OSError, e.what());
    } catch (const Error& e) {
      set_error(PyExc_RuntimeError, e.what());
    } catch (const nb::cast_error&) {
      // A value of a kind the binding cannot take, met past the checks of the entry point.
      PyErr_SetString(PyExc_TypeError, "an argument has a type this function cannot take: it could not be converted");
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_OverflowError, "the length asked for is too large");
    }
  });
}

// Records go to the kit's rule for records and warnings (vexakit.kit_warnings: the
// logger "vexakit", and a warning also a Python warning), user text to sys.stdout, so
// that pytest and notebooks capture both. Called with the GIL held, as every binding is.
void bridge_output() {
  log::set_sink([](log::Level level, std::string_view message) {
    nb::gil_scoped_acquire gil;
    nb::module_::import_("vexakit.kit_warnings")
        .attr("native_record")(static_cast<int>(level), message_text(message));
  });
  out::set_sink([](std::string_view text) {
    nb::gil_scoped_acquire gil;
    // Tool output may hold bytes that are no UTF-8: they show as U+FFFD instead of
    // failing the echo.
    nb::object str = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                    "replace"));
    if (!str.is_valid()) throw nb::python_error();
    // As print(): no sys.stdout (a redirect to None, pythonw) takes the text and drops it.
    nb::object stdout_ = nb::module_::import_("sys").attr("stdout");
    if (!stdout_.is_none()) stdout_.attr("write")(str);
  });
}

}  // namespace
}  // namespace vexakit::bindings

NB_MODULE(_core, m) {
  using namespace vexakit::bindings;
  translate_errors();
  bridge_output();
  auto regs = registry();
  std::stable_sort(regs.begin(), regs.end(),
                   [](const Registration& a, const Registration& b) { return a.order < b.order; });
  std::map<std::string, nb::module_> subs;
  for (const auto& r : regs) {
    auto it = subs.find(r.name);
    if (it == subs.end()) it = subs.emplace(r.name, m.def_submodule(r.name)).first;
    r.fn(it->second);
  }
}
