// The compilers' front end (ir_intake) and the StableHLO reader (hloreader).
//
// A program's tree is reached from Python through live views: `program.func_body` is a
// ProgramNode that reads and writes the very tree the C++ side holds, and an absent key
// reads as a new, unstored, empty AttrDict, as the kit's attribute dictionaries do.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <variant>

#include "bindings/common.hpp"
#include "bindings/func_entries.hpp"
#include "bindings/views.hpp"
#include "vexakit/SNNCompiler/frontend/hloreader.hpp"
#include "vexakit/SNNCompiler/common/register_file.hpp"
#include "vexakit/SNNCompiler/frontend/ir_intake.hpp"
#include "vexakit/support/errors.hpp"

using vexakit::Func;
using vexakit::FuncGroup;
using vexakit::FuncGroupPtr;
using vexakit::FuncPtr;
using vexakit::LoweredFunc;
using vexakit::StableHLOProgram;
using vexakit::StableHLOStatement;
using vexakit::StableHLOStatementPtr;
using vexakit::StatementOperand;
using vexakit::bindings::func_dict_from;
using Json = nlohmann::ordered_json;

namespace {

// The attribute is looked up on every call, which is why the recursive to_python takes the type as
// a parameter: one lookup then serves a whole tree.
nb::object attr_dict_type() { return nb::module_::import_("vexakit.attrdict").attr("AttrDict"); }

nb::object to_python(const Json& v, const nb::object& attr_dict) {
  switch (v.type()) {
    case Json::value_t::object: {
      nb::object d = attr_dict();
      // Entries are added in the tree's own order. PyDict_SetItem needs AttrDict to be a dict
      // subclass and writes past any __setitem__ it may define. It takes its own references, so
      // the temporary key and value may go.
      for (auto it = v.begin(); it != v.end(); ++it)
        PyDict_SetItem(d.ptr(), nb::str(it.key().c_str(), it.key().size()).ptr(),
                       to_python(it.value(), attr_dict).ptr());
      return d;
    }
    case Json::value_t::array: {
      nb::list l;
      for (const Json& item : v) l.append(to_python(item, attr_dict));
      return l;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return nb::str(s.c_str(), s.size());
    }
    case Json::value_t::number_integer: return nb::int_(v.get<std::int64_t>());
    // An unsigned number can be as large as 2**64 - 1, beyond int64_t, so it goes out through the
    // wider PyInt.
    case Json::value_t::number_unsigned: return nb::cast(static_cast<vexakit::PyInt>(v.get<std::uint64_t>()));
    case Json::value_t::number_float: return nb::float_(v.get<double>());
    case Json::value_t::boolean: return nb::bool_(v.get<bool>());
    // JSON null ends here, and so do kinds that from_python does not produce, such as binary.
    default: return nb::none();
  }
}

nb::object to_python(const Json& v) { return to_python(v, attr_dict_type()); }

struct ProgramNode;
Json from_python(nb::handle h, int depth = 0);

using PathStep = std::variant<std::string, size_t>;

// A place in a program's tree, found again from the root at every use, so that a view
// kept across edits never points into freed memory: it raises when its place is gone.
struct ProgramNode {
  // Each child view gets a copy of this pointer, so views made from one another work on the same
  // tree.
  StableHLOProgram::Ptr program;
  // The steps from the root down, a string for a mapping key and a number for a list index. It is
  // empty for the root. With a list stored under "a" whose element 2 is a mapping, program.a[2]
  // has the path "a", 2.
  std::vector<PathStep> path;

  // Places are found by position, not by identity: once element 0 of a list is deleted, a view
  // with index 1 shows what used to be element 2. The reference returned is good until the tree is
  // next changed, so it must not be kept across an edit.
  Json& resolve() const {
    // The tree is reached through a pointer, so it can be written even though this method is
    // const.
    Json* node = &program->tree;
    for (const PathStep& step : path) {
      if (const auto* key = std::get_if<std::string>(&step)) {
        // find is called on mappings alone. For other kinds end() is a filler, and the test on the
        // next line checks the kind again before it looks at the iterator. A place that has turned
        // from a mapping into something else thus raises KeyError.
        auto it = node->is_object() ? node->find(*key) : node->end();
        if (!node->is_object() || it == node->end()) throw vexakit::KeyError(*key);
        node = &*it;
      } else {
        size_t i = std::get<size_t>(step);
        if (!node->is_array() || i >= node->size())
          throw vexakit::IndexError("list index out of range");
        node = &(*node)[i];
      }
    }
    return *node;
  }

