// The Python face of a neuron-equation compiler (the record and the compiler of one chip
// target), shared by the zk2 and zk1 bindings.
//
// The C++ compiler works on StableHLO texts. Its Python face takes the update functions
// as the caller gives them (functions, BrainPy JointEq groups or LoweredFunc texts) and
// keeps them, with `update_method` and `constants`, as plain attributes of the object;
// they are lowered when the program is first needed, and `constants` is handed to the
// C++ side when the object compiles. Tables the compiler keeps (statement results,
// returned names, argument registers, the statement table) read as new dictionaries
// holding the very registers and statements the compiler works on.
//
// A target gives a traits struct T:
//   using Base, Compiler, Register, RegPtr, Collection, CollectionPtr, Statement,
//         StatementPtr;
//   static constexpr const char* kRegisterKind, kStatementKind, kResultsName,
//         kResultsCache;
//   static std::vector<StatementPtr>& results(Compiler&);
#pragma once

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "bindings/func_entries.hpp"
#include "bindings/views.hpp"
#include "vexakit/SNNCompiler/common/neuron_compiler.hpp"

namespace vexakit::bindings::compiler_bind {

inline std::string kind_name(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// Tests against the abstract Mapping class, so other mappings than dict pass too. The class is
// imported on the first call and kept for the later ones.
inline bool is_mapping(nb::handle h) {
  static nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
  return PyObject_IsInstance(h.ptr(), mapping.ptr()) == 1;
}

inline void need_mapping_or_none(nb::handle h, const char* name) {
  if (!h.is_none() && !is_mapping(h))
    refuse_kind(h, name, "a dict or None");
}

// The text in what becomes the subject of the TypeError, so callers pass a phrase such as "a key
// of update_method" and not a bare name where an entry is meant.
inline std::string need_text(nb::handle h, const std::string& what) {
  if (!nb::isinstance<nb::str>(h)) refuse_kind(h, what, "a str");
  return nb::cast<std::string>(h);
}

// Turns one Python value into the variant the core takes, trying the kinds from narrow to wide.
// The order of the tests matters, and what fits no kind ends as its str text.
inline CompileConstant constant_from(nb::handle v) {
  // A Python bool is also an int, so it has to be caught before the int test: True becomes the
  // text "True", not the number 1.
  if (PyBool_Check(v.ptr())) return nb::cast<std::string>(nb::str(v));
  if (PyLong_Check(v.ptr())) return int_arg(v, "a value of constants");
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  // A list of names (the model's remaining state variables) stays a list.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    NameList names;
    // Stays true for an empty list, which therefore becomes an empty NameList. One entry that is
    // no str makes the whole list fall through to its text form: ["V", 1] ends as "['V', 1]".
    bool all_text = true;
    for (nb::handle item : v) {
      if (!nb::isinstance<nb::str>(item)) {
        all_text = false;
        break;
      }
      names.push_back(nb::cast<std::string>(item));
    }
    if (all_text) return names;
  }
  // NumPy scalars read as the Python numbers they stand for.
  static nb::object numbers = nb::module_::import_("numbers");
  // An empty shape admits scalars and zero-dimensional arrays and keeps out arrays with axes,
  // whose item() would fail unless they hold one element.
  if (nb::hasattr(v, "dtype") && nb::hasattr(v, "item") && nb::len(nb::getattr(v, "shape", nb::tuple())) == 0) {
    nb::object item = v.attr("item")();
    // The recursion ends after one step because item is now a Python number. A NumPy bool gives a
    // Python bool, which passes the int test here and comes out as text above.
    if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) return constant_from(item);
  }
  return nb::cast<std::string>(nb::str(v));
}

// None gives nullopt and an empty dict gives an empty table, so a caller can tell "not given" from
// "given without entries".
inline std::optional<CompileConstants> constants_from(nb::handle h) {
  need_mapping_or_none(h, "constants");
  if (h.is_none()) return std::nullopt;
  CompileConstants out;
  // Keys go through str, so 1 and "1" both arrive as "1". The entries keep the iteration order of
  // the mapping.
  for (nb::handle key : h) out.emplace_back(nb::cast<std::string>(nb::str(key)), constant_from(h[key]));
  return out;
}

