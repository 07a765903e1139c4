// A tree of the kit's inside a directory (a run's input spikes, such as
// "spike_injected" or "spike_in" in an image directory), replaced whole, extended or
// removed while runs may read it and writers may be killed; and a file of the kit's
// beside it (the spike writer's log), by the same lock and parts.
//
// The writer holds the directory's lock (dir_lock.hpp) exclusively: runs that read the
// directory hold it shared, so a run reads one tree whole, never part of two. The new
// tree is written beside the old one, in ".<name>.part-<pid>-<n>" made fresh in the
// directory (opened by descriptor, never through a link; the kit's marker written first),
// and takes the old one's place in one exchange; the old tree then goes with its marker
// last. Whatever stops the writer, the name holds the old tree or the new one whole, and
// what it left (a part, marked) goes with the next writer, named in a warning; a part
// without the mark is named and left. A directory made read-only, a link or a tree the
// kit did not make at the name refuse the write by name before anything is changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexakit {

// A file of the tree: its path below the tree ("step1/tile0_npu0.bin") and its bytes.
using TreeFile = std::pair<std::string, std::string>;

// Replaces the tree `name` in `dir` (an existing directory) whole by one holding `files`
// (and the kit's marker), taking `dir`'s lock as `work` ("spike writer").
void replace_kit_tree(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<TreeFile>& files, std::string_view work);

// Removes the tree `name` in `dir` under the same lock and rule; false where none stands
// there.
bool remove_kit_tree(const std::filesystem::path& dir, const std::string& name,
                     std::string_view work);

// Makes the tree `name` in `dir` where it is missing (marked, and put in place whole as a
// replacement puts it), and the directories <stem>1 .. <stem><count> in it where they are
// missing; nothing already there is removed. A link at its name or in the way, a tree the
// kit did not make (unmarked and not empty; an empty one is marked), one of another
// user's or one made read-only refuse the work by name.
void extend_kit_tree(const std::filesystem::path& dir, const std::string& name,
                     const std::string& stem, int64_t count, std::string_view work);

// A file of the kit's in `dir` (a spike writer's log) replaced whole by `bytes` under the
// same lock: written in a part of the kit's beside it (".<name>.part-<pid>-<n>", marked)
// and renamed in from there, whatever stood at its name (a link too) replaced, never
// written through. What a stopped writer left goes with the next one, named.
void replace_kit_file(const std::filesystem::path& dir, const std::string& name,
                      std::string_view bytes, std::string_view work);
// Removes that file (a link as a link) and what stopped writers of it left; false where
// nothing stands at its name.
bool remove_kit_file(const std::filesystem::path& dir, const std::string& name,
                     std::string_view work);

}  // namespace vexakit