  // Scalars are copied out and containers become views one step longer. A number read earlier
  // therefore does not follow later edits, while a mapping or list does. The child tells the kind
  // and supplies the scalar; a view keeps the step and no reference to the child.
  nb::object wrap(PathStep step, const Json& child) const {
    if (!child.is_object() && !child.is_array()) return to_python(child);
    ProgramNode node{program, path};
    node.path.push_back(std::move(step));
    return nb::cast(std::move(node));
  }
};

// The result is a detached copy. A view or a whole program given as a value is copied too, so
// storing one part of a tree inside another can neither share it nor form a cycle.
Json from_python(nb::handle h, int depth) {
  // Bounds the recursion, so a Python list that contains itself ends in this error instead of
  // exhausting the stack. The outermost value has depth 0.
  if (depth > 256) throw vexakit::ValueError("the program tree nests deeper than 256 levels");
  if (h.is_none()) return nullptr;
  if (nb::isinstance<ProgramNode>(h)) return nb::cast<const ProgramNode&>(h).resolve();
  if (nb::isinstance<StableHLOProgram>(h)) return nb::cast<const StableHLOProgram&>(h).tree;
  // bool is tested before int because it is a subclass of int: the other way round, True would be
  // stored as the number 1.
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  if (PyLong_Check(h.ptr())) {
    auto v = nb::cast<vexakit::PyInt>(h);
    // The signed form comes first, so the unsigned one is left for 2**63 up to 2**64 - 1. A value
    // of 2**64 fits neither and is refused.
    if (v >= INT64_MIN && v <= INT64_MAX) return static_cast<std::int64_t>(v);
    if (v >= 0 && v <= UINT64_MAX) return static_cast<std::uint64_t>(v);
    throw vexakit::OverflowError("an integer in the program tree does not fit in 64 bits: " +
                                 vexakit::bindings::int_text(h));
  }
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  if (PyDict_Check(h.ptr())) {
    Json obj = Json::object();
    for (auto [k, v] : nb::borrow<nb::dict>(h)) {
      if (!nb::isinstance<nb::str>(k))
        throw vexakit::TypeError("a key of the program tree must be a str, not " + vexakit::bindings::py_repr_of(k));
      obj[nb::cast<std::string>(k)] = from_python(v, depth + 1);
    }
    return obj;
  }
  // A tuple is stored as an array, so it reads back as a list.
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
    Json arr = Json::array();
    for (nb::handle item : h) arr.push_back(from_python(item, depth + 1));
    return arr;
  }
  throw vexakit::TypeError("the program tree cannot hold a value of type " +
                           nb::cast<std::string>(nb::type_name(h.type())) +
                           ": it holds None, bool, int, float, str, dict and list");
}

