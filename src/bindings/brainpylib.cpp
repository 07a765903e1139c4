// The connection matrix holder: built from the extraction's NumPy arrays (read in place
// by from_writes, copied once by the constructor from ready CSR arrays),
// read back as read-only NumPy views that keep the holder alive.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <algorithm>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/support/errors.hpp"

using vexakit::ConnectionMatrix;
using vexakit::SynapseValueKind;

namespace {

// Borrowed view of a NumPy argument. The one-dimension and C-contiguous constraints make the
// elements adjacent, so the helpers below can walk from data() over shape(0) elements without
// looking at strides.
template <typename T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// The const element type is what makes NumPy receive these arrays as read-only.
template <typename T>
using OutArray = nb::ndarray<nb::numpy, const T, nb::ndim<1>>;

// Gives the result its own storage, so later changes to the caller's array, or its release, don't
// reach it.
template <typename T>
std::vector<T> copy_of(const InArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

// The span doesn't keep the array alive: whoever calls this must hold the Python object for as
// long as the span is read.
template <typename T>
std::span<const T> span_of(const InArray<T>& a) {
  return std::span<const T>(a.data(), a.shape(0));
}

// "ndarray of int64", "str": what an argument is, as a refusal names it.
std::string kind_text(nb::handle h) {
  std::string text = nb::cast<std::string>(nb::type_name(h.type()));
  // Only objects with a dtype get the second half of the text, so a list is reported as plain
  // "list".
  if (nb::hasattr(h, "dtype")) {
    const nb::object name = nb::getattr(h.attr("dtype"), "name", nb::none());
    if (nb::isinstance<nb::str>(name)) text += " of " + nb::cast<std::string>(name);
  }
  return text;
}

// The array of a part, read where it lies: one of another type or layout is refused
// (TypeError naming the part), since its converted copy would be gone before it is read.
template <typename T>
InArray<T> in_place(nb::handle h, size_t at, const char* what, const char* type) {
  InArray<T> a;
  // The false turns implicit conversion off, so success means the view points into the caller's
  // own memory. That memory stays valid after this handle is gone, as long as the Python array
  // lives.
  if (!nb::try_cast(h, a, false))
    throw vexakit::TypeError(fmt::format(
        "part {}: {} must be {} array of one dimension, C-contiguous, not {}", at, what, type,
        kind_text(h)));
  return a;
}

// Passing the owner makes the NumPy array hold a reference to it, so the vector's memory outlives
// any view still in use. The vector must not be resized while views exist, since they point
// straight into its buffer.
template <typename T>
OutArray<T> view_of(const std::vector<T>& v, nb::handle owner) {
  size_t shape[1] = {v.size()};
  return OutArray<T>(v.data(), 1, shape, owner);
}

// A neuron count or first id, which the holder keeps in 32 bits: ValueError `refusal` for
// an int outside them, whatever its size.
uint32_t u32_arg(nb::handle h, std::string_view what, const char* refusal) {
  // A non-int raises TypeError here; every int that doesn't fit gets the caller's ValueError
  // below. 4294967295 is accepted, 4294967296 is refused by the comparison, and 2**200 is refused
  // because int_value returns no value for it.
  if (!PyLong_Check(h.ptr())) vexakit::bindings::refuse_int_kind(h, what);
  const auto v = vexakit::bindings::int_value(h);
  if (!v || *v < 0 || *v > UINT32_MAX) throw vexakit::ValueError(refusal);
  return static_cast<uint32_t>(*v);
}

// The range check comes before the cast, so that only 0 and 1 ever become a SynapseValueKind.
SynapseValueKind kind_arg(nb::handle h) {
  if (!PyLong_Check(h.ptr())) vexakit::bindings::refuse_int_kind(h, "kind");
  const auto v = vexakit::bindings::int_value(h);
  if (!v || (*v != 0 && *v != 1)) throw vexakit::ValueError("kind must be 0 or 1");
  return static_cast<SynapseValueKind>(*v);
}

constexpr const char* kNeuronNumRefusal = "neuron_num must fit in 32 bits";

}  // namespace

VEXAKIT_BINDING(brainpylib, 600) {
  // With noconvert, an array of another element type is refused rather than silently converted to
  // int32.
  m.def(
      "id_bounds",
      [](const InArray<int32_t>& ids) { return vexakit::id_bounds(span_of(ids)); },
      nb::arg("ids").noconvert(),
      "(least, greatest) of an int32 array of ids, read once; None for an empty one.");
  // neuron_num and kind arrive as raw handles that also admit None, so that u32_arg and kind_arg
  // can refuse a wrong value with a message naming the argument, instead of a generic signature
  // mismatch.
  nb::class_<ConnectionMatrix>(m, "ConnectionMatrix")
      .def(
          "__init__",
          [](ConnectionMatrix* self, nb::handle neuron_num, const InArray<uint32_t>& indptr,
             const InArray<uint32_t>& indices, const InArray<uint32_t>& values,
             const InArray<uint8_t>& kinds, nb::handle kind, const InArray<uint32_t>& sources) {
            // Both scalars are checked before any array is copied, so a bad one costs nothing.
            const uint32_t n = u32_arg(neuron_num, "neuron_num", kNeuronNumRefusal);
            const SynapseValueKind k = kind_arg(kind);
            // The binding layer hands __init__ uninitialised storage, hence the placement new. If
            // build throws, no object has been constructed there.
            new (self) ConnectionMatrix(ConnectionMatrix::build(n, copy_of(indptr),
                                                                copy_of(indices), copy_of(values),
                                                                copy_of(kinds), k, copy_of(sources)));
          },
          nb::arg("neuron_num").none(), nb::arg("indptr").noconvert(),
          nb::arg("indices").noconvert(), nb::arg("values").noconvert(),
          nb::arg("kinds").noconvert(), nb::arg("kind").none(),
          nb::arg("sources").noconvert())
      .def_static(
          "from_writes",
          [](nb::handle neuron_num, const InArray<uint32_t>& sources,
             const InArray<uint32_t>& destinations, const InArray<uint32_t>& values,
             const InArray<uint8_t>& kinds, nb::handle kind) {
            // The spans borrow from the argument arrays, which the call itself keeps alive until
            // from_writes returns.
            const uint32_t n = u32_arg(neuron_num, "neuron_num", kNeuronNumRefusal);
            return ConnectionMatrix::from_writes(n, span_of(sources), span_of(destinations),
                                                 span_of(values), span_of(kinds), kind_arg(kind));
          },
          nb::arg("neuron_num").none(), nb::arg("sources").noconvert(),
          nb::arg("destinations").noconvert(), nb::arg("values").noconvert(),
          nb::arg("kinds").noconvert(), nb::arg("kind").none())
      .def_static(
          "from_parts",
          [](nb::handle neuron_num_h, const nb::list& parts) {
            const uint32_t neuron_num = u32_arg(neuron_num_h, "neuron_num", kNeuronNumRefusal);
            std::vector<ConnectionMatrix::Part> made;
            made.reserve(parts.size());
            for (nb::handle item : parts) {
              // Each pass appends exactly one part or throws, so the current size is the
              // zero-based position of this part, used in the error messages.
              const size_t at = made.size();
              // Anything but a tuple is replaced by an empty one, and a missing or non-string name
              // leaves `what` empty. Malformed parts thus all fall through to the single TypeError
              // at the end of the chain, and t[0] is read only after the size check.
              const bool tuple = nb::isinstance<nb::tuple>(item);
              const nb::tuple t = tuple ? nb::borrow<nb::tuple>(item) : nb::tuple();
              const bool named = tuple && t.size() > 0 && nb::isinstance<nb::str>(t[0]);
              const std::string what = named ? nb::cast<std::string>(t[0]) : std::string();
              ConnectionMatrix::Part p;
              // The sizes count the name itself: six entries without dst_count, seven with it.
              if (what == "layer" && (t.size() == 6 || t.size() == 7)) {
                p.src0 = u32_arg(t[1], "src0", "first ids must fit in 32 bits");
                p.dst0 = u32_arg(t[2], "dst0", "first ids must fit in 32 bits");
                // An omitted dst_count and an explicit None are treated alike: the field keeps its
                // default.
                if (t.size() == 7 && !t[6].is_none())
                  p.dst_count = u32_arg(t[6], "dst_count", "a destination count must fit in 32 bits");
                // Unlike the other arrays, this one may be converted by the cast: its contents are
                // copied into the part right below, while the temporary still exists.
                const auto indptr = nb::cast<InArray<int64_t>>(t[3]);
                // Must precede the use of indptr.back() further down, which is undefined on an
                // empty vector.
                if (indptr.shape(0) == 0) throw vexakit::ValueError("a layer's indptr is empty");
                p.indptr = copy_of(indptr);
                p.indices = span_of(in_place<int32_t>(t[4], at, "indices", "an int32"));
                // The weight is tried as a Python float first, then as a float32 and a float64
                // array, both without conversion. A Python int matches none of these and is
                // refused.
                nb::handle w = t[5];
                InArray<float> f;
                InArray<double> d;
                if (nb::isinstance<nb::float_>(w))
                  p.weight = nb::cast<double>(w);
                else if (nb::try_cast(w, f, false))
                  p.float_weights = span_of(f);
                else if (nb::try_cast(w, d, false))
                  p.double_weights = span_of(d);
                else
                  throw vexakit::TypeError(fmt::format(
                      "part {}: weight must be a float, or a C-contiguous float32 or float64 "
                      "array of one weight a synapse, not {}", at, kind_text(w)));
                // At most one of the two spans was filled, so the larger size is that of the array
                // given; for a scalar weight both are empty and the check below is skipped.
                const size_t weights = std::max(p.float_weights.size(), p.double_weights.size());
                // The last indptr entry is the synapse count: with indptr [0, 2, 5], four weights
                // are refused and five or more pass. Clamping at 0 keeps a negative entry from
                // turning into a huge unsigned number in the comparison.
                if (!nb::isinstance<nb::float_>(w) &&
                    weights < static_cast<uint64_t>(std::max<int64_t>(p.indptr.back(), 0)))
                  throw vexakit::ValueError(fmt::format("part {}: fewer weights than its {} synapses",
                                                        at, p.indptr.back()));
              } else if (what == "writes" && t.size() == 5) {
                // All three arrays are read in place, so each must already be uint32; the position
                // and name passed along let the refusal point at the exact one.
                p.sources = span_of(in_place<uint32_t>(t[1], at, "sources", "a uint32"));
                p.destinations = span_of(in_place<uint32_t>(t[2], at, "destinations", "a uint32"));
                p.values = span_of(in_place<uint32_t>(t[3], at, "values", "a uint32"));
                p.kind = kind_arg(t[4]);
              } else {
                // Reached for a non-tuple, an unknown name, or a known name with the wrong number
                // of entries.
                throw vexakit::TypeError(
                    "a part is ('layer', src0, dst0, indptr, indices, weight[, dst_count]) or "
                    "('writes', sources, destinations, values, kind)");
              }
              // Moving the part leaves its spans valid, since they point into the NumPy arrays and
              // not into the part.
              made.push_back(std::move(p));
            }
            // The parts still refer to the callers' arrays here; the `parts` list holds those
            // arrays through the call.
            return ConnectionMatrix::from_parts(neuron_num, made);
          },
          nb::arg("neuron_num").none(), nb::arg("parts"),
          "The holder of the parts' synapses, merged as from_writes merges writes: "
          "('layer', src0, dst0, indptr int64, indices int32, weight: a float or a float32 or "
          "float64 array, one a synapse[, dst_count: its destination ids lie below it, or "
          "None]) read in place, ('writes', sources, destinations, values, kind) uint32 "
          "arrays.")
      .def_ro("neuron_num", &ConnectionMatrix::neuron_num)
      .def_prop_ro("kind", [](const ConnectionMatrix& c) { return static_cast<int>(c.kind); })
      .def("__len__", &ConnectionMatrix::size)
      .def_prop_ro("indptr", [](nb::handle self) {
        // The getter takes the Python object rather than a C++ reference because view_of needs it
        // as the owner. Each access makes a new array over the same memory, without copying
        // elements; the getters below work the same way.
        return view_of(nb::cast<const ConnectionMatrix&>(self).indptr, self);
      })
      .def_prop_ro("indices", [](nb::handle self) {
        return view_of(nb::cast<const ConnectionMatrix&>(self).indices, self);
      })
      .def_prop_ro("values", [](nb::handle self) {
        return view_of(nb::cast<const ConnectionMatrix&>(self).values, self);
      })
      .def_prop_ro("kinds", [](nb::handle self) {
        return view_of(nb::cast<const ConnectionMatrix&>(self).kinds, self);
      })
      .def_prop_ro("sources", [](nb::handle self) {
        return view_of(nb::cast<const ConnectionMatrix&>(self).sources, self);
      })
      .def("has_row", &ConnectionMatrix::has_row, nb::arg("source"))
      .def("row", &ConnectionMatrix::row, nb::arg("source"))
      .def("find", &ConnectionMatrix::find, nb::arg("source"), nb::arg("destination"));
}
