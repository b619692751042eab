#include "model/xml/XmlDocument.h"

#include <algorithm>
#include <pugixml.hpp>

#include "model/xml/XmlWriter.h"

namespace quillon::xml {

namespace {

// Text content is stored in the element itself (fewer nodes for large lists);
// a whitespace-only text that is an element's only content is kept; the
// doctype is parsed only so that it can be refused.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata | pugi::parse_doctype;

// The deepest element nesting accepted. Our answers nest under ten levels;
// a far deeper one would exhaust the stack when its subtree is freed or read.
constexpr int kMaxDepth = 256;

// The nesting depth of the tree below the document, walked without recursion;
// stops counting once the bound is passed.
int depthOf(const pugi::xml_node& document) {
    int depth = 0;
    int deepest = 0;
    pugi::xml_node node = document.first_child();
    while (node) {
        if (node.first_child()) {
            node = node.first_child();
            deepest = std::max(deepest, ++depth);
            if (deepest > kMaxDepth) break;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == document) return deepest;
        }
        if (node) node = node.next_sibling();
    }
    return deepest;
}

}  // namespace

const char* XmlNode::name() const {
    return pugi::xml_node(node_).name();
}

std::string XmlNode::text() const {
    const pugi::xml_node node(node_);
    std::string s = node.value();  // character data embedded at parse time
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        const auto type = child.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata) s += child.value();
    }
    return s;
}

XmlNode XmlNode::firstElement() const {
    for (pugi::xml_node child = pugi::xml_node(node_).first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) return XmlNode(child.internal_object());
    }
    return XmlNode();
}

XmlNode XmlNode::nextElement() const {
    for (pugi::xml_node sibling = pugi::xml_node(node_).next_sibling(); sibling; sibling = sibling.next_sibling()) {
        if (sibling.type() == pugi::node_element) return XmlNode(sibling.internal_object());
    }
    return XmlNode();
}

void XmlNode::remove() {
    pugi::xml_node node(node_);
    node.parent().remove_child(node);
    node_ = nullptr;
}

struct XmlDocument::Impl {
    std::string buffer;
    pugi::xml_document doc;
    pugi::xml_node root;
};

XmlDocument::XmlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlDocument XmlDocument::parse(std::string text) {
    auto impl = std::make_unique<Impl>();
    impl->buffer = std::move(text);
    if (impl->buffer.empty()) throw XmlError("no XML text");
    const pugi::xml_parse_result result =
        impl->doc.load_buffer_inplace(impl->buffer.data(), impl->buffer.size(), kParseOptions, pugi::encoding_auto);
    if (!result) {
        throw XmlError(std::string("not XML: ") + result.description() + " at offset " + std::to_string(result.offset));
    }
    if (depthOf(impl->doc) > kMaxDepth) {
        // Drop the tree without freeing node by node (the document frees its pages at once).
        throw XmlError("elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    int elements = 0;
    for (pugi::xml_node child = impl->doc.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_doctype) throw XmlError("a document type declaration is not accepted");
        if (child.type() == pugi::node_element) {
            ++elements;
            impl->root = child;
        }
    }
    if (elements != 1) throw XmlError("not one document element");
    return XmlDocument(std::move(impl));
}

XmlNode XmlDocument::root() const {
    return XmlNode(impl_->root.internal_object());
}

}  // namespace quillon::xml
