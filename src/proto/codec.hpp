#pragma once
// Declarative record layer for fixed binary frames.
//
// A frame type is described once, as the ordered list of its fields (record), or the ordered
// list of its alternatives with their guards (variant); the description then reads, writes and
// renders values of the type. Reading an alternative that fails falls through to the next one;
// when none fits, the error lists every alternative with its own failure. Every failure that
// passes through a field gains a context ("While parsing field 'x' in Y") with the source
// location of that field's description, innermost first.
//
//   constexpr auto download_response = codec::record<DownloadResponse>("DownloadResponse",
//       codec::field("index", &DownloadResponse::index, codec::u16le),
//       codec::field("subindex", &DownloadResponse::subindex, codec::u8),
//       codec::field("size", &DownloadResponse::size, codec::u32le));
//
// Codecs get the arguments of their enclosing record; a field can derive other arguments from
// the fields read before it (.args()), which is how a payload sees the command byte.
//
// Shared objects: Reader, Writer and CodecError unsafe (plain values, one user each);
// descriptions are constexpr and safe to use from any thread.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "debug.hpp"
#include "result.hpp"

namespace vor::proto {

enum class ByteOrder { Little, Big };

// One alternative's failure inside a NoVariant error, defined below CodecError.
struct VariantFailure;

// Where a failure passed through on its way out: "While parsing field 'x' in Y".
struct Context {
  std::string text;
  std::source_location where;
};

class CodecError {
 public:
  enum class Kind {
    Assert,     // a guard or an assertion did not hold; message() is its text
    NoVariant,  // no alternative fitted: variants() lists them, or message() names the value
    Eof,        // fewer bytes left than a field needs
  };

  static CodecError assertion(std::size_t pos, std::string message);
  static CodecError unexpected_value(std::size_t pos, std::string message);
  static CodecError no_variant(std::size_t pos, std::vector<VariantFailure> variants);
  static CodecError eof(std::size_t pos, std::size_t wanted, std::size_t left);

  // Contexts are appended as the failure travels outwards.
  CodecError& add_context(std::string text, std::source_location where) &;
  CodecError&& add_context(std::string text, std::source_location where) &&;

  Kind kind() const noexcept { return kind_; }
  std::size_t pos() const noexcept { return pos_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<VariantFailure>& variants() const noexcept { return variants_; }
  const std::vector<Context>& contexts() const noexcept { return contexts_; }

  // One line, e.g.
  //   NoVariant at 1 [Download: Assert at 1 "assertion failed: ...", ...,
  //   Abort: NoVariant at 4 "Unexpected value for enum: 0" (While parsing field 'reason' in
  //   AbortResponse at sdo.cpp:70; ...)] (While parsing field 'resp' in SdoResponse at ...)
  std::string debug() const;

 private:
  // Out of line: VariantFailure is still incomplete here.
  CodecError(Kind kind, std::size_t pos);
  void render(std::string& out) const;

  Kind kind_;
  std::size_t pos_;
  std::string message_;
  std::vector<VariantFailure> variants_;
  std::vector<Context> contexts_;
};

struct VariantFailure {
  std::string name;
  CodecError error;
};

inline std::string debug(const CodecError& e) { return e.debug(); }

// Positions count from the start of the span. Shared objects: unsafe.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  // Only back to a position this reader has been at.
  void seek(std::size_t pos) noexcept { pos_ = pos <= bytes_.size() ? pos : bytes_.size(); }

  // On failure the position stays where it was.
  Result<std::span<const std::uint8_t>, CodecError> take(std::size_t n);

