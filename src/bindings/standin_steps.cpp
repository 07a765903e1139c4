// The stand-in's computed runs: each step's dumps handed to a writer thread, formatted and
// written there while the engine computes the next step (behind vexakit.standin).
#include <nanobind/ndarray.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings/common.hpp"
#include "vexakit/BrainpyLib/standin_steps.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/tree_writer_thread.hpp"

using namespace vexakit;

namespace {

// The const element type lets read-only arrays through and keeps this code from writing to them.
// Without a c_contig tag in Shape an array may have any strides, so it must be read through view()
// or after checking them.
template <typename T, typename... Shape>
using In = nb::ndarray<const T, nb::device::cpu, Shape...>;

constexpr int64_t kNcus = chip_sheet::kZk2.npu_ncus;  // an NPU's lines, in whole runs of them
constexpr size_t kZk1LineWords = chip_sheet::kZk1.line_words;

// zk1 steps whose jobs have run, kept for the next steps: their arrays are as large each
// step, and a new one's would be cleared and mapped again every step.
struct Zk1Steps {
  // Guards free, because take runs on the thread that calls from Python while give_back runs
  // inside a job on the writer thread.
  std::mutex mutex;
  std::vector<std::shared_ptr<Zk1EngineStep>> free;

  // A reused step still holds the previous step's values, so the caller has to overwrite every
  // field the writer reads. A new one is made only when none is free, so the list never grows past
  // the largest number of steps in use at once.
  std::shared_ptr<Zk1EngineStep> take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return std::make_shared<Zk1EngineStep>();
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  }
  // Call this only when the job has finished reading the step, since the next take may hand it out
  // to be overwritten.
  void give_back(std::shared_ptr<Zk1EngineStep> s) {
    std::lock_guard lock(mutex);
    free.push_back(std::move(s));
  }
};

// The writer thread over a tree writer that Python holds (kept alive with it).
struct StepWriter {
  // Shared rather than owned outright, because each queued zk1 job holds it too and gives its step
  // back through it.
  std::shared_ptr<Zk1Steps> zk1_steps = std::make_shared<Zk1Steps>();
  // Null once the writer is closed; open() turns that into an error for every later submit or
  // finish.
  std::unique_ptr<TreeWriterThread> thread;

  TreeWriterThread& open() {
    if (!thread) throw RuntimeError("the step writer is closed");
    return *thread;
  }
};

// Zero passes and -1 raises ValueError with the name in what. The sign has to be tested before the
// cast, which would turn -1 into a huge count.
size_t checked_count(int64_t value, const char* what) {
  if (value < 0) throw ValueError(std::string(what) + " must be 0 or more, not " +
                                  std::to_string(value));
  return static_cast<size_t>(value);
}

// open() runs first, while the GIL is still held, so a closed writer is reported before anything
// is queued. The GIL is then released so that other Python threads can run should submit have to
// wait. The job runs on another thread, so it must not capture Python objects.
void submit(StepWriter& w, std::function<void(TreeWriter&, std::string&)> job) {
  TreeWriterThread& thread = w.open();
  nb::gil_scoped_release released;
  thread.submit(std::move(job));
}

}  // namespace