// Stricter than constants_from: a key or a value that is no str is a TypeError and is not turned
// into text. None and an empty mapping give the same empty result.
inline TextMap text_map_from(nb::handle h, const char* name) {
  need_mapping_or_none(h, name);
  TextMap out;
  if (h.is_none()) return out;
  for (nb::handle key : h)
    out.emplace_back(need_text(key, std::string("a key of ") + name), need_text(h[key], std::string("a value of ") + name));
  return out;
}

// The Python-side fields every compiler object carries.
inline void set_python_fields(nb::handle self, nb::handle funcs, nb::handle update_method, nb::handle constants) {
  // These attributes hold the caller's own objects, not copies, so a dict changed after
  // construction is seen when constants are read at compile time. None becomes a new dict for the
  // last two, while funcs keeps it.
  nb::setattr(self, "funcs", funcs);
  nb::setattr(self, "update_method", update_method.is_none() ? nb::object(nb::dict()) : nb::borrow(update_method));
  nb::setattr(self, "constants", constants.is_none() ? nb::object(nb::dict()) : nb::borrow(constants));
}

// Sorts each operand into register, real, integer or text, in that order. A bool is no strict int
// and therefore becomes text, as does any object of another kind.
inline std::vector<StatementOperand> operands_from(nb::handle list) {
  std::vector<StatementOperand> out;
  for (nb::handle h : list) {
    if (nb::isinstance<RegisterBase>(h)) out.emplace_back(nb::cast<std::shared_ptr<RegisterBase>>(h));
    else if (PyFloat_Check(h.ptr())) out.emplace_back(PyFloat_AsDouble(h.ptr()));
    else if (is_strict_int(h)) out.emplace_back(int_arg_as<int64_t>(h, "operand"));
    else out.emplace_back(nb::cast<std::string>(nb::str(h)));
  }
  return out;
}

