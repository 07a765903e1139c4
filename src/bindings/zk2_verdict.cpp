// The zk2 verdict: result arrays against the software reference (behind
// vexakit.BrainpyLib.zk2_verdict). The Python side maps the arrays from their files; each
// row is converted, compared and every report line made here.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/zk2_compare.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;

namespace {

// A [step × neuron] array of any element type the comparison reads, in place.
using Steps = nb::ndarray<nb::ro, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using Line = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

ElementType element_type(const Steps& a, const char* name) {
  const nb::dlpack::dtype t = a.dtype();
  using Code = nb::dlpack::dtype_code;
  if (t.lanes == 1) {
    switch (static_cast<Code>(t.code)) {
      case Code::Bool:
        if (t.bits == 8) return ElementType::Bool;
        break;
      case Code::Int:
        switch (t.bits) {
          case 8: return ElementType::Int8;
          case 16: return ElementType::Int16;
          case 32: return ElementType::Int32;
          case 64: return ElementType::Int64;
        }
        break;
      case Code::UInt:
        switch (t.bits) {
          case 8: return ElementType::UInt8;
          case 16: return ElementType::UInt16;
          case 32: return ElementType::UInt32;
          case 64: return ElementType::UInt64;
        }
        break;
      case Code::Float:
        if (t.bits == 32) return ElementType::Float32;
        if (t.bits == 64) return ElementType::Float64;
        break;
      default:
        break;
    }
  }
  throw TypeError(std::string(name) +
                  " must hold booleans, integers of 8 to 64 bits, float32 or float64");
}

std::optional<StepMatrix> steps(const std::optional<Steps>& a, const char* name) {
  if (!a) return std::nullopt;
  return StepMatrix{a->data(), element_type(*a, name), static_cast<int64_t>(a->shape(0)),
                    static_cast<int64_t>(a->shape(1))};
}

template <class T>
std::optional<verdict::Row<T>> line(const std::optional<Line<T>>& a) {
  if (!a) return std::nullopt;
  return verdict::Row<T>{a->data(), static_cast<int64_t>(a->shape(0))};
}

}  // namespace

VEXAKIT_BINDING(zk2_compare, 611) {
  m.def(
      "compare_steps",
      [](std::optional<Steps> hw_s, std::optional<Steps> sw_s, std::optional<Steps> hw_v,
         std::optional<Steps> sw_v, std::optional<Steps> hw_wacc1,
         std::optional<Steps> sw_wacc1, nb::handle last_step, double max_diff, bool print_log,
         nb::handle neurons_per_npu) {
        StepArrays a{steps(hw_s, "hw_s"),   steps(sw_s, "sw_s"),
                     steps(hw_v, "hw_v"),   steps(sw_v, "sw_v"),
                     steps(hw_wacc1, "hw_wacc1"), steps(sw_wacc1, "sw_wacc1")};
        return compare_steps(a, bindings::int_arg_as<int64_t>(last_step, "nStep"), max_diff,
                             print_log,
                             bindings::int_arg_as<int64_t>(neurons_per_npu, "nNeuron_per_npu"));
      },
      nb::arg("hw_s").none(), nb::arg("sw_s").none(), nb::arg("hw_v").none(),
      nb::arg("sw_v").none(), nb::arg("hw_wacc1").none(), nb::arg("sw_wacc1").none(),
      nb::arg("nStep").none(), nb::arg("max_diff"), nb::arg("print_log"),
      nb::arg("neurons_per_npu").none());
  m.def(
      "compare_replicas",
      [](std::optional<Line<int32_t>> hw_s, std::optional<Line<int32_t>> sw_s,
         std::optional<Line<float>> hw_v, std::optional<Line<float>> sw_v, double max_diff,
         bool print_log, nb::handle neurons_per_npu, const bindings::OsText& upload_dir) {
        ReplicaRows r{line(hw_s), line(sw_s), line(hw_v), line(sw_v)};
        return compare_replicas(r, max_diff, print_log,
                                bindings::int_arg_as<int64_t>(neurons_per_npu, "nNeuron_per_npu"),
                                upload_dir);
      },
      nb::arg("hw_s").none(), nb::arg("sw_s").none(), nb::arg("hw_v").none(),
      nb::arg("sw_v").none(), nb::arg("max_diff"), nb::arg("print_log"),
      nb::arg("neurons_per_npu").none(), nb::arg("upload_dir"));
}