VEXAKIT_BINDING(standin_steps, 615) {
  nb::class_<StepWriter>(m, "StepWriter")
      .def(
          "__init__",
          [](StepWriter* self, TreeWriter& tree, int64_t depth) {
            // Both ends are allowed: 1 and 64 pass, 0 and 65 are refused.
            if (depth < 1 || depth > 64)
              throw ValueError("depth must be 1 to 64, not " + std::to_string(depth));
            // The thread works on the tree by reference, which is why keep_alive ties the Python
            // tree object to the life of this writer.
            new (self) StepWriter{std::make_shared<Zk1Steps>(),
                                  std::make_unique<TreeWriterThread>(tree, depth)};
          },
          nb::arg("tree"), nb::arg("depth") = 2, nb::keep_alive<1, 2>())
      .def(
          "zk2",
          [](StepWriter& w, int64_t step, int64_t per_npu, const In<float, nb::ndim<2>>& slots,
             const In<uint32_t, nb::ndim<2>, nb::c_contig>& header,
             const In<bool, nb::ndim<1>, nb::c_contig>& spikes, bool save_ncu) {
            // Everything the job needs is copied into this step, because the job may run after the
            // call has returned and the caller's arrays have changed.
            auto s = std::make_shared<Zk2EngineStep>();
            s->step = static_cast<int64_t>(checked_count(step, "step"));
            s->per_npu = per_npu;
            s->save_ncu = save_ncu;
            const size_t lines = spikes.shape(0);
            // The spike flags set the line count that the other arrays must match. per_npu <= 0 is
            // tested before both remainders, which rules out a division by zero. With per_npu at 2
            // * kNcus, 4 * kNcus lines make two NPUs and pass, while 3 * kNcus are refused.
            if (slots.shape(0) != 6 || slots.shape(1) != lines || header.shape(0) != lines ||
                header.shape(1) != 2 || per_npu <= 0 || per_npu % kNcus ||
                lines % static_cast<size_t>(per_npu))
              throw ValueError("a zk2 step takes 6 page slots, 2 header words and a spike "
                               "flag for each of its lines, whole NPUs of a multiple of " +
                               std::to_string(kNcus) + " lines");
            s->lines = static_cast<int64_t>(lines);
            s->slots.resize(6 * lines);
            const auto view = slots.view();
            for (size_t k = 0; k < 6; ++k)
              for (size_t i = 0; i < lines; ++i) s->slots[k * lines + i] = view(k, i);
            s->header.assign(header.data(), header.data() + 2 * lines);
            s->spikes.assign(reinterpret_cast<const uint8_t*>(spikes.data()),
                             reinterpret_cast<const uint8_t*>(spikes.data()) + lines);
            submit(w, [s](TreeWriter& tree, std::string& buffer) {
              write_zk2_engine_step(tree, *s, buffer);
            });
          },
          nb::arg("step"), nb::arg("per_npu"), nb::arg("slots"), nb::arg("header"),
          nb::arg("spikes"), nb::arg("save_ncu"))
      .def(
          "zk1",
          [](StepWriter& w, int64_t step, int64_t tile_neurons, int64_t tile_lines,
             const In<uint32_t, nb::ndim<2>>& lines,
             const In<uint32_t, nb::ndim<2>, nb::c_contig>& rest,
             const In<bool, nb::ndim<1>, nb::c_contig>& spikes) {
            // A step refused by the checks below is not given back; it is simply freed, and a
            // later take makes another.
            auto s = w.zk1_steps->take();
            s->step = static_cast<int64_t>(checked_count(step, "step"));
            const size_t total = spikes.shape(0), neurons = lines.shape(0);
            constexpr size_t L = kZk1LineWords;
            // The first two tests together make tile_lines positive before it divides total.
            // Unlike zk2, an empty step is refused. With tile_lines at 8, a total of 24 gives 3
            // tiles and 20 is an error.
            if (tile_neurons <= 0 || tile_lines < tile_neurons || lines.shape(1) != L ||
                rest.shape(1) != L || neurons + rest.shape(0) != total || total == 0 ||
                total % static_cast<size_t>(tile_lines))
              throw ValueError("a zk1 step takes the " + std::to_string(L) +
                               " memory words of each line of its whole tiles (the neurons' "
                               "lines, then the rest) and a spike flag for each");
            s->tile_neurons = tile_neurons;
            s->tile_lines = tile_lines;
            s->tiles = static_cast<int64_t>(total) / tile_lines;
            // The neurons' lines from the engine's own rows (each word of every line in a
            // row, which the lines' view shows whole), then the rest.
            s->memory.resize(L * total);
            if (neurons && lines.stride(0) == 1 &&
                lines.stride(1) == static_cast<int64_t>(neurons)) {
              zk1_lines_of_words(lines.data(), neurons, s->memory.data());
            } else if (lines.stride(0) == static_cast<int64_t>(L) && lines.stride(1) == 1) {
              // Here the lines are already packed one after another, L words each, so a straight
              // copy gives the layout wanted.
              std::copy(lines.data(), lines.data() + L * neurons, s->memory.begin());
            } else {
              // Any other stride pattern is read element by element, ending in the same layout:
              // word k of line i at L * i + k.
              const auto view = lines.view();
              for (size_t i = 0; i < neurons; ++i)
                for (size_t k = 0; k < L; ++k) s->memory[L * i + k] = view(i, k);
            }
            // The rest begins right after the neurons' L * neurons words. The shape check made
            // both parts add up to total, so together they overwrite all of a reused memory array.
            std::copy(rest.data(), rest.data() + L * rest.shape(0),
                      s->memory.begin() + static_cast<int64_t>(L * neurons));
            s->spikes.assign(reinterpret_cast<const uint8_t*>(spikes.data()),
                             reinterpret_cast<const uint8_t*>(spikes.data()) + total);
            // The job holds the step and the pool themselves, not the StepWriter. The step goes
            // back only after the write, since an earlier return would let the next call overwrite
            // it.
            submit(w, [s, steps = w.zk1_steps](TreeWriter& tree, std::string& buffer) {
              write_zk1_engine_step(tree, *s, buffer);
              steps->give_back(s);
            });
          },
          nb::arg("step"), nb::arg("tile_neurons"), nb::arg("tile_lines"), nb::arg("lines"),
          nb::arg("rest"),
          nb::arg("spikes"))
      .def(
          "finish",
          [](StepWriter& w) {
            // As in submit, the closed check comes before the GIL is released, so waiting for the
            // writer does not hold up other Python threads.
            TreeWriterThread& thread = w.open();
            nb::gil_scoped_release released;
            thread.finish();
          })
      .def("close", [](StepWriter& w) {
        // The thread object is destroyed without the GIL, as that may take time. Closing twice is
        // harmless because resetting an empty pointer does nothing.
        nb::gil_scoped_release released;
        w.thread.reset();
      });
}
