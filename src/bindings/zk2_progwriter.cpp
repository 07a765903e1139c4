// Instruction images for the zk2 compiler drivers (vexakit.SNNCompiler.zk2_progwriter):
// a program list as the words an NPU loads (zk2.program_words), and the per-NPU image files.
#include <nanobind/stl/filesystem.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/bind_util.hpp"
#include "bindings/common.hpp"
#include "vexakit/SNNCompiler/zk2_progwriter.hpp"
#include "vexakit/support/bitword.hpp"
#include "vexakit/support/errors.hpp"

using namespace vexakit;
using namespace vexakit::zk2;
using namespace vexakit::bindings;
using namespace nb::literals;

namespace {

using WordReader = uint64_t (*)(nb::handle);

template <class T>
uint64_t read_bound(nb::handle element) {
  return word_value(ProgramElement{nb::cast<std::shared_ptr<T>>(element)});
}

// The bound element kinds, known by the property that gives their text: an element whose
// class still has that property is read from its C++ object, one whose class replaced it
// (or any other Python object) through the text it gives.
struct BoundReaders {
  std::array<std::pair<nb::object, WordReader>, 6> kinds;

  BoundReaders()
      : kinds{{{text_property(nb::type<UOP_RW>()), &read_bound<UOP_RW>},
               {text_property(nb::type<UOP_ASSIGN_I>()), &read_bound<UOP_ASSIGN_I>},
               {text_property(nb::type<UOP_ASSIGN_R>()), &read_bound<UOP_ASSIGN_R>},
               {text_property(nb::type<UOP_RC>()), &read_bound<UOP_RC>},
               {text_property(nb::type<UOP_IC>()), &read_bound<UOP_IC>},
               {text_property(nb::type<UOPzk2>()), &read_bound<UOPzk2>}}} {}

  static nb::object text_property(nb::handle cls) {
    return nb::getattr(cls, "bin_value_for_uop", nb::none());
  }

  WordReader reader_for(nb::handle element) const {
    const nb::object property = text_property(element.type());
    if (property.is_none()) return nullptr;
    for (const auto& [p, reader] : kinds)
      if (property.is(p)) return reader;
    return nullptr;
  }
};

uint64_t read_text(nb::handle element, size_t position) {
  const nb::object text = nb::getattr(element, "bin_value_for_uop");
  if (!nb::isinstance<nb::str>(text))
    throw TypeError(fmt::format("instruction word {}: bin_value_for_uop is {}, not text",
                                position, py_type_repr(text)));
  const std::string bits = nb::cast<std::string>(text);
  if (bits.size() != 64 || bits.find_first_not_of("01") != std::string::npos)
    throw ValueError(fmt::format("instruction word {} is not 64 binary digits: {}", position,
                                 py_quote(bits)));
  return bits_to_u64(bits);
}

// The image of a program list. Its length is checked before any element is read.
InstructionImage image_of(nb::handle program) {
  check_program_fits(nb::len(program));
  const BoundReaders readers;
  std::vector<uint64_t> words;
  words.reserve(kNpuProgramWords);
  for (nb::handle element : nb::iter(program)) {
    const WordReader reader = readers.reader_for(element);
    words.push_back(reader ? reader(element) : read_text(element, words.size()));
    check_program_fits(words.size());
  }
  return InstructionImage::from_words(words);
}

}  // namespace

VEXAKIT_BINDING(zk2_progwriter, 560) {
  m.attr("NPUS_PER_TILE") = kNpusPerTile;
  m.attr("IMAGE_BYTES") = kNpuProgramWords * 8;  // a binary instruction image

  nb::enum_<ImageForm>(m, "ImageForm")
      .value("BINARY", ImageForm::Binary)
      .value("TEXT", ImageForm::Text);

  nb::class_<InstructionImage>(m, "InstructionImage",
                               "The words an NPU loads: a program, then zero words.");

  m.def("instruction_image", &image_of, "program"_a,
        "The image of a program list: ValueError for a program longer than an NPU's "
        "instruction memory or "
        "an element whose text is not 64 binary digits.");
  m.def("npu_image_name", &npu_image_name, "prefix"_a, "npu_id"_a, "form"_a);
  m.def("write_npu_images", &write_npu_images, "image"_a, "dir"_a, "npu_num"_a.noconvert(),
        "form"_a, "prefix"_a, nb::call_guard<nb::gil_scoped_release>(),
        "Writes the image for NPUs 0 to npu_num - 1 into dir, each file replaced whole.");
}