// More than four characters are needed, so "__init__" counts and "____" does not. The attribute
// hooks use this to refuse such names: Python probes objects for special methods like
// __deepcopy__, and an empty AttrDict would be a misleading answer.
bool is_dunder(std::string_view name) {
  return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// Key access on a mapping node: present keys give their value (containers as views),
// absent keys a new empty AttrDict that is not stored.
nb::object get_key(const ProgramNode& node, const std::string& key) {
  const Json& j = node.resolve();
  if (!j.is_object()) throw vexakit::TypeError("list indices must be integers or slices, not str");
  auto it = j.find(key);
  // The new dict has no link to the tree, so program.missing.x = 1 changes a temporary and nothing
  // else. A misspelt key likewise reads as empty and does not raise.
  if (it == j.end()) return attr_dict_type()();
  return node.wrap(key, *it);
}

size_t list_index(const Json& j, nb::handle key) {
  // bool is refused although it is a Python int, so True is not taken for index 1.
  if (!PyLong_Check(key.ptr()) || PyBool_Check(key.ptr()))
    throw vexakit::TypeError("list indices must be integers or slices, not " +
                             nb::cast<std::string>(nb::type_name(key.type())));
  auto i = nb::cast<vexakit::PyInt>(key);
  auto n = static_cast<vexakit::PyInt>(j.size());
  // A negative index counts from the end. With 3 elements, -1 becomes 2, while -4 becomes -1 and
  // is refused on the next line.
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw vexakit::IndexError("list index out of range");
  return static_cast<size_t>(i);
}

nb::object get_item(const ProgramNode& node, nb::handle key) {
  const Json& j = node.resolve();
  if (j.is_object()) {
    // The tree holds str keys, so a key of another kind cannot be present and is treated like any
    // absent key.
    if (!nb::isinstance<nb::str>(key)) return attr_dict_type()();
    return get_key(node, nb::cast<std::string>(key));
  }
  // Python's list does the slicing, so steps and negative bounds behave as usual. The result is a
  // plain list: containers in it are still live views, but adding or removing its items does not
  // touch the tree.
  if (PySlice_Check(key.ptr())) {
    nb::list all;
    for (size_t i = 0; i < j.size(); ++i) all.append(node.wrap(i, j[i]));
    return all.attr("__getitem__")(key);
  }
  size_t i = list_index(j, key);
  return node.wrap(i, j[i]);
}

void set_item(const ProgramNode& node, nb::handle key, nb::handle value) {
  // The value is converted before the place is resolved. A refused value then leaves the tree as
  // it was, and a value that is itself a view into this tree is fully copied before its source may
  // change.
  Json v = from_python(value);
  Json& j = node.resolve();
  if (j.is_object()) {
    if (!nb::isinstance<nb::str>(key))
      throw vexakit::TypeError("a key of the program tree must be a str, not " + vexakit::bindings::py_repr_of(key));
    // A present key keeps its place in the order, and a new one goes to the end.
    j[nb::cast<std::string>(key)] = std::move(v);
    return;
  }
  // An existing element is replaced. An index past the end is refused, so a list grows through
  // append, and a slice is refused too, unlike in get_item.
  j[list_index(j, key)] = std::move(v);
}

void del_item(const ProgramNode& node, nb::handle key) {
  Json& j = node.resolve();
  if (j.is_object()) {
    // A key that is not a str ends in the same KeyError as an absent one, with its repr as the
    // message. The kind is tested again before erase because the repr may match a real key:
    // deleting the int 1 must not remove the entry "1".
    std::string k = nb::isinstance<nb::str>(key) ? nb::cast<std::string>(key) : vexakit::bindings::py_repr_of(key);
    if (!nb::isinstance<nb::str>(key) || j.erase(k) == 0) throw vexakit::KeyError(k);
    return;
  }
  j.erase(list_index(j, key));
}

// The list is a snapshot in the tree's order. values, items and iteration over a mapping build on
// it, so they do not depend on C++ iterators that an edit would invalidate.
nb::list node_keys(const ProgramNode& node) {
  const Json& j = node.resolve();
  nb::list out;
  if (!j.is_object()) throw vexakit::AttributeError("'list' object has no attribute 'keys'");
  for (auto it = j.begin(); it != j.end(); ++it) out.append(nb::str(it.key().c_str(), it.key().size()));
  return out;
}

// Reads by key or index go through wrap, so containers found there stay live. to_python, __repr__
// and the comparison with a plain Python value work on a deep copy, which costs time in proportion
// to the subtree.
template <class Cls>
void bind_tree_access(Cls& cls) {
  cls.def("__getitem__", [](const ProgramNode& n, nb::handle key) { return get_item(n, key); })
      .def("__setitem__", [](const ProgramNode& n, nb::handle key, nb::handle value) { set_item(n, key, value); })
      .def("__delitem__", [](const ProgramNode& n, nb::handle key) { del_item(n, key); })
      .def("__len__", [](const ProgramNode& n) { return n.resolve().size(); })
      .def("__bool__", [](const ProgramNode& n) { return !n.resolve().empty(); })
      .def("__contains__",
           [](const ProgramNode& n, nb::handle x) {
             const Json& j = n.resolve();
             if (j.is_object()) return nb::isinstance<nb::str>(x) && j.contains(nb::cast<std::string>(x));
             // The test is left to a Python list, so Python's equality applies: 1.0 is found in a
             // list that holds 1.
             return nb::cast<bool>(to_python(j).attr("__contains__")(x));
           })
      .def("__iter__",
           [](const ProgramNode& n) {
             const Json& j = n.resolve();
             // A mapping gives its keys and a list its items. Both iterators run over a Python
             // list made at this moment, so adding entries inside the loop does not lengthen it.
             if (j.is_object()) return nb::iter(node_keys(n));
             nb::list items;
             for (size_t i = 0; i < j.size(); ++i) items.append(n.wrap(i, j[i]));
             return nb::iter(items);
           })
      .def("keys", &node_keys)
      .def("values",
           [](const ProgramNode& n) {
             nb::list out;
             for (nb::handle k : node_keys(n)) out.append(get_key(n, nb::cast<std::string>(k)));
             return out;
           })
      .def("items",
           [](const ProgramNode& n) {
             nb::list out;
             for (nb::handle k : node_keys(n))
               out.append(nb::make_tuple(k, get_key(n, nb::cast<std::string>(k))));
             return out;
           })
      .def(
          "get",
          [](const ProgramNode& n, const std::string& key, nb::object dflt) {
            const Json& j = n.resolve();
            // An absent key gives the default here, not a new AttrDict as with [] or attribute
            // access. On a list the default comes back for every key.
            if (!j.is_object() || !j.contains(key)) return dflt;
            return get_key(n, key);
          },
          nb::arg("key"), nb::arg("default") = nb::none())
      .def("append", [](const ProgramNode& n, nb::handle value) {
        // Converted before the place is resolved, as in set_item, so a list can be given a copy of
        // itself: the copy is complete before the list grows.
        Json v = from_python(value);
        Json& j = n.resolve();
        if (!j.is_array()) throw vexakit::AttributeError("'dict' object has no attribute 'append'");
        j.push_back(std::move(v));
      })
      .def("to_python", [](const ProgramNode& n) { return to_python(n.resolve()); },
           "A deep copy of this part of the tree as AttrDicts and lists.")
      .def("__eq__", [](const ProgramNode& n, nb::handle other) {
        // Two views are compared directly as trees. Anything else is compared with a Python copy,
        // so a view of a mapping can equal an ordinary dict.
        if (nb::isinstance<ProgramNode>(other)) return n.resolve() == nb::cast<const ProgramNode&>(other).resolve();
        return to_python(n.resolve()).equal(other);
      })
      .def("__ne__", [](const ProgramNode& n, nb::handle other) { return !to_python(n.resolve()).equal(other); })
      .def("__repr__", [](const ProgramNode& n) { return nb::repr(to_python(n.resolve())); });
}

// -- statements ------------------------------------------------------------------------

nb::object operand_to_python(const StatementOperand& op) {
  if (const auto* s = std::get_if<std::string>(&op)) return nb::str(s->c_str(), s->size());
  if (const auto* d = std::get_if<double>(&op)) return nb::float_(*d);
  if (const auto* i = std::get_if<std::int64_t>(&op)) return nb::int_(*i);
  return nb::cast(std::get<std::shared_ptr<vexakit::RegisterBase>>(op));  // as its own class
}

StatementOperand operand_from_python(nb::handle h) {
  if (nb::isinstance<nb::str>(h)) return nb::cast<std::string>(h);
  // The pointer is taken, not a copy of the register, so the statement refers to the very object
  // Python holds.
  if (nb::isinstance<vexakit::RegisterBase>(h)) return nb::cast<std::shared_ptr<vexakit::RegisterBase>>(h);
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  // bool is kept out, as it would otherwise pass as 0 or 1, and falls through to the TypeError.
  if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) {
    auto v = nb::cast<vexakit::PyInt>(h);
    if (v < INT64_MIN || v > INT64_MAX) throw vexakit::OverflowError("an integer operand does not fit in 64 bits: " + vexakit::to_string(v));
    return static_cast<std::int64_t>(v);
  }
  throw vexakit::TypeError("an operand must be a str, a register, a float or an int, not " +
                           vexakit::bindings::py_repr_of(h));
}

