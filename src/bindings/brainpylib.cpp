// The connection matrix holder: built from the extraction's NumPy arrays (read in place
// by from_writes, copied once by the constructor from ready CSR arrays),
// read back as read-only NumPy views that keep the holder alive.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/connection_matrix.hpp"
#include "vexakit/support/errors.hpp"

using vexakit::ConnectionMatrix;
using vexakit::SynapseValueKind;

namespace {

template <typename T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <typename T>
using OutArray = nb::ndarray<nb::numpy, const T, nb::ndim<1>>;

template <typename T>
std::vector<T> copy_of(const InArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

template <typename T>
std::span<const T> span_of(const InArray<T>& a) {
  return std::span<const T>(a.data(), a.shape(0));
}

template <typename T>
OutArray<T> view_of(const std::vector<T>& v, nb::handle owner) {
  size_t shape[1] = {v.size()};
  return OutArray<T>(v.data(), 1, shape, owner);
}

}  // namespace

VEXAKIT_BINDING(brainpylib, 600) {
  nb::class_<ConnectionMatrix>(m, "ConnectionMatrix")
      .def(
          "__init__",
          [](ConnectionMatrix* self, vexakit::PyInt neuron_num, const InArray<uint32_t>& indptr,
             const InArray<uint32_t>& indices, const InArray<uint32_t>& values,
             const InArray<uint8_t>& kinds, vexakit::PyInt kind,
             const InArray<uint32_t>& sources) {
            if (neuron_num < 0 || neuron_num > UINT32_MAX)
              throw vexakit::ValueError("neuron_num must fit in 32 bits");
            if (kind != 0 && kind != 1) throw vexakit::ValueError("kind must be 0 or 1");
            new (self) ConnectionMatrix(ConnectionMatrix::build(
                static_cast<uint32_t>(neuron_num), copy_of(indptr), copy_of(indices),
                copy_of(values), copy_of(kinds), static_cast<SynapseValueKind>(kind),
                copy_of(sources)));
          },
          nb::arg("neuron_num").noconvert(), nb::arg("indptr").noconvert(),
          nb::arg("indices").noconvert(), nb::arg("values").noconvert(),
          nb::arg("kinds").noconvert(), nb::arg("kind").noconvert(),
          nb::arg("sources").noconvert())
      .def_static(
          "from_writes",
          [](vexakit::PyInt neuron_num, const InArray<uint32_t>& sources,
             const InArray<uint32_t>& destinations, const InArray<uint32_t>& values,
             const InArray<uint8_t>& kinds, vexakit::PyInt kind) {
            if (neuron_num < 0 || neuron_num > UINT32_MAX)
              throw vexakit::ValueError("neuron_num must fit in 32 bits");
            if (kind != 0 && kind != 1) throw vexakit::ValueError("kind must be 0 or 1");
            return ConnectionMatrix::from_writes(
                static_cast<uint32_t>(neuron_num), span_of(sources), span_of(destinations),
                span_of(values), span_of(kinds), static_cast<SynapseValueKind>(kind));
          },
          nb::arg("neuron_num").noconvert(), nb::arg("sources").noconvert(),
          nb::arg("destinations").noconvert(), nb::arg("values").noconvert(),
          nb::arg("kinds").noconvert(), nb::arg("kind").noconvert())
      .def_static(
          "from_parts",
          [](vexakit::PyInt neuron_num, const nb::list& parts) {
            if (neuron_num < 0 || neuron_num > UINT32_MAX)
              throw vexakit::ValueError("neuron_num must fit in 32 bits");
            std::vector<ConnectionMatrix::Part> made;
            made.reserve(parts.size());
            for (nb::handle item : parts) {
              const nb::tuple t = nb::cast<nb::tuple>(item);
              ConnectionMatrix::Part p;
              const std::string what = nb::cast<std::string>(t[0]);
              if (what == "layer" && t.size() == 6) {
                const auto src0 = nb::cast<vexakit::PyInt>(t[1]);
                const auto dst0 = nb::cast<vexakit::PyInt>(t[2]);
                if (src0 < 0 || src0 > UINT32_MAX || dst0 < 0 || dst0 > UINT32_MAX)
                  throw vexakit::ValueError("first ids must fit in 32 bits");
                p.src0 = static_cast<uint32_t>(src0);
                p.dst0 = static_cast<uint32_t>(dst0);
                const auto indptr = nb::cast<InArray<int64_t>>(t[3]);
                if (indptr.shape(0) == 0) throw vexakit::ValueError("a layer's indptr is empty");
                p.indptr = copy_of(indptr);
                p.indices = span_of(nb::cast<InArray<int32_t>>(t[4]));
                nb::handle w = t[5];
                if (nb::isinstance<nb::float_>(w))
                  p.weight = nb::cast<double>(w);
                else if (InArray<float> f; nb::try_cast(w, f))
                  p.float_weights = span_of(f);
                else
                  p.double_weights = span_of(nb::cast<InArray<double>>(w));
              } else if (what == "writes" && t.size() == 5) {
                p.sources = span_of(nb::cast<InArray<uint32_t>>(t[1]));
                p.destinations = span_of(nb::cast<InArray<uint32_t>>(t[2]));
                p.values = span_of(nb::cast<InArray<uint32_t>>(t[3]));
                const auto kind = nb::cast<vexakit::PyInt>(t[4]);
                if (kind != 0 && kind != 1) throw vexakit::ValueError("kind must be 0 or 1");
                p.kind = static_cast<SynapseValueKind>(kind);
              } else {
                throw vexakit::TypeError(
                    "a part is ('layer', src0, dst0, indptr, indices, weight) or ('writes', "
                    "sources, destinations, values, kind)");
              }
              made.push_back(std::move(p));
            }
            return ConnectionMatrix::from_parts(static_cast<uint32_t>(neuron_num), made);
          },
          nb::arg("neuron_num").noconvert(), nb::arg("parts"),
          "The holder of the parts' synapses, merged as from_writes merges writes: "
          "('layer', src0, dst0, indptr int64, indices int32, weight: a float or a float32 or "
          "float64 array, one a synapse) read in place, ('writes', sources, destinations, "
          "values, kind) uint32 arrays.")
      .def_ro("neuron_num", &ConnectionMatrix::neuron_num)
      .def_prop_ro("kind", [](const ConnectionMatrix& c) { return static_cast<int>(c.kind); })
      .def("__len__", &ConnectionMatrix::size)
      .def_prop_ro("indptr", [](nb::handle self) {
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
