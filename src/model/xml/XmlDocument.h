#pragma once
// A parsed XML answer, read-only. Parsing keeps whitespace-only text (a file
// may be named " "), never trims text, expands only the five predefined
// entities and character references, and refuses any document that carries a
// document type declaration (no DTD, no entity definitions: an entity bomb is
// refused before anything is expanded). The encoding follows the document's
// declaration, UTF-8 by default.

#include <memory>
#include <string>

namespace pugi {
struct xml_node_struct;
}

namespace quillon::xml {

// One element of a parsed document; valid while its document lives.
class XmlNode {
  public:
    XmlNode() = default;
    explicit XmlNode(pugi::xml_node_struct* node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    const char* name() const;
    // The element's own character data (text and CDATA sections, joined);
    // child elements are not looked into.
    std::string text() const;
    // The first child element, and the next sibling element (null at the end).
    XmlNode firstElement() const;
    XmlNode nextElement() const;
    // Removes the element (and everything below it) from its document and
    // frees its memory; the node is not to be used afterwards. Reading a
    // large answer drops each entry once it is decoded, so the tree and the
    // records built from it do not both fill memory.
    void remove();

  private:
    pugi::xml_node_struct* node_ = nullptr;
};

class XmlDocument {
  public:
    // Parses the text (the document takes it over and parses it in place).
    // Throws XmlError when it is not one well-formed XML element, or when it
    // has a document type declaration.
    static XmlDocument parse(std::string text);

    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    ~XmlDocument();

    // The document element.
    XmlNode root() const;

  private:
    struct Impl;
    explicit XmlDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::xml