// Each read builds a new list, so appending to statement.operands does not reach the statement. To
// change the operands, assign a whole list.
nb::list operands_to_python(const StableHLOStatement& s) {
  nb::list out;
  for (const auto& op : s.operands) out.append(operand_to_python(op));
  return out;
}

// All items are converted before anything is returned, so when the operands of a statement are
// assigned, one refused item leaves the old ones in place.
std::vector<StatementOperand> operands_from_python(nb::handle seq) {
  std::vector<StatementOperand> out;
  for (nb::handle item : seq) out.push_back(operand_from_python(item));
  return out;
}

std::string py_str_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + vexakit::py_quote(items[k]);
  return out + "]";
}

// -- functions -------------------------------------------------------------------------

FuncGroupPtr group_from_items(nb::handle items) {
  auto group = std::make_shared<FuncGroup>();
  // None stands for an empty group, which lets FuncGroup() be called without arguments.
  if (items.is_none()) return group;
  for (nb::handle item : items) {
    if (!nb::isinstance<Func>(item))
      throw vexakit::RuntimeError(nb::cast<std::string>(nb::str(item)) + " 不是 Func 类型而是 " +
                                  nb::cast<std::string>(nb::str(item.type())));
    // The pointer is stored, so the group and Python share one Func and an edit to it shows in
    // both.
    group->items.push_back(nb::cast<FuncPtr>(item));
  }
  return group;
}

