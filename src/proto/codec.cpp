/*
 * Implements the out-of-line parts of the codec layer: taking bytes from a Reader, building each
 * kind of CodecError, appending contexts and rendering an error on one line. The factories fix
 * kind and position and then fill either the message or the list of failed alternatives; render
 * nests each alternative's own rendering and lists contexts in the order they were added,
 * innermost first.
 */
#include "proto/codec.hpp"

#include <string_view>

namespace vor::proto {

// Fails before moving, so the position stays put; e.g. at pos 3 of 5 bytes, take(4) gives Eof at 3
// with "needed 4 bytes, 2 left".
Result<std::span<const std::uint8_t>, CodecError> Reader::take(std::size_t n) {
  if (n > remaining()) return err(CodecError::eof(pos_, n, remaining()));
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CodecError::CodecError(Kind kind, std::size_t pos) : kind_(kind), pos_(pos) {}

CodecError CodecError::assertion(std::size_t pos, std::string message) {
  CodecError e(Kind::Assert, pos);
  e.message_ = std::move(message);
  return e;
}

// Shares the NoVariant kind with no_variant but carries a message naming the value instead of a
// list of alternatives.
CodecError CodecError::unexpected_value(std::size_t pos, std::string message) {
  CodecError e(Kind::NoVariant, pos);
  e.message_ = std::move(message);
  return e;
}

CodecError CodecError::no_variant(std::size_t pos, std::vector<VariantFailure> variants) {
  CodecError e(Kind::NoVariant, pos);
  e.variants_ = std::move(variants);
  return e;
}

CodecError CodecError::eof(std::size_t pos, std::size_t wanted, std::size_t left) {
  CodecError e(Kind::Eof, pos);
  e.message_ = "needed " + std::to_string(wanted) + " bytes, " + std::to_string(left) + " left";
  return e;
}

CodecError& CodecError::add_context(std::string text, std::source_location where) & {
  contexts_.push_back({std::move(text), where});
  return *this;
}

// Lets a temporary error, as from std::move(v).error(), gain its context and move on outwards
// without a copy.
CodecError&& CodecError::add_context(std::string text, std::source_location where) && {
  contexts_.push_back({std::move(text), where});
  return std::move(*this);
}

namespace {

const char* kind_name(CodecError::Kind k) {
  switch (k) {
    case CodecError::Kind::Assert: return "Assert";
    case CodecError::Kind::NoVariant: return "NoVariant";
    case CodecError::Kind::Eof: return "Eof";
  }
  // Reached only if k holds a value outside the three enumerators.
  return "?";
}

// The build passes absolute paths; the file name is all a reader needs to find the field.
std::string_view base_name(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void CodecError::render(std::string& out) const {
  out += kind_name(kind_);
  out += " at ";
  out += std::to_string(pos_);
  if (!message_.empty()) {
    out += ' ';
    out += debug_quoted(message_);
  }
  if (!variants_.empty()) {
    out += " [";
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      if (i) out += ", ";
      out += variants_[i].name;
      out += ": ";
      // Recursive, so an alternative's nested variants and contexts appear inside its own entry.
      variants_[i].error.render(out);
    }
    out += ']';
  }
  if (!contexts_.empty()) {
    out += " (";
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (i) out += "; ";
      out += contexts_[i].text;
      out += " at ";
      out += base_name(contexts_[i].where.file_name());
      out += ':';
      out += std::to_string(contexts_[i].where.line());
    }
    out += ')';
  }
}

std::string CodecError::debug() const {
  std::string out;
  render(out);
  return out;
}

}  // namespace vor::proto
