#pragma once
// The record-to-XML engine. Each document record describes its fields once, in
// a static fields() table, in the order of its XML children:
//
//     struct KeyValueElement {
//         static constexpr const char* TYPE = "KeyValueElement";
//         static constexpr const char* ROOT = "md5AndDedupedIds";
//         Text key;
//         Text value;
//         static constexpr auto fields() {
//             return std::tuple{xml::field("key", &KeyValueElement::key),
//                               xml::field("value", &KeyValueElement::value)};
//         }
//     };
//
// and that one table drives the writer, the strict and the lenient reader, the
// field-wise equality and the text form for logs. A derived record appends its
// own fields to its base's table with std::tuple_cat.
//
// Field kinds, chosen by the member's type:
//   Text                      text child; absent = not written
//   bool                      "true"/"false"; read: "true" in any case, else false
//   int32_t, int64_t          decimal, range-checked on reading
//   float                     decimal with optional fraction and exponent (C locale)
//   std::optional<Record>     nested record under the field's name; absent = not written
// and the lists:
//   inlineList(entry, m)      vector<Record> (or optional<vector<Record>>), entries
//                             written directly inside the parent as <entry>
//   wrappedList(name, entry)  vector<Record> or vector<std::string> inside <name>
//   polyList<Derived...>(entry, m)
//                             vector<shared_ptr<Base>> whose entries may be of the
//                             declared derived kinds; each is written with all
//                             the children of its own kind (no marker). Reading
//                             builds the base kind, or a derived kind when the
//                             entry carries a child only that kind declares.
//   memory(name, m)           held in memory only: never written nor read, but
//                             compared and shown in the text form.
// Flags: REQUIRED (absent text/record: the write fails; missing child: the read
// fails) and SECRET (the text form shows "****" instead of the value).
//
// A record may declare `static constexpr bool LENIENT = true`: it then skips
// undeclared children however it is read. Reading strictly, any other record
// fails on a child it does not declare; reading leniently skips it. A scalar,
// nested record or wrapped list given twice fails a strict read; a lenient
// read keeps the last one. Attributes are ignored.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/Text.h"
#include "model/xml/XmlDocument.h"
#include "model/xml/XmlWriter.h"
#include "platform/Masking.h"

namespace quillon::xml {

enum class Mode { Strict, Lenient };

enum FieldFlags : unsigned { NONE = 0u, REQUIRED = 1u, SECRET = 2u };

struct ValueShape {};
struct MemoryShape {};
struct InlineShape {};
struct WrappedShape {};
template <class... Derived>
struct PolyShape {};

template <class C, class M, class Shape>
struct Field {
    using Member = M;
    using FieldShape = Shape;
    const char* name;   // child name (for an inline list: the entry name)
    const char* entry;  // entry name of a wrapped list
    M C::*member;
    unsigned flags;
    constexpr bool required() const { return (flags & REQUIRED) != 0; }
    constexpr bool secret() const { return (flags & SECRET) != 0; }
};

template <class C, class M>
constexpr Field<C, M, ValueShape> field(const char* name, M C::*member, unsigned flags = NONE) {
    return {name, nullptr, member, flags};
}
template <class C, class M>
constexpr Field<C, M, MemoryShape> memory(const char* name, M C::*member, unsigned flags = NONE) {
    return {name, nullptr, member, flags};
}
template <class C, class M>
constexpr Field<C, M, InlineShape> inlineList(const char* entry, M C::*member) {
    return {entry, nullptr, member, NONE};
}
template <class C, class M>
constexpr Field<C, M, WrappedShape> wrappedList(const char* name, const char* entry, M C::*member) {
    return {name, entry, member, NONE};
}
template <class... Derived, class C, class M>
constexpr Field<C, M, PolyShape<Derived...>> polyList(const char* entry, M C::*member) {
    return {entry, nullptr, member, NONE};
}

template <class R>
concept Record = requires {
    { R::TYPE } -> std::convertible_to<const char*>;
    R::fields();
};

template <class R>
constexpr bool isLenient() {
    if constexpr (requires { R::LENIENT; })
        return R::LENIENT;
    else
        return false;
}

// A record that defines its own identity (the file entries) declares
// `static constexpr bool CUSTOM_EQUALITY = true` and its own operator==.
template <class R>
constexpr bool hasCustomEquality() {
    if constexpr (requires { R::CUSTOM_EQUALITY; })
        return R::CUSTOM_EQUALITY;
    else
        return false;
}

template <Record R>
bool fieldsEqual(const R& a, const R& b);

template <class R>
inline constexpr auto fieldsOf = R::fields();

template <class R>
constexpr std::size_t fieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields())>>;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using Entry = T;
};

