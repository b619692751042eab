#pragma once
// The base of the element records (the XML documents exchanged with the
// server), and the operations every record gets from its field table:
// field-wise equality and the text form for logs (secrets shown as "****").

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "model/Text.h"
#include "model/xml/XmlRecord.h"

namespace quillon {

// An error answer's code and message; held in memory only.
struct ErrorElement {
    static constexpr const char* TYPE = "ErrorElement";

    Text responseCode;
    Text message;

    static constexpr auto fields() {
        return std::tuple{xml::memory("responseCode", &ErrorElement::responseCode),
                          xml::memory("message", &ErrorElement::message)};
    }
};

// Carries the session token and an error in memory; has no XML children.
struct BaseElement {
    static constexpr const char* TYPE = "BaseElement";

    BaseElement() = default;
    BaseElement(const BaseElement&) = default;
    BaseElement(BaseElement&&) noexcept = default;
    BaseElement& operator=(const BaseElement&) = default;
    BaseElement& operator=(BaseElement&&) noexcept = default;
    virtual ~BaseElement() = default;

    Text oauth2Token;  // session token: never shown
    // Rarely set, and every file entry carries one: held by pointer so that a
    // list of 100k entries does not pay for 100k empty errors.
    std::shared_ptr<ErrorElement> errorElement;

    static constexpr auto fields() {
        return std::tuple{xml::memory("oauth2Token", &BaseElement::oauth2Token, xml::SECRET),
                          xml::memory("errorElement", &BaseElement::errorElement)};
    }
};

// Records are equal when every field of their table is (records that define
// their own identity, such as the file entries, declare CUSTOM_EQUALITY).
template <xml::Record R>
requires(!xml::hasCustomEquality<R>()) bool operator==(const R& a, const R& b) {
    return xml::fieldsEqual(a, b);
}

// The text form of a record, for logs.
template <xml::Record R>
std::string toString(const R& r) {
    return xml::text(r);
}

}  // namespace quillon
