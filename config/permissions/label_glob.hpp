// Glob patterns over window and web-view labels: the whole
// label must match; a character matches itself, case-sensitively; `*` matches any run of
// characters (the empty run too), `?` any one character, and `[set]` one character of the
// set. A set lists characters and ranges (`[a-z0-9]`), `[!...]` negates it, and a `]` right
// after the opening `[` (or `[!`) is a member. Characters are Unicode code points (UTF-8).
//
// Compile errors: an empty pattern, an unclosed `[`, a reversed range (`[z-a]`), and a
// pattern that is not valid UTF-8.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::config {

class LabelGlob {
 public:
  static Result<LabelGlob> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const LabelGlob& a, const LabelGlob& b) { return a.text_ == b.text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyRun, AnyOne, Set };
    Kind kind = Kind::Literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::string text_;
  bool literal_ = false;      // no wildcard at all: a plain byte compare
  bool prefix_only_ = false;  // literal text then one trailing `*` ("aux-*"): a prefix compare
  std::string prefix_;
  std::vector<Token> tokens_;
};

}  // namespace kiv::config