template <class T>
constexpr bool isNumber = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

// The list held by an inline-list field (which may be an optional list).
template <class M>
struct ListOf {
    using Entry = typename IsVector<M>::Entry;
};
template <class T>
struct ListOf<std::optional<std::vector<T>>> {
    using Entry = T;
};

// ---------------------------------------------------------------------------
// Writing

template <Record R>
void writeRecord(XmlWriter& w, const char* name, const R& r);

template <class E>
void writeEntry(XmlWriter& w, const char* name, const E& e) {
    if constexpr (std::is_same_v<E, std::string>)
        w.text(name, e);
    else
        writeRecord(w, name, e);
}

template <class... Ds, class B>
void writePoly(XmlWriter& w, const char* name, const B& base) {
    // The first declared derived kind the entry is of wins; list the most
    // derived first.
    const bool done =
        ((dynamic_cast<const Ds*>(&base) != nullptr && (writeRecord(w, name, *dynamic_cast<const Ds*>(&base)), true)) ||
         ...);
    if (!done) writeRecord(w, name, base);
}

template <class... Ds>
struct PolyWriter {
    template <class B>
    static void write(XmlWriter& w, const char* name, const B& base) {
        writePoly<Ds...>(w, name, base);
    }
};
template <class... Ds>
PolyWriter<Ds...> polyWriterFor(PolyShape<Ds...>);

[[noreturn]] inline void missingRequired(const char* type, const char* name) {
    throw XmlError(std::string("required child <") + name + "> of " + type + " has no value");
}

template <class R, class F>
void writeField(XmlWriter& w, const R& r, const F& f) {
    using M = typename F::Member;
    using S = typename F::FieldShape;
    const M& v = r.*(f.member);
    if constexpr (std::is_same_v<S, MemoryShape>) {
        return;
    } else if constexpr (std::is_same_v<S, ValueShape>) {
        if constexpr (std::is_same_v<M, Text>) {
            if (v)
                w.text(f.name, *v);
            else if (f.required())
                missingRequired(R::TYPE, f.name);
        } else if constexpr (std::is_same_v<M, bool>) {
            w.raw(f.name, v ? "true" : "false");
        } else if constexpr (isNumber<M>) {
            w.number(f.name, static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<M, float>) {
            w.number(f.name, v);
        } else {
            static_assert(IsOptional<M>::value, "a nested record is held in a std::optional");
            if (v)
                writeRecord(w, f.name, *v);
            else if (f.required())
                missingRequired(R::TYPE, f.name);
        }
    } else if constexpr (std::is_same_v<S, InlineShape>) {
        if constexpr (IsOptional<M>::value) {
            if (v) {
                for (const auto& e : *v) writeEntry(w, f.name, e);
            }
        } else {
            for (const auto& e : v) writeEntry(w, f.name, e);
        }
    } else if constexpr (std::is_same_v<S, WrappedShape>) {
        w.open(f.name);
        for (const auto& e : v) writeEntry(w, f.entry, e);
        w.close(f.name);
    } else {
        using Writer = decltype(polyWriterFor(S{}));
        for (const auto& p : v) {
            if (p) Writer::write(w, f.name, *p);  // entries that hold nothing are skipped
        }
    }
}

template <Record R>
void writeRecord(XmlWriter& w, const char* name, const R& r) {
    w.open(name);
    std::apply([&](const auto&... f) { (writeField(w, r, f), ...); }, fieldsOf<R>);
    w.close(name);
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
T parseInteger(std::string_view text, const char* name) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (text.front() == '+' && digits.front() == '-')) {
        throw XmlError("<" + std::string(name) + "> \"" + std::string(text) + "\" is not a " +
                       (sizeof(T) == 4 ? "32" : "64") + "-bit integer");
    }
    return value;
}

