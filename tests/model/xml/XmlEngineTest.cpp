// The record engine on two small records made for these tests: strict and
// lenient reading, value forms, required children, duplicates, text form.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "model/elements/BaseElement.h"
#include "model/xml/XmlRecord.h"

namespace quillon {
namespace {

// Has a field for each value form the engine reads. The numbers and the flag have no absent state,
// so they are written even at their defaults, while an unset Text is left out of the XML. The
// token is masked in the text form but still read from XML; the note is shown in the text form but
// never written to XML.
struct Leaf {
    static constexpr const char* TYPE = "Leaf";
    static constexpr const char* ROOT = "leaf";
    Text name;
    std::int32_t count = 0;
    std::int64_t big = 0;
    bool flag = false;
    float ratio = 0.0F;
    Text token;
    Text note;
    static constexpr auto fields() {
        return std::tuple{xml::field("name", &Leaf::name),   xml::field("count", &Leaf::count),
                          xml::field("big", &Leaf::big),     xml::field("flag", &Leaf::flag),
                          xml::field("ratio", &Leaf::ratio), xml::field("token", &Leaf::token, xml::SECRET),
                          xml::memory("note", &Leaf::note)};
    }
};

// The order of fields() is the order of the written children. The two lists differ in form: each
// entry of leaves is a <leaf> directly under the holder, so an empty list writes nothing, while
// args has an element of its own, written as <args/> even with no entries.
struct Holder {
    static constexpr const char* TYPE = "Holder";
    static constexpr const char* ROOT = "holder";
    Text id;
    std::optional<Leaf> inner;
    std::vector<Leaf> leaves;
    std::vector<std::string> args;
    static constexpr auto fields() {
        return std::tuple{xml::field("id", &Holder::id, xml::REQUIRED), xml::field("inner", &Holder::inner),
                          xml::inlineList("leaf", &Holder::leaves), xml::wrappedList("args", "arg", &Holder::args)};
    }
};

struct Loose {
    static constexpr const char* TYPE = "Loose";
    static constexpr const char* ROOT = "loose";
    static constexpr bool LENIENT = true;
    Text name;
    static constexpr auto fields() { return std::tuple{xml::field("name", &Loose::name)}; }
};

// Parsing and reading both run inside the try, so malformed XML and a refused record both give
// nullopt. An exception of another type goes on up and fails the test. The error text is set only
// on failure.
template <class R>
std::optional<R> readAs(const std::string& text, xml::Mode mode, std::string* error = nullptr) {
    try {
        return xml::read<R>(xml::XmlDocument::parse(text), mode);
    } catch (const xml::XmlError& e) {
        if (error != nullptr) *error = e.what();
        return std::nullopt;
    }
}

TEST(XmlEngineTest, UndeclaredChildFailsStrictAndIsSkippedLeniently) {
    struct Case {
        const char* what;
        std::string xml;
    };
    // Each document has its required id and one stranger at a different depth, so the stranger is
    // the only reason to fail. In the last one the id's own text is 1 and the stranger holds 2: a
    // lenient read must give "1", not "12".
    const std::vector<Case> cases = {
        {"at the top", "<holder><id>1</id><extra>x</extra></holder>"},
        {"in a nested record", "<holder><id>1</id><inner><name>n</name><extra/></inner></holder>"},
        {"in an inline entry", "<holder><id>1</id><leaf><extra><deeper/></extra></leaf></holder>"},
        {"in a wrapped list", "<holder><id>1</id><args><arg>a</arg><other/></args></holder>"},
        {"inside a text", "<holder><id>1<b>2</b></id></holder>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(readAs<Holder>(c.xml, xml::Mode::Strict, &error));
        // Checks the reason as well, since a strict read that failed for some other cause would
        // also return nullopt.
        EXPECT_NE(error.find("undeclared child"), std::string::npos) << error;
        auto lenient = readAs<Holder>(c.xml, xml::Mode::Lenient);
        ASSERT_TRUE(lenient);
        EXPECT_EQ(lenient->id, "1");
    }
    // A record declared lenient skips strangers even in a strict read.
    auto loose = readAs<Loose>("<loose><x/><name>n</name></loose>", xml::Mode::Strict);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->name, "n");
}

TEST(XmlEngineTest, ValuesParseByTheirDeclaredForm) {
    struct Case {
        const char* child;
        const char* text;
        bool readable;
        std::string expected;  // the field's text form after reading
    };
    // Integers must fill the whole text and fit their type: 2147483648 is one past the 32-bit
    // maximum, and a leading blank or ".0" is refused, though a plus sign is accepted. A flag is
    // never refused: "true" in any case is true and everything else, even empty text, is false. A
    // ratio needs a point and a finite value; 1e999 is too large for a float.
    const std::vector<Case> cases = {
        {"count", "-2147483648", true, "-2147483648"},
        {"count", "+7", true, "7"},
        {"count", "2147483648", false, ""},
        {"count", "abc", false, ""},
        {"count", "", false, ""},
        {"count", " 7", false, ""},
        {"count", "7.0", false, ""},
        {"big", "9223372036854775807", true, "9223372036854775807"},
        {"big", "9223372036854775808", false, ""},
        {"flag", "TRUE", true, "true"},
        {"flag", "True", true, "true"},
        {"flag", "yes", true, "false"},
        {"flag", "", true, "false"},
        {"ratio", "1.5e3", true, "1500"},
        {"ratio", "2.25", true, "2.25"},
        {"ratio", "1,5", false, ""},
        {"ratio", "1e999", false, ""},
        {"ratio", "nan", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.child) + "=\"" + c.text + "\"");
        const std::string doc = std::string("<leaf><") + c.child + ">" + c.text + "</" + c.child + "></leaf>";
        auto leaf = readAs<Leaf>(doc, xml::Mode::Strict);
        ASSERT_EQ(leaf.has_value(), c.readable);
        // The refused rows end here, so their empty expected text is never compared.
        if (!leaf) continue;
        const std::string text = xml::text(*leaf);
        // The trailing comma closes the value, so "count=7," would not match a count of 70. It
        // works because every field in the table is followed by another in Leaf's text form.
        EXPECT_NE(text.find(std::string(c.child) + "=" + c.expected + ","), std::string::npos) << text;
    }
}

// Decimal comma for streams, as a German desktop would have.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(XmlEngineTest, FloatsIgnoreTheProcessLocale) {
    // The locale takes ownership of the facet and deletes it with its last user. Streams created
    // from here on use the decimal comma by default.
    std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    auto leaf = readAs<Leaf>("<leaf><ratio>1.5e3</ratio></leaf>", xml::Mode::Strict);
    // Restored before the assertion, because a failing ASSERT_TRUE returns at once and would leave
    // the comma in place for later tests.
    std::locale::global(std::locale::classic());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->ratio, 1500.0F);
}

