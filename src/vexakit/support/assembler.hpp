// The assembler framework every chip generation shares: assembler text is cut into
// statement texts, and each is offered to the statement kinds in their order until one
// builds it. A kind refuses a text that is not its own with the target's parse error or
// a grammar mismatch; any other error ends the assembly unchanged.
//
// Assembly is lazy: a statement is built only when the consumer asks for it, so the
// statements before a bad line are handed out before its error surfaces.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/grammar.hpp"

namespace vexakit {

template <class Stmt, class Regs, class ParseError>
class Assembler {
 public:
  using StmtPtr = std::shared_ptr<Stmt>;
  using RegsPtr = std::shared_ptr<Regs>;

  // One statement kind: builds the statement of a text or refuses it.
  struct Kind {
    std::string name;
    std::function<StmtPtr(std::string_view text, Regs& regs)> make;
  };
  // Cuts assembler text into statement texts, cleaned of labels and comments; empty
  // texts are skipped.
  using Splitter = std::function<std::vector<std::string>(std::string_view expr)>;

  Assembler(std::vector<Kind> kinds, Splitter split, std::string unparsable_prefix)
      : kinds_(std::move(kinds)), split_(std::move(split)),
        unparsable_prefix_(std::move(unparsable_prefix)) {}

  const std::vector<Kind>& kinds() const { return kinds_; }

  // The statement of one cleaned text: the first kind that accepts it builds it.
  StmtPtr assemble_one(std::string_view text, Regs& regs) const {
    for (const auto& kind : kinds_) {
      try {
        return kind.make(text, regs);
      } catch (const ParseError&) {
      } catch (const grammar::Mismatch&) {
      }
    }
    throw ParseError(unparsable_prefix_ + std::string(text));
  }

  class Sequence {
   public:
    Sequence(const Assembler* assembler, std::vector<std::string> texts, RegsPtr regs)
        : assembler_(assembler), texts_(std::move(texts)), regs_(std::move(regs)) {}

    // The next statement, or nothing after the last; an error ends the sequence.
    std::optional<StmtPtr> next() {
      while (pos_ < texts_.size()) {
        const std::string& text = texts_[pos_++];
        if (text.empty()) continue;
        try {
          return assembler_->assemble_one(text, *regs_);
        } catch (...) {
          pos_ = texts_.size();
          throw;
        }
      }
      return std::nullopt;
    }

    std::vector<StmtPtr> collect() {
      std::vector<StmtPtr> out;
      while (auto s = next()) out.push_back(std::move(*s));
      return out;
    }

   private:
    const Assembler* assembler_;
    std::vector<std::string> texts_;
    size_t pos_ = 0;
    RegsPtr regs_;
  };

  Sequence assemble(std::string_view expr, RegsPtr regs) const {
    return Sequence(this, split_(expr), std::move(regs));
  }

 private:
  std::vector<Kind> kinds_;
  Splitter split_;
  std::string unparsable_prefix_;
};

}  // namespace vexakit