float parseFloat(std::string_view text, const char* name);
bool parseBoolean(std::string_view text);

struct ReadState {
    std::uint64_t seen = 0;
};

template <Record R>
void readRecord(const XmlNode& node, R& r, Mode mode);

template <Record R>
bool declaresChild(std::string_view name);

template <class E>
E readEntry(const XmlNode& node, Mode mode) {
    if constexpr (std::is_same_v<E, std::string>) {
        return node.text();
    } else {
        E e{};
        readRecord(node, e, mode);
        return e;
    }
}

// The name under which a field's children appear, or null when it has none.
template <class F>
constexpr const char* childName(const F& f) {
    if constexpr (std::is_same_v<typename F::FieldShape, MemoryShape>)
        return nullptr;
    else
        return f.name;
}

// Reads an entry of a polymorphic list as the base kind, or as the first
// declared derived kind that declares a child the base does not know.
template <class B, class... Ds>
std::shared_ptr<B> readPoly(const XmlNode& node, Mode mode, PolyShape<Ds...>) {
    std::shared_ptr<B> made;
    if constexpr (sizeof...(Ds) > 0) {
        for (XmlNode c = node.firstElement(); c && !made; c = c.nextElement()) {
            const char* n = c.name();
            if (declaresChild<B>(n)) continue;
            const bool found = ((declaresChild<Ds>(n) && (made = std::make_shared<Ds>(), true)) || ...);
            if (found) break;
        }
    }
    if (!made) made = std::make_shared<B>();
    // Read through the dynamic kind chosen above.
    const bool done =
        ((dynamic_cast<Ds*>(made.get()) != nullptr && (readRecord(node, *dynamic_cast<Ds*>(made.get()), mode), true)) ||
         ...);
    if (!done) readRecord(node, *made, mode);
    return made;
}

template <class R, class F>
void checkOnce(const F& f, std::size_t index, ReadState& st, Mode mode) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((st.seen & bit) != 0 && mode == Mode::Strict && !isLenient<R>()) {
        throw XmlError(std::string("child <") + f.name + "> of " + R::TYPE + " given twice");
    }
    st.seen |= bit;
}

template <class R, class F>
void readField(const XmlNode& c, R& r, const F& f, std::size_t index, ReadState& st, Mode mode) {
    using M = typename F::Member;
    using S = typename F::FieldShape;
    M& v = r.*(f.member);
    if constexpr (std::is_same_v<S, MemoryShape>) {
        return;
    } else if constexpr (std::is_same_v<S, ValueShape>) {
        checkOnce<R>(f, index, st, mode);
        if constexpr (!IsOptional<M>::value || std::is_same_v<M, Text>) {
            // A value has no children of its own.
            if (mode == Mode::Strict && !isLenient<R>() && c.firstElement()) {
                throw XmlError(std::string("undeclared child <") + c.firstElement().name() + "> in <" + f.name + ">");
            }
        }
        if constexpr (std::is_same_v<M, Text>) {
            v = c.text();
        } else if constexpr (std::is_same_v<M, bool>) {
            v = parseBoolean(c.text());
        } else if constexpr (isNumber<M>) {
            v = parseInteger<M>(c.text(), f.name);
        } else if constexpr (std::is_same_v<M, float>) {
            v = parseFloat(c.text(), f.name);
        } else {
            typename IsOptional<M>::Inner nested{};
            readRecord(c, nested, mode);
            v = std::move(nested);
        }
    } else if constexpr (std::is_same_v<S, InlineShape>) {
        st.seen |= std::uint64_t{1} << index;
        using E = typename ListOf<M>::Entry;
        if constexpr (IsOptional<M>::value) {
            if (!v) v.emplace();
            v->push_back(readEntry<E>(c, mode));
        } else {
            v.push_back(readEntry<E>(c, mode));
        }
    } else if constexpr (std::is_same_v<S, WrappedShape>) {
        checkOnce<R>(f, index, st, mode);
        using E = typename IsVector<M>::Entry;
        M list;
        for (XmlNode e = c.firstElement(); e; e = e.nextElement()) {
            if (std::strcmp(e.name(), f.entry) == 0) {
                list.push_back(readEntry<E>(e, mode));
            } else if (mode == Mode::Strict && !isLenient<R>()) {
                throw XmlError(std::string("undeclared child <") + e.name() + "> in <" + f.name + ">");
            }
        }
        v = std::move(list);
    } else {
        st.seen |= std::uint64_t{1} << index;
        using B = typename IsVector<M>::Entry::element_type;
        v.push_back(readPoly<B>(c, mode, S{}));
    }
}