TEST(XmlEngineTest, TextsKeepEveryBlankAndEmptyDiffersFromAbsent) {
    auto leaf = readAs<Leaf>("<leaf><name>  two  blanks </name><token></token></leaf>", xml::Mode::Strict);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->name, "  two  blanks ");
    // An element with no content gives an empty string, while a child that does not occur stays
    // nullopt. Code that tests a Text for presence depends on this difference.
    EXPECT_EQ(leaf->token, "");
    EXPECT_EQ(leaf->note, std::nullopt);
    // A lone blank is a value too and must not be dropped as layout. Inside CDATA the "<" is plain
    // character data, so the token arrives without its wrapper.
    auto blank = readAs<Leaf>("<leaf><name> </name><token><![CDATA[a<b]]></token></leaf>", xml::Mode::Strict);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->name, " ");
    EXPECT_EQ(blank->token, "a<b");
}

TEST(XmlEngineTest, DuplicateChildFailsStrictAndLastWinsLeniently) {
    // Only the repeated id breaks the strict read; the two <leaf/> entries belong to an inline
    // list, where repetition is the normal form.
    const std::string doc = "<holder><id>1</id><id>2</id><leaf/><leaf/></holder>";
    EXPECT_FALSE(readAs<Holder>(doc, xml::Mode::Strict));
    auto lenient = readAs<Holder>(doc, xml::Mode::Lenient);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->id, "2");
    EXPECT_EQ(lenient->leaves.size(), 2u);  // list entries are not duplicates
}

TEST(XmlEngineTest, RequiredChildMustBeReadAndWritten) {
    std::string error;
    // Lenient mode forgives strangers and duplicates but not a missing required child.
    EXPECT_FALSE(readAs<Holder>("<holder><leaf/></holder>", xml::Mode::Lenient, &error));
    EXPECT_NE(error.find("<id>"), std::string::npos) << error;
    Holder h;
    EXPECT_THROW(xml::toXml(h), xml::XmlError);
    // Required means present, not filled: an unset id throws on writing, while an empty one is
    // written as <id></id>.
    h.id = "";
    EXPECT_EQ(xml::toXml(h), "<holder><id></id><args/></holder>");
}