StableHLOStatementPtr statement_from(nb::handle h) {
  // refuse_kind has to throw here, because the cast below relies on the object being a statement.
  if (!nb::isinstance<StableHLOStatement>(h))
    vexakit::bindings::refuse_kind(h, "a statement", "a StableHLOStatement");
  return nb::cast<StableHLOStatementPtr>(h);
}

// The two views a program computes on first read and keeps: the same object on every
// read, reading and writing the program's own list and names.
nb::object statement_list_view(nb::handle self) {
  // A bare pointer into the Python object, which is good as long as self lives. For that reason
  // self is handed to the view as its owner.
  auto* p = &nb::cast<StableHLOProgram&>(self);
  return vexakit::bindings::cached_view(self, "_statement_list_view", [&] {
    // Called for its effect: the list is worked out now, so a program that cannot be turned into
    // statements raises here, before a view of it is made.
    p->statement_list();
    return vexakit::bindings::list_view<StableHLOStatementPtr>(
        self,
        [p]() -> std::vector<StableHLOStatementPtr>& {
          // The program keeps the list for its whole life; the view is its one writer.
          return const_cast<std::vector<StableHLOStatementPtr>&>(p->statement_list());
        },
        statement_from);
  });
}

nb::object arg_names_view(nb::handle self) {
  auto* p = &nb::cast<StableHLOProgram&>(self);
  return vexakit::bindings::cached_view(self, "_func_arg_names_view", [&] {
    // Works the names out before the view exists, for the same reason as in statement_list_view.
    p->func_arg_names();
    // The callbacks share this small function and ask the program for its names on each use, so
    // none of them holds a reference of its own.
    auto names = [p]() -> vexakit::ArgNames& { return const_cast<vexakit::ArgNames&>(p->func_arg_names()); };
    vexakit::bindings::MapView v{vexakit::bindings::OwnerRef(self), nullptr, nullptr, nullptr, nullptr};
    v.keys = [names] {
      nb::list out;
      for (const auto& [index, name] : names().items()) out.append(nb::int_(index));
      return out;
    };
    v.contains = [names](nb::handle key) {
      // A key that is not an int, or has no 128-bit form, gives an empty optional and is then
      // simply not contained. No error is raised for it.
      auto k = PyLong_Check(key.ptr()) ? vexakit::bindings::int_value(key) : std::nullopt;
      for (const auto& item : names().items())
        if (k && item.first == *k) return true;
      return false;
    };
    // contains is copied into this callback, so it has to be assigned before this line: earlier,
    // the copy would be empty.
    v.get = [names, contains = v.contains](nb::handle key) -> nb::object {
      if (!contains(key)) {
        // The error is raised with the key object itself, as a Python dict does it, so the
        // KeyError for 7 carries the int and not a text.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
      }
      const std::string& name = names().at(vexakit::bindings::int_arg_as<int64_t>(key, "key"));
      return nb::str(name.c_str(), name.size());
    };
    v.set = [names](nb::handle key, nb::handle value) {
      // The value is checked first and the key converted next, both before set is called, so a bad
      // one of either kind leaves the names unchanged.
      if (!nb::isinstance<nb::str>(value))
        vexakit::bindings::refuse_kind(value, "an argument name", "a str");
      names().set(vexakit::bindings::int_arg_as<int64_t>(key, "key"), nb::cast<std::string>(value));
    };
    return nb::cast(std::move(v));
  });
}

}  // namespace