// Reads the child into field I when the names match.
template <std::size_t I, Record R>
bool readIfNamed(const XmlNode& c, const char* name, R& r, ReadState& st, Mode mode) {
    const auto& f = std::get<I>(fieldsOf<R>);
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::FieldShape, MemoryShape>) {
        return false;
    } else {
        if (std::strcmp(name, f.name) != 0) return false;
        readField(c, r, f, I, st, mode);
        return true;
    }
}

template <Record R, std::size_t... I>
bool readChild(const XmlNode& c, const char* name, R& r, ReadState& st, Mode mode, std::index_sequence<I...>) {
    return (readIfNamed<I>(c, name, r, st, mode) || ...);
}

template <Record R, std::size_t... I>
void checkRequired(const ReadState& st, std::index_sequence<I...>) {
    if constexpr (!isLenient<R>()) {
        (((std::get<I>(fieldsOf<R>).required() && (st.seen & (std::uint64_t{1} << I)) == 0)
              ? throw XmlError(std::string("required child <") + std::get<I>(fieldsOf<R>).name + "> of " + R::TYPE +
                               " is missing")
              : void()),
         ...);
    }
}

template <Record R>
void readRecord(const XmlNode& node, R& r, Mode mode) {
    static_assert(fieldCount<R> <= 64, "a record has at most 64 fields");
    constexpr auto indices = std::make_index_sequence<fieldCount<R>>();
    ReadState st;
    for (XmlNode c = node.firstElement(); c;) {
        const XmlNode next = c.nextElement();
        const char* name = c.name();
        if (!readChild(c, name, r, st, mode, indices) && mode == Mode::Strict && !isLenient<R>()) {
            throw XmlError(std::string("undeclared child <") + name + "> in " + R::TYPE);
        }
        c.remove();  // decoded: its memory goes to the records still to come
        c = next;
    }
    checkRequired<R>(st, indices);
}

template <Record R>
bool declaresChild(std::string_view name) {
    return std::apply([&](const auto&... f) { return ((childName(f) != nullptr && name == childName(f)) || ...); },
                      fieldsOf<R>);
}

// ---------------------------------------------------------------------------
// Equality

template <class T>
bool valuesEqual(const T& a, const T& b);
template <class T>
bool valuesEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b);
template <class T>
bool valuesEqual(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool valuesEqual(const std::optional<T>& a, const std::optional<T>& b);
template <Record R>
bool valuesEqual(const R& a, const R& b);

template <Record R>
bool valuesEqual(const R& a, const R& b) {
    if constexpr (hasCustomEquality<R>())
        return a == b;
    else
        return fieldsEqual(a, b);
}

template <class T>
bool valuesEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if (!a || !b) return a == b;
    return valuesEqual(*a, *b);
}

template <class T>
bool valuesEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!valuesEqual(a[i], b[i])) return false;
    }
    return true;
}

template <class T>
bool valuesEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return valuesEqual(*a, *b);
}

template <class T>
bool valuesEqual(const T& a, const T& b) {
    return a == b;
}

// ---------------------------------------------------------------------------
// Text form

template <Record R>
std::string recordText(const R& r);