TEST(XmlEngineTest, AttributesAreIgnoredAndTheRootMustMatch) {
    // Attributes do not count as undeclared content, so even a strict read passes over them.
    auto h = readAs<Holder>("<holder kind=\"x\"><id a=\"b\">1</id></holder>", xml::Mode::Strict);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->id, "1");
    std::string error;
    // The id inside would satisfy Holder, so the root name alone makes this fail, and lenient mode
    // does not relax it.
    EXPECT_FALSE(readAs<Holder>("<leaf><id>1</id></leaf>", xml::Mode::Lenient, &error));
    EXPECT_NE(error.find("root element <leaf>"), std::string::npos) << error;
}

TEST(XmlEngineTest, WritesInTableOrderAndReadsBackEqual) {
    Holder h;
    h.id = "7";
    h.inner = Leaf{};
    h.inner->name = "in";
    h.inner->note = "memory only";
    Leaf l;
    l.count = -3;
    // Too large for 32 bits, so a narrowed value would show in the text. The ratio of 0.5 below is
    // exact in binary and comes back unchanged.
    l.big = 1700000000000;
    l.flag = true;
    l.ratio = 0.5F;
    h.leaves = {l, l};
    // The empty middle entry must keep its place; losing it would turn three arguments into two.
    h.args = {"a", "", "c"};
    const std::string text = xml::toXml(h);
    // The inner record shows its default numbers and flag but neither its unset token nor its
    // note, although the note is set.
    EXPECT_EQ(text,
              "<holder><id>7</id><inner><name>in</name><count>0</count><big>0</big><flag>false</flag>"
              "<ratio>0</ratio></inner>"
              "<leaf><count>-3</count><big>1700000000000</big><flag>true</flag><ratio>0.5</ratio></leaf>"
              "<leaf><count>-3</count><big>1700000000000</big><flag>true</flag><ratio>0.5</ratio></leaf>"
              "<args><arg>a</arg><arg></arg><arg>c</arg></args></holder>");
    auto back = readAs<Holder>(text, xml::Mode::Strict);
    ASSERT_TRUE(back);
    EXPECT_FALSE(xml::fieldsEqual(*back, h));  // the memory-only note did not travel
    h.inner->note.reset();
    EXPECT_TRUE(xml::fieldsEqual(*back, h));
}

TEST(XmlEngineTest, TextFormMasksSecretsAndShowsAbsentAsNull) {
    Leaf l;
    l.name = "n";
    EXPECT_EQ(xml::text(l), "Leaf [name=n, count=0, big=0, flag=false, ratio=0, token=null, note=null]");
    l.token = "s3cr3t-value";
    const std::string text = xml::text(l);
    // Searches the whole text, so the secret may not appear under another field either. An unset
    // secret prints as null, so the mask still tells that one is set.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_NE(text.find("token=****"), std::string::npos);
    // Masking also holds for a real model record, and a record held by shared_ptr is printed in
    // place as a nested record.
    BaseElement base;
    base.oauth2Token = "bearer-abc";
    base.errorElement = std::make_shared<ErrorElement>();
    base.errorElement->message = "quota";
    EXPECT_EQ(toString(base),
              "BaseElement [oauth2Token=****, errorElement=ErrorElement [responseCode=null, message=quota]]");
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(XmlEngineDocumentTest, DeclarationCommentsAndSurroundingBlanksAreAccepted) {
    // Covers a declaration with line breaks around the root, a UTF-8 byte order mark with a
    // comment, a Latin-1 document, and indentation between elements. The blanks between children
    // must not count as undeclared content in the strict read.
    const std::vector<std::string> docs = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<loose><name>n</name></loose>\n",
        "\xEF\xBB\xBF<loose><!-- c --><name>n</name></loose>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><loose><name>\xE9</name></loose>",
        "<loose>\n  <name>n</name>\n</loose>",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        auto loose = readAs<Loose>(doc, xml::Mode::Strict);
        ASSERT_TRUE(loose);
        // The Latin-1 byte E9 has to arrive as the two UTF-8 bytes of é, so the declared encoding
        // is converted on reading.
        EXPECT_TRUE(loose->name == "n" || loose->name == "é");
    }
}

}  // namespace
}  // namespace quillon