VEXAKIT_BINDING(zk2_frontend, 400) {
  // PyTuple_New leaves the slots empty, so the loop has to fill every one before Python code may
  // see the tuple. PyTuple_SET_ITEM takes over the reference it is given, hence the release().
  nb::tuple op_names = nb::steal<nb::tuple>(PyTuple_New(vexakit::kSupportedOPNames.size()));
  for (size_t k = 0; k < vexakit::kSupportedOPNames.size(); ++k) {
    auto name = vexakit::kSupportedOPNames[k];
    PyTuple_SET_ITEM(op_names.ptr(), k, nb::str(name.data(), name.size()).release().ptr());
  }
  m.attr("SUPPORTED_OP_NAMES") = op_names;

  auto node = nb::class_<ProgramNode>(m, "ProgramNode",
                                      "A live view of one mapping or list inside a program's tree.");
  bind_tree_access(node);
  node.def("__getattr__",
           [](const ProgramNode& n, const std::string& name) {
             // Python calls __getattr__ after the normal lookup has failed, so bound methods win:
             // a tree key named "items" is reached as node["items"]. A list has no named entries,
             // so any such name is refused on it.
             if (is_dunder(name) || !n.resolve().is_object()) throw vexakit::AttributeError(name);
             return get_key(n, name);
           })
      .def("__setattr__",
           [](const ProgramNode& n, const std::string& name, nb::handle value) {
             // Python calls __setattr__ on every assignment, not just for unknown names, so
             // node.items = 1 stores an entry "items" in the tree, while reading node.items still
             // gives the method.
             set_item(n, nb::str(name.c_str(), name.size()), value);
           })
      .def("__delattr__", [](const ProgramNode& n, const std::string& name) {
        // Attribute syntax calls for an AttributeError, so the KeyError of an absent key is
        // translated. A TypeError or IndexError goes through unchanged.
        try {
          del_item(n, nb::str(name.c_str(), name.size()));
        } catch (const vexakit::KeyError&) {
          throw vexakit::AttributeError(name);
        }
      });

  nb::class_<StableHLOStatement>(m, "StableHLOStatement")
      .def(
          "__init__",
          [](StableHLOStatement* self, vexakit::PyInt reg_index, std::string cmd, nb::handle operands) {
            // The index arrives as the wider PyInt, so that an int just beyond 64 bits, such as
            // 2**63, gets this message instead of a failed argument match.
            if (reg_index < INT64_MIN || reg_index > INT64_MAX)
              throw vexakit::OverflowError("reg_index = " + vexakit::to_string(reg_index) + " does not fit in 64 bits");
            new (self) StableHLOStatement{static_cast<std::int64_t>(reg_index), std::move(cmd),
                                          operands_from_python(operands)};
          },
          nb::arg("reg_index").noconvert(), nb::arg("cmd"), nb::arg("operands"))
      .def_rw("reg_index", &StableHLOStatement::reg_index)
      .def_rw("cmd", &StableHLOStatement::cmd)
      .def_prop_rw("operands", &operands_to_python,
                   [](StableHLOStatement& s, nb::handle ops) { s.operands = operands_from_python(ops); })
      .def("__eq__",
           [](const StableHLOStatement& a, nb::handle other) {
             // Operands are equal when both kind and value agree, so the int 1 and the float 1.0
             // differ. Registers are compared by pointer: two separate registers with the same
             // content are unequal.
             if (!nb::isinstance<StableHLOStatement>(other)) return false;
             const auto& b = nb::cast<const StableHLOStatement&>(other);
             return a.reg_index == b.reg_index && a.cmd == b.cmd && a.operands == b.operands;
           })
      .def("__repr__", [](const StableHLOStatement& s) {
        return "StableHLOStatement(reg_index=" + std::to_string(s.reg_index) +
               ", cmd=" + vexakit::py_quote(s.cmd) +
               ", operands=" + nb::cast<std::string>(nb::repr(operands_to_python(s))) + ")";
      });

  nb::class_<LoweredFunc>(m, "LoweredFunc",
                          "An update function as the compiler receives it: name, parameter "
                          "names and the StableHLO text JAX printed for it.")
      .def(nb::init<std::string, std::vector<std::string>, std::string>(), nb::arg("name"),
           nb::arg("arg_names"), nb::arg("stablehlo"))
      .def_rw("name", &LoweredFunc::name)
      .def_rw("arg_names", &LoweredFunc::arg_names)
      .def_rw("stablehlo", &LoweredFunc::stablehlo)
      .def("__repr__", [](const LoweredFunc& f) {
        return "LoweredFunc(name=" + vexakit::py_quote(f.name) + ", arg_names=" + py_str_list(f.arg_names) + ")";
      });

  nb::class_<Func>(m, "Func")
      .def(
          "__init__",
          [](Func* self, std::vector<std::string> args, LoweredFunc body, std::string returns) {
            // The body is taken by value, so later changes to the LoweredFunc that was passed in
            // do not reach this Func.
            new (self) Func{std::move(args), std::move(body), std::move(returns)};
          },
          nb::arg("args"), nb::arg("body"), nb::arg("returns"))
      .def_rw("args", &Func::args)
      .def_rw("body", &Func::body)
      .def_rw("returns", &Func::returns)
      .def_static("_load", [](nb::handle entries) { return Func::load(func_dict_from(entries)); })
      .def("__repr__", [](const Func& f) {
        return "Func(args=" + py_str_list(f.args) + ", body=" + vexakit::py_quote(f.body.name) +
               ", returns=" + vexakit::py_quote(f.returns) + ")";
      });

  // The constructor copies the temporary group made by group_from_items. What is copied are
  // pointers, so the Func objects stay shared with the caller.
  nb::class_<FuncGroup>(m, "FuncGroup")
      .def(
          "__init__",
          [](FuncGroup* self, nb::handle items) { new (self) FuncGroup(*group_from_items(items)); },
          nb::arg("items") = nb::none())
      .def_prop_ro("args", &FuncGroup::args)
      .def_prop_ro("returns", &FuncGroup::returns)
      .def("__len__", [](const FuncGroup& g) { return g.items.size(); })
      .def("__getitem__",
           [](const FuncGroup& g, nb::handle key) -> nb::object {
             // A Python list does the indexing, so negative indices and slices work. A slice gives
             // a plain list and not a FuncGroup.
             nb::list all;
             for (const FuncPtr& f : g.items) all.append(nb::cast(f));
             return all.attr("__getitem__")(key);
           })
      .def("__setitem__",
           [](FuncGroup& g, vexakit::PyInt i, FuncPtr f) {
             // Assignment takes a single index and replaces an existing function. With 3
             // functions, -1 means 2, and 3 is refused, so a group grows through append or extend.
             auto n = static_cast<vexakit::PyInt>(g.items.size());
             if (i < 0) i += n;
             if (i < 0 || i >= n) throw vexakit::IndexError("list assignment index out of range");
             g.items[static_cast<size_t>(i)] = std::move(f);
           })
      .def("__iter__",
           [](const FuncGroup& g) {
             // The iterator runs over a list made now, so appending to the group inside the loop
             // does not lengthen the loop.
             nb::list all;
             for (const FuncPtr& f : g.items) all.append(nb::cast(f));
             return nb::iter(all);
           })
      .def("append", [](FuncGroup& g, FuncPtr f) { g.items.push_back(std::move(f)); })
      .def("extend", [](FuncGroup& g, nb::handle items) {
        // Held by name: a range-for over a member of the returned group would free the
        // group before the loop reads it.
        const FuncGroupPtr more = group_from_items(items);
        // By this point each item has been converted, so one that is not a Func has raised with
        // the group still unchanged. Extending a group with itself ends as well, because more has
        // a list of its own: 2 functions become 4.
        for (const FuncPtr& f : more->items) g.items.push_back(f);
      })
      .def("__repr__", [](const FuncGroup& g) {
        std::string out = "FuncGroup([";
        for (size_t k = 0; k < g.items.size(); ++k)
          out += (k ? ", " : "") + nb::cast<std::string>(nb::repr(nb::cast(g.items[k])));
        return out + "])";
      });

  // dynamic_attr gives each program a __dict__, but ordinary assignments do not land there:
  // __setattr__ below sends names the class does not know into the tree.
  auto program = nb::class_<StableHLOProgram>(m, "StableHLOProgram", nb::dynamic_attr());
  program
      .def(
          "__init__",
          [](StableHLOProgram* self, nb::handle tree) {
            // None gives an empty mapping and not the JSON null from_python would make of it, so
            // keys can be set on a new program at once. A dict, a view or another program is
            // copied, and the new program shares nothing with it.
            Json t = tree.is_none() ? Json::object() : from_python(tree);
            new (self) StableHLOProgram(*StableHLOProgram::from_tree(std::move(t)));
          },
          nb::arg("tree") = nb::none())
      .def_static("from_text", &StableHLOProgram::from_text, nb::arg("text"),
                  nb::arg("names") = std::vector<std::string>{},
                  "Parse StableHLO text; arguments the text leaves unnamed take the name at "
                  "their position in `names`.")
      .def_static(
          "_load_one", [](const LoweredFunc& f) { return StableHLOProgram::load_one_func(f); },
          nb::arg("func"))
      .def_static("_load", [](nb::handle entries) { return StableHLOProgram::load(func_dict_from(entries)); })
      .def_static(
          "merge", [](FuncGroupPtr group) { return StableHLOProgram::merge(std::move(group)); },
          nb::arg("group"))
      .def_prop_ro("func_arg_names", &arg_names_view)
      .def_prop_ro("statement_list", &statement_list_view)
      .def_prop_ro("return_list", &StableHLOProgram::return_list)
      .def_prop_rw(
          "func_group",
          [](const StableHLOProgram& p) -> nb::object {
            // A program without a group reads as an empty AttrDict, in keeping with absent keys in
            // the tree, and this one is not stored either.
            if (!p.func_group) return attr_dict_type()();
            return nb::cast(p.func_group);
          },
          [](StableHLOProgram& p, FuncGroupPtr g) { p.func_group = std::move(g); })
      .def_rw("raw_program", &StableHLOProgram::raw_program)
      .def("__getattr__",
           [](nb::handle self, const std::string& name) {
             // Reached after the normal lookup has failed, so properties such as statement_list
             // come before tree keys of the same name.
             if (is_dunder(name)) throw vexakit::AttributeError(name);
             return get_key(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}, name);
           })
      .def("__setattr__",
           [](nb::handle self, nb::str name, nb::handle value) {
             // Names the class defines go to the generic setter, so that p.func_group = g runs the
             // property and a read-only one raises. The remaining names become entries of the
             // tree. The generic function is called directly, because a plain setattr would come
             // back to this method without end.
             if (nb::hasattr(self.type(), name)) {
               if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
               return;
             }
             set_item(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}, name, value);
           })
      .def("__getitem__",
           [](nb::handle self, nb::handle key) {
             // The program's own item access reuses the functions made for ProgramNode, through a
             // root node with an empty path that is made for each call.
             return get_item(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}, key);
           })
      .def("__setitem__",
           [](nb::handle self, nb::handle key, nb::handle value) {
             set_item(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}, key, value);
           })
      .def("__delitem__",
           [](nb::handle self, nb::handle key) {
             del_item(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}, key);
           })
      .def("__contains__",
           [](const StableHLOProgram& p, const std::string& key) { return p.tree.contains(key); })
      .def("keys", [](nb::handle self) { return node_keys(ProgramNode{nb::cast<StableHLOProgram::Ptr>(self), {}}); })
      .def("to_python", [](const StableHLOProgram& p) { return to_python(p.tree); },
           "A deep copy of the program tree as AttrDicts and lists.")
      .def("__repr__", [](const StableHLOProgram& p) {
        return "StableHLOProgram(" + nb::cast<std::string>(nb::repr(to_python(p.tree))) + ")";
      });

  // parse returns AttrDicts and lists with no program behind them, so edits to the result stay in
  // it. Live views need a StableHLOProgram, for instance from from_text.
  nb::class_<vexakit::StableHLOParser>(m, "StableHLOParser")
      .def_static(
          "parse", [](std::string_view text) { return to_python(vexakit::StableHLOParser::parse(text)); },
          nb::arg("text"), "The program tree of one lowered function's StableHLO text.");
}