  template <std::unsigned_integral U>
  Result<U, CodecError> uint(ByteOrder order) {
    auto raw = take(sizeof(U));
    if (!raw.ok()) return err(std::move(raw).error());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      std::size_t k = order == ByteOrder::Little ? sizeof(U) - 1 - i : i;
      v = static_cast<U>((v << 8) | raw.value()[k]);
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appends to a byte sequence; positions count from where the writer started.
// Shared objects: unsafe.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) noexcept : out_(out), start_(out.size()) {}

  std::size_t pos() const noexcept { return out_.size() - start_; }
  void put(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  template <std::unsigned_integral U>
  void uint(U v, ByteOrder order) {
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      std::size_t shift = 8 * (order == ByteOrder::Little ? i : sizeof(U) - 1 - i);
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// Reads an enumeration stored as U: a value that names no member fails with a NoVariant
// failure at the value's start ("Unexpected value for enum: <decimal>"), position unchanged.
template <class E, std::unsigned_integral U>
Result<E, CodecError> read_enum(Reader& r, ByteOrder order, std::span<const E> members) {
  std::size_t start = r.pos();
  auto raw = r.uint<U>(order);
  if (!raw.ok()) return err(std::move(raw).error());
  for (E m : members)
    if (static_cast<U>(m) == raw.value()) return m;
  r.seek(start);
  // Fixed word for word: it reaches Python users in the rendering of a failed decode, and tests
  // compare it (ReadEnum.KnownValueOrNamedFailureAtItsStart,
  // AbortCode.UnknownCodesFailWithTheirValue).
  return err(CodecError::unexpected_value(start, "Unexpected value for enum: " +
                                                     std::to_string(raw.value())));
}

// Renderings of the field types that have no rendering of their own; records and variants
// find the others (debug(const Flags&) and friends) next to their types.
template <std::unsigned_integral U>
std::string debug(U v) {
  return std::to_string(v);
}
inline std::string debug(const std::vector<std::uint8_t>& bytes) { return debug_bytes(bytes); }

namespace codec {

struct NoArgs {};

// Unsigned integer of U in byte order O; a field of another type converts with static_cast.
template <std::unsigned_integral U, ByteOrder O>
struct Int {
  template <class A>
  Result<U, CodecError> read(Reader& r, const A&) const {
    return r.uint<U>(O);
  }
  template <class M, class A>
  Result<void, CodecError> write(Writer& w, const M& v, const A&) const {
    w.uint<U>(static_cast<U>(v), O);
    return {};
  }
};

inline constexpr Int<std::uint8_t, ByteOrder::Little> u8{};
inline constexpr Int<std::uint16_t, ByteOrder::Little> u16le{};
inline constexpr Int<std::uint32_t, ByteOrder::Little> u32le{};

// Exactly N bytes, into a std::array.
template <std::size_t N>
struct Array {
  template <class A>
  Result<std::array<std::uint8_t, N>, CodecError> read(Reader& r, const A&) const {
    auto raw = r.take(N);
    if (!raw.ok()) return err(std::move(raw).error());
    std::array<std::uint8_t, N> out;
    std::copy(raw.value().begin(), raw.value().end(), out.begin());
    return out;
  }
  template <class A>
  Result<void, CodecError> write(Writer& w, const std::array<std::uint8_t, N>& v, const A&) const {
    w.put(v);
    return {};
  }
};

template <std::size_t N>
inline constexpr Array<N> array{};

struct NoLength {};

// A byte sequence, written exactly as it stands; when read, Len gives its length from the
// arguments.
template <class Len = NoLength>
struct Bytes {
  Len len;

  template <class A>
  Result<std::vector<std::uint8_t>, CodecError> read(Reader& r, const A& args) const {
    static_assert(!std::is_same_v<Len, NoLength>, "bytes() without a length cannot be read");
    auto raw = r.take(static_cast<std::size_t>(len(args)));
    if (!raw.ok()) return err(std::move(raw).error());
    return std::vector<std::uint8_t>(raw.value().begin(), raw.value().end());
  }
  template <class A>
  Result<void, CodecError> write(Writer& w, const std::vector<std::uint8_t>& v, const A&) const {
    w.put(v);
    return {};
  }
};

inline constexpr Bytes<> bytes() { return {}; }
template <class Len>
constexpr Bytes<Len> bytes(Len len) {
  return {len};
}

// No bytes at all: the payload of an alternative that carries nothing. Renders as nothing.
struct Unit {
  template <class A>
  Result<std::monostate, CodecError> read(Reader&, const A&) const {
    return std::monostate{};
  }
  template <class A>
  Result<void, CodecError> write(Writer&, std::monostate, const A&) const {
    return {};
  }
};

inline constexpr Unit unit{};

// Reading by a function (Reader&, const Args&) -> Result<V, CodecError>.
template <class Fn>
struct ReadWith {
  Fn fn;
  template <class A>
  auto read(Reader& r, const A& args) const {
    return fn(r, args);
  }
};

template <class Fn>
constexpr ReadWith<Fn> read_with(Fn fn) {
  return {fn};
}

struct PassArgs {
  template <class T, class A>
  const A& operator()(const T&, const A& args) const {
    return args;
  }
};

template <class T, class M, class C, class ArgsFn = PassArgs>
struct Field {
  const char* name;
  M T::*member;
  C codec;
  std::source_location where;
  ArgsFn args_fn;

  // The field's codec gets fn(fields read so far, record arguments) instead of the record's
  // arguments.
  template <class F>
  constexpr Field<T, M, C, F> args(F fn) const {
    return {name, member, codec, where, fn};
  }
};

template <class T, class M, class C>
constexpr Field<T, M, C> field(const char* name, M T::*member, C codec,
                               std::source_location where = std::source_location::current()) {
  return {name, member, codec, where, PassArgs{}};
}

// The context texts, "While parsing field 'x' in Y" fixed word for word: they reach Python
// users in the rendering of a failed decode, and tests compare them
// (Record.FailureNamesTheFieldAndRewinds, SdoResponse.FailureRendersOnOneLine).
inline std::string parsing(const char* field, std::string_view type) {
  return std::string("While parsing field '") + field + "' in " + std::string(type);
}
inline std::string writing(const char* field, std::string_view type) {
  return std::string("While writing field '") + field + "' in " + std::string(type);
}

template <class T, class... F>
struct Record {
  const char* name;
  std::tuple<F...> fields;

  // On failure the position goes back to where the record began.
  template <class A = NoArgs>
  Result<T, CodecError> read(Reader& r, const A& args = {}) const {
    std::size_t start = r.pos();
    T out{};
    std::optional<CodecError> failure;
    auto one = [&](const auto& f) {
      auto v = f.codec.read(r, f.args_fn(std::as_const(out), args));
      if (!v.ok()) {
        failure.emplace(std::move(v).error().add_context(parsing(f.name, name), f.where));
        return false;
      }
      out.*f.member = static_cast<std::remove_reference_t<decltype(out.*f.member)>>(
          std::move(v).value());
      return true;
    };
    std::apply([&](const auto&... f) { (one(f) && ...); }, fields);
    if (failure) {
      r.seek(start);
      return err(std::move(*failure));
    }
    return out;
  }

  template <class A = NoArgs>
  Result<void, CodecError> write(Writer& w, const T& v, const A& args = {}) const {
    std::optional<CodecError> failure;
    auto one = [&](const auto& f) {
      auto done = f.codec.write(w, v.*f.member, f.args_fn(v, args));
      if (!done.ok()) {
        failure.emplace(std::move(done).error().add_context(writing(f.name, name), f.where));
        return false;
      }
      return true;
    };
    std::apply([&](const auto&... f) { (one(f) && ...); }, fields);
    if (failure) return err(std::move(*failure));
    return {};
  }

  // "Name { a: 1, b: [2, 3] }"
  std::string render(const T& v) const {
    std::string out = std::string(name) + " { ";
    bool first = true;
    auto one = [&](const auto& f) {
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      out += debug(v.*f.member);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    return out + " }";
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(const char* name, F... fields) {
  return {name, {fields...}};
}

// A description whose values must satisfy pred: checked before writing and after reading,
// failing with an Assert at the description's start.
template <class D, class Pred>
struct Checked {
  D inner;
  Pred pred;
  const char* text;

  template <class A = NoArgs>
  auto read(Reader& r, const A& args = {}) const -> decltype(inner.read(r, args)) {
    std::size_t start = r.pos();
    auto v = inner.read(r, args);
    if (v.ok() && !pred(v.value())) {
      r.seek(start);
      return err(CodecError::assertion(start, text));
    }
    return v;
  }
  template <class V, class A = NoArgs>
  Result<void, CodecError> write(Writer& w, const V& v, const A& args = {}) const {
    if (!pred(v)) return err(CodecError::assertion(w.pos(), text));
    return inner.write(w, v, args);
  }
  template <class V>
  std::string render(const V& v) const {
    return inner.render(v);
  }
};

template <class D, class Pred>
constexpr Checked<D, Pred> checked(D inner, Pred pred, const char* text) {
  return {inner, pred, text};
}

struct NoGuard {};

template <class Pred>
struct Guard {
  Pred pred;
  const char* text;
};

// One alternative of a variant, in the variant's declaration order.
template <class C, class G = NoGuard>
struct Alt {
  const char* name;
  C payload;
  std::source_location where;
  G guard;

  // Tried only when pred(arguments) holds; otherwise an Assert with text.
  template <class P>
  constexpr Alt<C, Guard<P>> when(P pred, const char* text) const {
    return {name, payload, where, Guard<P>{pred, text}};
  }
};

template <class C>
constexpr Alt<C> alt(const char* name, C payload,
                     std::source_location where = std::source_location::current()) {
  return {name, payload, where, NoGuard{}};
}

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);  // unevaluated only

// V is a std::variant, or derives from one, with one alternative per Alt in the same order
// (alternatives may share a type).
template <class V, class... As>
struct Variant {
  const char* name;
  std::tuple<As...> alts;

  using Base = decltype(variant_base(std::declval<const V&>()));
  static_assert(std::variant_size_v<Base> == sizeof...(As));

  // Tries each alternative from the same start; the first that reads wins.
  template <class A = NoArgs>
  Result<V, CodecError> read(Reader& r, const A& args = {}) const {
    // Most reads find their alternative: look for it first without describing the ones that
    // did not fit, and describe them all only when none does (the receive path decodes every
    // answer, and a description costs allocations for each alternative passed over).
    if (auto found = try_alternatives(r, args, nullptr)) return std::move(*found);
    const std::size_t start = r.pos();
    std::vector<VariantFailure> failures;
    (void)try_alternatives(r, args, &failures);  // the same reads again, described this time
    return err(CodecError::no_variant(start, std::move(failures)));
  }

  template <class A = NoArgs>
  Result<void, CodecError> write(Writer& w, const V& v, const A& args = {}) const {
    Result<void, CodecError> done;
    visit_index(v, [&](const auto& a, const auto& payload) {
      done = a.payload.write(w, payload, args);
      if (!done.ok())
        done = err(std::move(done).error().add_context(writing("self_0", alt_name(a)), a.where));
    });
    return done;
  }

  // "Name(payload)", or the bare name for an alternative without payload.
  std::string render(const V& v) const {
    std::string out;
    visit_index(v, [&](const auto& a, const auto& payload) {
      out = a.name;
      if constexpr (!std::is_same_v<std::decay_t<decltype(a.payload)>, Unit>)
        out += "(" + debug(payload) + ")";
    });
    return out;
  }

 private:
  std::string alt_name(const auto& a) const { return std::string(name) + "::" + a.name; }

  // The winner, or nullopt with the position unchanged; with `failures`, each alternative
  // that did not fit is described there.
  template <class A>
  std::optional<V> try_alternatives(Reader& r, const A& args,
                                    std::vector<VariantFailure>* failures) const {
    std::size_t start = r.pos();
    std::optional<V> out;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      const auto& a = std::get<I>(alts);
      r.seek(start);
      if constexpr (!std::is_same_v<std::decay_t<decltype(a.guard)>, NoGuard>) {
        if (!a.guard.pred(args)) {
          if (failures) failures->push_back({a.name, CodecError::assertion(start, a.guard.text)});
          return false;
        }
      }
      auto v = a.payload.read(r, args);
      if (!v.ok()) {
        if (failures) {
          failures->push_back({a.name, std::move(v).error().add_context(
                                           parsing("self_0", alt_name(a)), a.where)});
        }
        return false;
      }
      out.emplace(std::in_place_index<I>, std::move(v).value());
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (one(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::index_sequence_for<As...>{});
    if (!out) r.seek(start);
    return out;
  }

  template <class Fn>
  void visit_index(const V& v, Fn fn) const {
    const Base& b = v;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        if (b.index() != K) return false;
        fn(std::get<K>(alts), std::get<K>(b));
        return true;
      };
      (one(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::index_sequence_for<As...>{});
  }
};

template <class V, class... As>
constexpr Variant<V, As...> variant(const char* name, As... alts) {
  return {name, {alts...}};
}

}  // namespace codec
}  // namespace vor::proto