inline void appendValue(std::string& out, const std::string& s) {
    out += s;
}
inline void appendValue(std::string& out, bool b) {
    out += b ? "true" : "false";
}
inline void appendValue(std::string& out, std::int32_t n) {
    out += std::to_string(n);
}
inline void appendValue(std::string& out, std::int64_t n) {
    out += std::to_string(n);
}
void appendValue(std::string& out, float f);
template <Record R>
void appendValue(std::string& out, const R& r);
template <class T>
void appendValue(std::string& out, const std::optional<T>& v);
template <class T>
void appendValue(std::string& out, const std::vector<T>& list);
template <class T>
void appendValue(std::string& out, const std::shared_ptr<T>& p);

template <class T>
void appendValue(std::string& out, const std::shared_ptr<T>& p) {
    if (p)
        appendValue(out, *p);
    else
        out += "null";
}

template <Record R>
void appendValue(std::string& out, const R& r) {
    out += recordText(r);
}

template <class T>
void appendValue(std::string& out, const std::optional<T>& v) {
    if (v)
        appendValue(out, *v);
    else
        out += "null";
}

template <class T>
void appendValue(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        appendValue(out, list[i]);
    }
    out += ']';
}

template <class... Ds, class B>
void appendPoly(std::string& out, const B& base, PolyShape<Ds...>) {
    const bool done =
        ((dynamic_cast<const Ds*>(&base) != nullptr && (out += recordText(*dynamic_cast<const Ds*>(&base)), true)) ||
         ...);
    if (!done) out += recordText(base);
}

template <class R, class F>
void appendField(std::string& out, const R& r, const F& f, bool& first) {
    using M = typename F::Member;
    using S = typename F::FieldShape;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += '=';
    const M& v = r.*(f.member);
    if constexpr (std::is_same_v<M, Text>) {
        if (f.secret())
            out += logging::masked(v.has_value());
        else
            appendValue(out, v);
    } else if constexpr (!std::is_same_v<S, ValueShape> && !std::is_same_v<S, MemoryShape> &&
                         !std::is_same_v<S, InlineShape> && !std::is_same_v<S, WrappedShape>) {
        out += '[';
        bool firstEntry = true;
        for (const auto& p : v) {
            if (!firstEntry) out += ", ";
            firstEntry = false;
            if (p)
                appendPoly(out, *p, S{});
            else
                out += "null";
        }
        out += ']';
    } else {
        appendValue(out, v);
    }
}

template <Record R>
std::string recordText(const R& r) {
    std::string out = R::TYPE;
    out += " [";
    bool first = true;
    std::apply([&](const auto&... f) { (appendField(out, r, f, first), ...); }, fieldsOf<R>);
    out += ']';
    return out;
}

}  // namespace detail

// Writes the record as an element of the given name (its root name by
// default). Throws XmlError when a required value is missing or a text cannot
// be written as XML.
template <Record R>
void write(XmlWriter& w, const R& r, const char* name = R::ROOT) {
    detail::writeRecord(w, name, r);
}

// The record's XML text.
template <Record R>
std::string toXml(const R& r, const char* name = R::ROOT) {
    std::string out;
    StringSink sink(out);
    XmlWriter w(sink);
    write(w, r, name);
    w.flush();
    return out;
}

// Reads a record from a parsed document whose root element must have the
// given name; the document is used up in the reading. Throws XmlError.
template <Record R>
R read(XmlDocument doc, Mode mode, const char* rootName = R::ROOT) {
    const XmlNode root = doc.root();
    if (std::strcmp(root.name(), rootName) != 0) {
        throw XmlError(std::string("root element <") + root.name() + "> where <" + rootName + "> was expected");
    }
    R r{};
    detail::readRecord(root, r, mode);
    return r;
}

// Equality over every field of the table, memory-only fields included.
template <Record R>
bool fieldsEqual(const R& a, const R& b) {
    return std::apply([&](const auto&... f) { return (detail::valuesEqual(a.*(f.member), b.*(f.member)) && ...); },
                      fieldsOf<R>);
}

// "Type [name=value, ...]" with "null" for absent values and "****" for
// secrets.
template <Record R>
std::string text(const R& r) {
    return detail::recordText(r);
}

}  // namespace quillon::xml