// Raises KeyError with the key object itself as its argument, as a dict does, where the KeyError
// class of the core would carry a text.
[[noreturn]] inline void missing_key(nb::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

// The int a key names, or nullopt for a key no table holds.
inline std::optional<int64_t> int_key(nb::handle key) {
  // A bool passes here, so True looks up key 1 as it would in a dict.
  if (!PyLong_Check(key.ptr())) return std::nullopt;
  auto k = int_value(key);
  // An int beyond 64 bits cannot be a key, so 2**63 reads as absent and is no overflow error; for
  // a lookup that means KeyError, for a containment test False.
  if (!k || *k < INT64_MIN || *k > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*k);
}

// A view of an id -> value table the compiler keeps (statement results, returned names).
template <class V, class Table, class ToPython, class FromPython>
inline nb::object insertion_map_view(nb::handle self, Table table, ToPython to_python, FromPython from_python,
                              const char* what) {
  // The closures hold table, a callable returning a reference, and call it on every access. A
  // table replaced as a whole in the compiler therefore shows through a view handed out earlier.
  MapView v{OwnerRef(self), nullptr, nullptr, nullptr, nullptr};
  v.keys = [table] {
    nb::list out;
    for (const auto& item : table().items()) out.append(nb::int_(item.first));
    return out;
  };
  v.contains = [table](nb::handle key) {
    auto k = int_key(key);
    return k && table().contains(*k);
  };
  v.get = [table, to_python](nb::handle key) -> nb::object {
    auto k = int_key(key);
    // An unusable key and an absent one both leave found null and share the KeyError below.
    const V* found = k ? table().find(*k) : nullptr;
    if (!found) missing_key(key);
    return to_python(*found);
  };
  v.set = [table, from_python, what](nb::handle key, nb::handle value) {
    // Writing is stricter than reading: a bool or a real is refused with a TypeError here, while a
    // read merely finds or misses it.
    if (!is_strict_int(key)) refuse_kind(key, "a key of " + std::string(what), "an int");
    table().set(int_arg_as<int64_t>(key, what), from_python(value));
  };
  return nb::cast(std::move(v));
}

// A view of a table indexed by position 0, 1, 2, ... (argument registers, statements).
template <class Vec, class ToPython, class Assign>
inline nb::object positional_view(nb::handle self, Vec vec, ToPython to_python, Assign assign) {
  // Gives a vector the look of a dict whose keys are its positions. The keys are never stored:
  // they are counted from the current size, so they have no gaps.
  MapView v{OwnerRef(self), nullptr, nullptr, nullptr, nullptr};
  v.keys = [vec] {
    nb::list out;
    for (size_t k = 0; k < vec().size(); ++k) out.append(nb::int_(k));
    return out;
  };
  v.contains = [vec](nb::handle key) {
    auto k = int_key(key);
    return k && *k >= 0 && static_cast<size_t>(*k) < vec().size();
  };
  // The closure takes its own copy of contains, which must be filled before this line, because v
  // itself is moved away at the end.
  v.get = [to_python, contains = v.contains](nb::handle key) -> nb::object {
    if (!contains(key)) missing_key(key);
    // int_key is dereferenced without a test because contains is true only for a key that yields a
    // value within the table.
    return to_python(static_cast<size_t>(*int_key(key)));
  };
  v.set = [vec, assign, contains = v.contains](nb::handle key, nb::handle value) {
    auto k = int_key(key);
    // Positions are the keys: a value replaces one, or extends the table by one.
    if (!contains(key) && !(k && static_cast<size_t>(*k) == vec().size() && *k >= 0))
      throw KeyError("the keys of this table are the ints 0 to " + std::to_string(vec().size()));
    // Both ways past the check need k to hold a value. The assign function can therefore count on
    // a position from 0 to the size, where the size itself means append.
    assign(static_cast<size_t>(*k), value);
  };
  return nb::cast(std::move(v));
}

// None is refused like any other foreign kind, so no null pointer enters the statement table this
// way.
inline StableHLOStatementPtr hlo_statement_from(nb::handle h) {
  if (!nb::isinstance<StableHLOStatement>(h))
    refuse_kind(h, "a statement", "a StableHLOStatement");
  return nb::cast<StableHLOStatementPtr>(h);
}

// A ListView is accepted so that an entry read from the table can be assigned to another position.
// The result is a new vector sharing the statements: later insertions in one list do not reach the
// other.
inline std::vector<StableHLOStatementPtr> hlo_statements_from(nb::handle list) {
  if (!PyList_Check(list.ptr()) && !nb::isinstance<ListView>(list))
    refuse_kind(list, "a value of the statement table", "a list");
  std::vector<StableHLOStatementPtr> out;
  for (nb::handle h : list) out.push_back(hlo_statement_from(h));
  return out;
}

// Holds no state of its own. What the functions share is the bound object: its C++ record and the
// Python attributes funcs, constants and the caches. Members that need the program call
// ensure_funcs before they touch the record.
template <class T>
struct CompilerBinding {
  using Base = typename T::Base;
  using Compiler = typename T::Compiler;
  using Register = typename T::Register;
  using RegPtr = typename T::RegPtr;
  using Collection = typename T::Collection;
  using CollectionPtr = typename T::CollectionPtr;
  using Statement = typename T::Statement;
  using StatementPtr = typename T::StatementPtr;
  using ResultItem = typename Base::ResultItem;

  // Lowers the object's `funcs` the first time the program is needed.
  static void ensure_funcs(nb::handle self) {
    auto& c = nb::cast<Base&>(self);
    // Once the functions are set or the program is loaded this does nothing, so assigning another
    // value to funcs on the Python object afterwards has no effect on the record.
    if (c.program_loaded() || c.funcs) return;
    c.set_funcs(lowered_func_dict(nb::getattr(self, "funcs", nb::none())));
  }

  static nb::object item_to_python(const ResultItem& item) {
    if (const RegPtr* r = std::get_if<RegPtr>(&item)) return nb::cast(*r);
    return nb::float_(std::get<double>(item));
  }

  // Takes a register or a Python float, subclasses included. An int is refused: 1.0 passes, 1 is a
  // TypeError.
  static ResultItem item_from(nb::handle h) {
    if (nb::isinstance<Register>(h)) return nb::cast<RegPtr>(h);
    if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
    throw TypeError("不支持 type(new_item) = " + py_type_repr(h));
  }

  // Builds a separate table, so later changes to the caller's dict do not show in the record,
  // though the registers in it are shared. None gives an empty table.
  static InsertionMap<int64_t, ResultItem> results_from(nb::handle h) {
    InsertionMap<int64_t, ResultItem> out;
    if (h.is_none()) return out;
    need_mapping_or_none(h, "stmt_results");
    for (nb::handle key : h) {
      if (!is_strict_int(key)) refuse_kind(key, "a key of stmt_results", "an int");
      out.set(int_arg_as<int64_t>(key, "a key of stmt_results"), item_from(h[key]));
    }
    return out;
  }

  // None becomes a null pointer, which the constructors pass on. The regs setter refuses it
  // instead.
  static CollectionPtr regs_from(nb::handle h) {
    if (h.is_none()) return nullptr;
    if (!nb::isinstance<Collection>(h))
      refuse_kind(h, "regs", "a RegisterCollection");
    return nb::cast<CollectionPtr>(h);
  }

  static std::vector<StatementPtr> statements_from(nb::handle list) {
    // Only a real list passes; a tuple is refused, unlike in constant_from.
    if (!PyList_Check(list.ptr())) refuse_kind(list, T::kResultsName, "a list");
    std::vector<StatementPtr> out;
    for (nb::handle s : list) {
      if (!nb::isinstance<Statement>(s))
        refuse_kind(s, std::string("an entry of ") + T::kResultsName, std::string("a ") + T::kStatementKind + " statement");
      out.push_back(nb::cast<StatementPtr>(s));
    }
    return out;
  }

  // Makes a new Python list on each call. Its entries share the statements of the record, but
  // adding to or removing from the list leaves the C++ vector as it was.
  static nb::list statement_list(const std::vector<StatementPtr>& statements) {
    nb::list out;
    for (const auto& s : statements) out.append(nb::cast(s));
    return out;
  }

  // The compiled list is one Python list for the life of the object, as compile returns it.
  static nb::object results_list(nb::handle self) {
    auto& c = nb::cast<Compiler&>(self);
    // Before compilation each read gives a fresh list, since the results may still change. Caching
    // here would freeze an early state.
    if (!c._compiled) return statement_list(T::results(c));
    nb::object cached = nb::getattr(self, T::kResultsCache, nb::none());
    if (cached.is_none()) {
      // The first read after compilation fills the cache, and later reads return that same list,
      // with whatever the caller has done to it. Code that replaces the C++ results must clear the
      // cache, as the property's setter does.
      cached = statement_list(T::results(c));
      nb::setattr(self, T::kResultsCache, cached);
    }
    return cached;
  }

  // `compile`: every call runs again (only the rewriting is kept) unless the record was
  // made compiled; the list holds the very statements of the record.
  template <class... Args>
  static nb::object compile_and_list(nb::handle self, const Args&... args) {
    auto& c = nb::cast<Compiler&>(self);
    if (!c._compiled) {
      ensure_funcs(self);
      // The attribute is read again at each run, so entries added to the dict since construction
      // are included. This has to come before compile, which takes its constants from the record.
      c.constants = constants_from(nb::getattr(self, "constants", nb::none()));
      c.compile(args...);
    }
    return results_list(self);
  }

  // A kind given as Python types: the register class, float, or a tuple of both.
  static OperandKind kind_from(nb::handle h) {
    // The classes are compared by identity, so a subclass of the register class, or int, is
    // refused.
    nb::handle reg = nb::type<Register>();
    nb::handle flt = reinterpret_cast<PyObject*>(&PyFloat_Type);
    bool r = false, f = false;
    auto take = [&](nb::handle t) {
      if (t.is(reg)) r = true;
      else if (t.is(flt)) f = true;
      else throw TypeError("an entry of types must be " + std::string(T::kRegisterKind) + ", float or a tuple of both, not " +
                           nb::cast<std::string>(nb::repr(t)));
    };
    if (PyTuple_Check(h.ptr()) || PyList_Check(h.ptr())) {
      // Entries are not unpacked further, so a tuple inside a tuple is refused by take.
      for (nb::handle t : h) take(t);
    } else {
      take(h);
    }
    // Both flags give Either, whatever the order or repetition: (float, float) is still Constant.
    // An empty tuple sets neither flag and reaches the error below.
    if (r && f) return OperandKind::Either;
    if (r) return OperandKind::Register;
    if (f) return OperandKind::Constant;
    throw TypeError("an entry of types must name a kind, not be empty");
  }

  static nb::object stmt_results_view(nb::handle self) {
    // The closure keeps a plain pointer into the bound object, so the view depends on self staying
    // alive; self is handed on as the owner of the view. No functions are lowered, because this
    // table is read without the program.
    Base* c = &nb::cast<Base&>(self);
    return cached_view(self, "_stmt_results_view", [&] {
      return insertion_map_view<ResultItem>(
          self, [c]() -> InsertionMap<int64_t, ResultItem>& { return c->stmt_results; }, item_to_python, item_from,
          "stmt_results");
    });
  }

  static nb::object return_names_view(nb::handle self) {
    ensure_funcs(self);
    Base* c = &nb::cast<Base&>(self);
    return cached_view(self, "_return_names_view", [&] {
      // Called for its effect: the names are computed now, so an error in the program surfaces
      // when the attribute is read and not later inside a view operation.
      c->return_names();
      return insertion_map_view<std::string>(
          self,
          // Computed once and kept by the compiler; the view is its one writer.
          [c]() -> InsertionMap<int64_t, std::string>& {
            return const_cast<InsertionMap<int64_t, std::string>&>(c->return_names());
          },
          [](const std::string& name) -> nb::object { return nb::str(name.c_str(), name.size()); },
          [](nb::handle h) { return need_text(h, "a value of return_names"); }, "return_names");
    });
  }

  static nb::object func_args_view(nb::handle self) {
    ensure_funcs(self);
    Base* c = &nb::cast<Base&>(self);
    return cached_view(self, "_func_args_view", [&] {
      // As with the returned names, this makes the registers exist before a view is laid over
      // them.
      c->func_args();
      auto args = [c]() -> std::vector<RegPtr>& { return const_cast<std::vector<RegPtr>&>(c->func_args()); };
      return positional_view(
          self, args, [args](size_t k) -> nb::object { return nb::cast(args()[k]); },
          [args](size_t k, nb::handle value) {
            if (!nb::isinstance<Register>(value))
              refuse_kind(value, "a value of func_args", std::string("a ") + T::kRegisterKind);
            // positional_view has already limited k to the size at most, so the other branch
            // always finds an existing entry.
            if (k == args().size()) args().push_back(nb::cast<RegPtr>(value));
            else args()[k] = nb::cast<RegPtr>(value);
          });
    });
  }

  static nb::object stablehlo_statements_view(nb::handle self) {
    ensure_funcs(self);
    Base* c = &nb::cast<Base&>(self);
    return cached_view(self, "_stablehlo_statements_view", [&] {
      c->stablehlo_statements();
      auto table = [c]() -> typename Base::StatementTable& { return c->stablehlo_statements(); };
      // One list view per entry, made on its first read and kept in the table view's
      // `keep` (the closure only borrows it: the collector must see every reference).
      nb::dict entries;
      // This borrowed pointer stays good after entries is moved into the view below, because the
      // move passes on the reference and leaves the dict object in place.
      PyObject* entries_ptr = entries.ptr();
      auto entry_view = [table, entries_ptr, self_ptr = self.ptr()](size_t k) -> nb::object {
        nb::object key = nb::int_(k);
        // PyDict_GetItem returns a borrowed reference, so a new one is taken for the caller.
        // Reading the same position twice gives the same view object.
        if (PyObject* v = PyDict_GetItem(entries_ptr, key.ptr())) return nb::borrow(v);
        ListView v{OwnerRef(nb::handle(self_ptr)), nullptr, nullptr, nullptr, nullptr, nullptr};
        // Looks the entry up again on every call and never keeps a reference to it: appending to
        // the table can move its vectors in memory. It also lets a view show an entry that was
        // replaced later.
        auto list = [table, k]() -> std::vector<StableHLOStatementPtr>& { return table()[k]; };
        v.size = [list] { return list().size(); };
        v.get = [list](size_t i) { return nb::cast(list()[i]); };
        v.set = [list](size_t i, nb::handle h) { list()[i] = hlo_statement_from(h); };
        v.insert = [list](size_t i, nb::handle h) {
          // The value is checked before the vector is touched, so a wrong kind leaves the list
          // unchanged. The index is used as it comes and must lie between 0 and the size.
          list().insert(list().begin() + static_cast<std::ptrdiff_t>(i), hlo_statement_from(h));
        };
        // Here the index must name an existing entry, so the size itself is not allowed, unlike
        // for insertion.
        v.erase = [list](size_t i) { list().erase(list().begin() + static_cast<std::ptrdiff_t>(i)); };
        nb::object view = nb::cast(std::move(v));
        if (PyDict_SetItem(entries_ptr, key.ptr(), view.ptr()) != 0) throw nb::python_error();
        return view;
      };
      nb::object view = positional_view(self, table, entry_view, [table](size_t k, nb::handle value) {
        // The whole new list is built before the table changes. A wrong entry thus leaves the old
        // statements in place, and assigning an entry its own view works, since the view is read
        // out first.
        auto statements = hlo_statements_from(value);
        if (k == table().size()) table().push_back(std::move(statements));
        else table()[k] = std::move(statements);
      });
      // Must happen before the view is handed out: without this reference the dict would die at
      // the end of this function and entry_view would use a dangling pointer.
      nb::cast<MapView&>(view).owner.keep = std::move(entries);
      return view;
    });
  }

  template <class Cls>
  static void bind_base_members(Cls& cls) {
    cls.def_prop_rw(
           "regs", [](const Base& c) { return c.regs; },
           [](Base& c, nb::handle regs) {
             // regs_from lets None through as null, so the test that follows is what keeps this
             // setter from storing a null collection.
             CollectionPtr r = regs_from(regs);
             if (!r) refuse_kind(regs, "regs", "a RegisterCollection");
             c.regs = std::move(r);
           })
        .def_prop_ro("uop_builder", [](const Base& c) { return c.uop_builder; })
        .def_prop_rw(
            "stmt_results", &stmt_results_view,
            [](Base& c, nb::handle h) { c.stmt_results = results_from(h); }, nb::for_setter(nb::arg("value").none()))
        .def_prop_ro("stablehlo_program",
                     [](nb::handle self) {
                       ensure_funcs(self);
                       auto& c = nb::cast<Base&>(self);
                       // The returned program is dropped; the call stands first so that the
                       // pointer is fetched only after the program has been asked for.
                       c.stablehlo_program();
                       return c.stablehlo_program_ptr();
                     })
        .def_prop_ro("return_names", &return_names_view)
        .def_prop_ro("func_args", &func_args_view)
        .def_prop_ro("stablehlo_statements", &stablehlo_statements_view)
        .def(
            "get_result_reg",
            [](nb::handle self, nb::handle stmt_id) {
              // The argument is checked before any lowering, so a bad id is reported at once and
              // leaves the functions as they were.
              const int64_t id = int_arg_as<int64_t>(stmt_id, "stmt_id");
              ensure_funcs(self);
              return item_to_python(nb::cast<Base&>(self).get_result_reg(id));
            },
            nb::arg("stmt_id").none())
        .def(
            "replace_result_reg",
            [](nb::handle self, nb::handle old_reg, nb::handle new_item) {
              // Both arguments are checked before the record changes. If both are wrong, the error
              // speaks of the new item.
              ResultItem item = item_from(new_item);
              if (!nb::isinstance<Register>(old_reg))
                refuse_kind(old_reg, "old_reg", std::string("a ") + T::kRegisterKind);
              ensure_funcs(self);
              nb::cast<Base&>(self).replace_result_reg(nb::cast<RegPtr>(old_reg), item);
            },
            nb::arg("old_reg").none(), nb::arg("new_item").none());
  }
  static void bind_base_class(nb::module_& m, const char* name, const char* doc, const char* module) {
    // dynamic_attr gives instances a dict, without which set_python_fields could not store its
    // attributes.
    nb::class_<Base> cls(m, name, nb::dynamic_attr(), doc);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Base> v, nb::handle funcs, nb::handle update_method, nb::handle regs,
           nb::handle stmt_results, nb::handle constants) {
          need_mapping_or_none(update_method, "update_method");
          // The constants are converted once here, so a bad value is reported at construction, and
          // once more from the attribute at each compile.
          auto c = constants_from(constants);
          new (v.p) Base(std::nullopt, TextMap{}, regs_from(regs), results_from(stmt_results),
                         c ? std::move(c) : CompileConstants{});
          // Comes after the C++ object has been constructed in place, since the attributes belong
          // to the finished instance. The record itself starts with no functions; ensure_funcs
          // fetches them from the attribute when needed.
          set_python_fields(v.h, funcs, update_method, constants);
        },
        nb::arg("funcs").none(), nb::arg("update_method").none() = nb::none(), nb::arg("regs").none() = nb::none(),
        nb::arg("stmt_results").none() = nb::none(), nb::arg("constants").none() = nb::none());
    bind_base_members(cls);
    set_public_module(cls, module);
  }

  // The compiler class with every member but `compile`, which each target binds.
  static nb::class_<Compiler, Base> bind_compiler_class(nb::module_& m, const char* name, const char* doc) {
    // Deriving from Base brings in the properties bound by bind_base_members, so they are not
    // bound again. The instance dict is requested here as well, for the fields and the results
    // cache.
    nb::class_<Compiler, Base> cls(m, name, nb::dynamic_attr(), doc);
    cls.def(
           "__init__",
           [](nb::pointer_and_handle<Compiler> v, nb::handle funcs, nb::handle update_method, nb::handle regs,
              nb::handle stmt_results, nb::handle constants, bool compiled, bool updated, nb::handle results) {
             need_mapping_or_none(update_method, "update_method");
             auto c = constants_from(constants);
             new (v.p) Compiler(std::nullopt, TextMap{}, regs_from(regs), results_from(stmt_results),
                                c ? std::move(c) : CompileConstants{});
             // These flags restore a finished record: with _compiled true and results given,
             // compile_and_list returns those statements without lowering or compiling.
             v.p->_compiled = compiled;
             v.p->_stablehlo_statements_updated = updated;
             if (!results.is_none()) T::results(*v.p) = statements_from(results);
             set_python_fields(v.h, funcs, update_method, constants);
           },
           nb::arg("funcs").none(), nb::arg("update_method").none() = nb::none(),
           nb::arg("regs").none() = nb::none(), nb::arg("stmt_results").none() = nb::none(),
           nb::arg("constants").none() = nb::none(), nb::arg("_compiled") = false,
           nb::arg("_stablehlo_statements_updated") = false, nb::arg(T::kResultsName).none() = nb::none())
        .def_rw("_compiled", &Compiler::_compiled)
        .def_rw("_stablehlo_statements_updated", &Compiler::_stablehlo_statements_updated)
        .def_prop_rw(
            T::kResultsName, [](nb::handle self) { return results_list(self); },
            [](nb::handle self, nb::handle list) {
              auto& c = nb::cast<Compiler&>(self);
              // The new list is converted in full before the old results are replaced, so a wrong
              // entry changes nothing.
              T::results(c) = statements_from(list);
              // Without this a compiled object would go on returning the list cached from the
              // earlier results.
              nb::setattr(self, T::kResultsCache, nb::none());
            })
        .def(
            "check_type",
            [](nb::handle, nb::handle operands, nb::handle types, nb::handle reporter) {
              if (!PyList_Check(operands.ptr())) refuse_kind(operands, "operands", "a list");
              if (!PyList_Check(types.ptr())) refuse_kind(types, "types", "a list");
              const std::string who = need_text(reporter, "reporter");
              std::vector<OperandKind> kinds;
              for (nb::handle t : types) kinds.push_back(kind_from(t));
              // The check uses its arguments alone, so the object is ignored and no functions are
              // lowered. kinds holds one entry for each entry of types, while an entry may itself
              // allow both kinds.
              Compiler::check_type(operands_from(operands), kinds, who);
            },
            nb::arg("operands").none(), nb::arg("types").none(), nb::arg("reporter").none())
        .def("update_stablehlo_statements",
             [](nb::handle self) {
               ensure_funcs(self);
               nb::cast<Compiler&>(self).update_stablehlo_statements();
             })
        .def(
            "update_power",
            [](nb::handle self, nb::handle stmt_id, std::shared_ptr<StableHLOStatement> stmt) {
              const int64_t id = int_arg_as<int64_t>(stmt_id, "stmt_id");
              ensure_funcs(self);
              nb::cast<Compiler&>(self).update_power(id, stmt);
            },
            nb::arg("stmt_id").none(), nb::arg("stmt"))
        .def("merge_regs",
             [](nb::handle self) {
               ensure_funcs(self);
               nb::cast<Compiler&>(self).merge_regs();
             })
        .def(
            "get_return_reg",
            [](nb::handle self, nb::handle return_name) {
              const std::string name = need_text(return_name, "return_name");
              ensure_funcs(self);
              return item_to_python(nb::cast<Compiler&>(self).get_return_reg(name));
            },
            nb::arg("return_name").none());
    return cls;
  }

  // compile_all once the compilers are made: hand-over, constants, predefined registers
  // and compilation in turn (the classmethod itself lives in the Python module).
  static void bind_compile_in_turn(nb::module_& m) {
    m.def(
        "_compile_in_turn",
        [](nb::handle i_compiler, nb::handle v_compiler, nb::handle constants, nb::handle predefined_regs) {
          const std::string kind = nb::cast<std::string>(nb::type_name(nb::type<Compiler>()));
          // None passes this loop for either compiler, so that the message about a wrong type
          // comes first; the next check then refuses None for the V compiler only.
          for (nb::handle c : {i_compiler, v_compiler})
            if (!c.is_none() && !nb::isinstance<Compiler>(c))
              refuse_kind(c, "a compiler", "a " + kind);
          if (v_compiler.is_none()) refuse_kind(v_compiler, "the V compiler", "a " + kind);
          std::shared_ptr<Compiler> i, v = nb::cast<std::shared_ptr<Compiler>>(v_compiler);
          if (!i_compiler.is_none()) {
            i = nb::cast<std::shared_ptr<Compiler>>(i_compiler);
            ensure_funcs(i_compiler);
          }
          ensure_funcs(v_compiler);
          auto c = constants_from(constants);
          // The result is a new list, not the cached one of either compiler. Constants given as
          // None are passed on as nullopt, while predefined_regs given as None becomes an empty
          // map.
          return statement_list(
              Compiler::compile_in_turn(i, v, c, text_map_from(predefined_regs, "predefined_regs")));
        },
        nb::arg("i_compiler").none(), nb::arg("v_compiler").none(), nb::arg("constants").none(),
        nb::arg("predefined_regs").none());
  }
};

}  // namespace vexakit::bindings::compiler_bind
