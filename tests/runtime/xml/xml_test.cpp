/*
 * Runs the XML loaders on documents held in memory or written to a temporary directory, and
 * compares trees, streamed nodes, XPath results and error types with fixed expectations. Tree
 * tests go through parse_memory or load_file and inspect the nodes by helper functions; streaming
 * tests mostly go through stream(), which flattens a TextReader walk into lines that compare as a
 * vector. Hostile input (entity bombs, external entities, deep nesting) is given to both routes,
 * since both must end in ParseError.
 */
#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/xml/events.hpp"
#include "runtime/xml/text_reader.hpp"
#include "runtime/xml/xml.hpp"
#include "runtime/xml/xpath.hpp"
#include "support/temp_dir.hpp"

namespace xml = runtime::xml;

namespace {

// Builds a DTD in which each entity is ten references to the one below, so the text grows tenfold
// per level while the file stays small. lol1 is 10 copies of "lol" (30 bytes), lol2 is 100 (300
// bytes) and lol9 would be 10^9 copies, about 3 GB. `use` becomes the document body and decides
// which level is expanded and where.
std::string laughs(const std::string& use) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        // Level 1 refers to the base entity, which has no number; later levels refer to the level
        // before them.
        for (int j = 0; j < 10; ++j) doc += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    return doc + "]>\n" + use + "\n";
}

const char* const kXxe =
    "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<r>&x;</r>";

// Every node the reader passes, with the text it gives, as one line each.
std::vector<std::string> stream(const std::string& path) {
    xml::TextReader reader(path);
    std::vector<std::string> seen;
    // A false from read() means the end of the document. Bad input leaves as an exception instead,
    // so callers can wrap the whole walk in EXPECT_THROW.
    while (reader.read()) {
        std::string line = std::to_string(reader.depth()) + " " + std::to_string(reader.node_type()) + " " +
                           std::string(reader.local_name());
        // Elements show their `a` attribute if they have one; other nodes show their value in
        // quotes, which is why end tags and doctypes come out with ''.
        if (reader.node_type() == XML_READER_TYPE_ELEMENT) {
            if (auto a = reader.attribute("a")) line += " a=" + *a;
        } else {
            line += " '" + reader.value() + "'";
        }
        seen.push_back(line);
    }
    return seen;
}

}  // namespace

TEST(Xml, ElementsAttributesAndTexts) {
    auto doc = xml::parse_memory(R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY co "Acme">]>
<r xmlns:p="urn:p" a="1 &co;" p:a="2"><!-- c -->
  <x>one<![CDATA[ <two> ]]>&co;<!-- c -->three<y/>tail</x><?pi x?><z/><e></e></r>)",
                                 "doc.xml");
    // The root mixes an internal entity, a prefixed attribute beside a plain one of the same local
    // name, comments, CDATA and a processing instruction, so one document covers the accessors.
    xmlNode* root = doc.root();
    EXPECT_TRUE(xml::is_element(root, "r"));
    EXPECT_EQ(xml::attribute(root, "a"), "1 Acme");
    // Both attributes have the local name `a`; the namespace URI, not the prefix, picks the
    // second.
    EXPECT_EQ(xml::attribute(root, "a", "urn:p"), "2");
    EXPECT_EQ(xml::attribute(root, "b"), std::nullopt);
    std::vector<std::string> names;
    for (xmlNode* child : xml::elements(root)) names.emplace_back(xml::local_name(child));
    EXPECT_EQ(names, (std::vector<std::string>{"x", "z", "e"}));
    xmlNode* x = *xml::elements(root).begin();
    // leading_text joins text, CDATA and entity text up to the first child element and passes over
    // comments, so it stops at `<y/>`. text_content goes on and picks up "tail".
    EXPECT_EQ(xml::leading_text(x), "one <two> Acmethree");
    EXPECT_EQ(xml::text_content(x), "one <two> Acmethreetail");
    // The comment right after the root tag adds nothing, so what is left is the line break and
    // indent before `<x>`.
    EXPECT_EQ(xml::leading_text(root), "\n  ");
    for (xmlNode* child : xml::elements(root)) {
        if (xml::local_name(child) != "x") {
            // No text gives nullopt rather than an empty string, both for `<z/>` and for
            // `<e></e>`.
            EXPECT_EQ(xml::leading_text(child), std::nullopt);
        }
    }
}

TEST(Xml, NamespacedElementsMatchOnlyTheirNamespace) {
    auto doc = xml::parse_memory(R"(<t:r xmlns:t="urn:t"><t:c/></t:r>)", "ns.xml");
    // Without a namespace argument is_element matches elements in no namespace, so a matching
    // local name is not enough.
    EXPECT_FALSE(xml::is_element(doc.root(), "r"));
    EXPECT_TRUE(xml::is_element(doc.root(), "r", "urn:t"));
    xml::XPath xpath(doc);
    // The query prefix is free to differ from the document's `t`, because both are compared by the
    // URI they are bound to.
    xpath.register_namespace("q", "urn:t");
    EXPECT_EQ(xpath.select("/q:r/q:c").size(), 1u);
    EXPECT_TRUE(xpath.select("/r").empty());
    EXPECT_THROW(xpath.select("/q:r["), xml::ParseError);
    // This expression is valid XPath but yields a number, and select() deals in nodes, so it fails
    // like the syntax error above it.
    EXPECT_THROW(xpath.select("count(/q:r)"), xml::ParseError);
}

TEST(Xml, MalformedAndMissingFilesAreOrdinaryErrors) {
    support::TempDir dir;
    try {
        xml::load_file(dir.write("bad.xml", "<a>\n<b></a>"));
        FAIL() << "no error";
    } catch (const xml::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.xml:2: "), std::string::npos) << e.what();
    }
    // In turn: no content, no root element, an unclosed root, two roots and a repeated attribute.
    for (const char* bad : {"", "text", "<a>", "<a></a><b/>", "<a x='1' x='2'/>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(xml::parse_memory(bad, "m.xml"), xml::ParseError);
    }
    EXPECT_THROW(xml::load_file(dir / "absent.xml"), runtime::FileNotFoundError);
    EXPECT_THROW(xml::load_file(dir.str()), runtime::OSError);
    EXPECT_THROW(xml::TextReader(dir / "absent.xml"), runtime::FileNotFoundError);
    // Opening this file succeeds; the mismatched tag surfaces from a later read(), so the walk is
    // what gets wrapped.
    xml::TextReader reader(dir.write("bad2.xml", "<a><b></a>"));
    EXPECT_THROW(while (reader.read()) {}, xml::ParseError);
}

// Bytes that are not UTF-8 in a UTF-8 document halt libxml2 with an encoding error that leaves
// the document "well formed": every loader must still fail, never hand back an empty tree.
TEST(Xml, UndecodableInputIsAnErrorOnEveryPath) {
    support::TempDir dir;
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a";
    // The explicit length is needed because the bytes start with NULs, where a plain C string
    // would end.
    doc += std::string("\0\0\0\0\xff\xfe", 6);
    doc += " -->\n<results><a>text</a></results>\n";
    const std::string path = dir.write("undecodable.xml", doc);
    // Handlers that do nothing, so the outcome depends on parse_events alone.
    struct Ignore : xml::ElementEvents {
        void start_element(std::string_view, std::string_view, const std::vector<xml::EventAttribute>&) override {}
        void end_element() override {}
        void text(std::string_view) override {}
    } events;
    EXPECT_THROW(xml::parse_events(path, events), xml::ParseError);
    EXPECT_THROW(xml::load_file(path), xml::ParseError);
    xml::TextReader reader(path);
    EXPECT_THROW(while (reader.read()) {}, xml::ParseError);
}

TEST(Xml, HugeTextsAndAttributesLoad) {
    support::TempDir dir;
    // 11 << 20 is 11,534,336 bytes, past a 10 MB limit per node. load_file must take a text of
    // that size as attribute, text and CDATA alike.
    const std::string big(11 << 20, 'x');
    const std::string path =
        dir.write("big.xml", "<r a='" + big + "'><t>" + big + "</t><c><![CDATA[" + big + "]]></c></r>");
    auto doc = xml::load_file(path);
    EXPECT_EQ(xml::attribute(doc.root(), "a")->size(), big.size());
    for (xmlNode* child : xml::elements(doc.root())) EXPECT_EQ(xml::leading_text(child)->size(), big.size());
    // The streaming reader keeps libxml2's cap of 10 MB per node.
    EXPECT_THROW(stream(path), xml::ParseError);
    // 9 << 20 is 9,437,184 bytes, just under the cap; the three nodes are the start tag, the text
    // and the end tag.
    EXPECT_EQ(stream(dir.write("nine.xml", "<r>" + std::string(9 << 20, 'x') + "</r>")).size(), 3u);
}

TEST(Xml, EntityBombsEndInAnOrdinaryError) {
    support::TempDir dir;
    // The bomb is placed in text, in an attribute and in both, as expansion in content and in
    // attribute values must both be bounded.
    for (const std::string& use : {std::string("<r>&lol9;</r>"), std::string("<r a='&lol9;'/>"),
                                   std::string("<r><x>&lol9;</x><y b='&lol9;'/></r>")}) {
        SCOPED_TRACE(use);
        const std::string path = dir.write("bomb.xml", laughs(use));
        EXPECT_THROW(xml::load_file(path), xml::ParseError);
        EXPECT_THROW(stream(path), xml::ParseError);
    }
    // A few levels of the same file are fine.
    const std::string small = dir.write("small.xml", laughs("<r a='&lol2;'>&lol2;</r>"));
    auto doc = xml::load_file(small);
    EXPECT_EQ(xml::leading_text(doc.root())->size(), 300u);
    EXPECT_EQ(xml::attribute(doc.root(), "a")->size(), 300u);
    std::string lol2;
    for (int i = 0; i < 100; ++i) lol2 += "lol";
    // The attribute arrives expanded, while in content the reference stays one node of type 5
    // whose value is the expanded text. The doctype name need not match the root, as nothing is
    // validated.
    EXPECT_EQ(stream(small),
              (std::vector<std::string>{"0 10 lolz ''", "0 1 r a=" + lol2, "1 5 lol2 '" + lol2 + "'", "0 15 r ''"}));
}

TEST(Xml, ExternalEntitiesAreErrorsNeverRead) {
    support::TempDir dir;
    // The external entity is used in text, then in an attribute. The third case uses a parameter
    // entity inside the DTD, so it must fail although the body is a bare `<r/>`.
    for (const std::string& text :
         {std::string(kXxe), std::string("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r a='&x;'/>"),
          std::string("<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]><r/>")}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(xml::parse_memory(text, "xxe.xml"), xml::ParseError);
    }
    try {
        // The loop above already requires this input to throw; here the message is checked to name
        // the entity.
        xml::parse_memory(kXxe, "xxe.xml");
    } catch (const xml::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("external entity 'x'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(stream(dir.write("xxe.xml", kXxe)), xml::ParseError);
}

TEST(Xml, NestingIsCapped) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    support::TempDir dir;
    EXPECT_NO_THROW(xml::parse_memory(nested(250), "ok.xml"));
    EXPECT_THROW(xml::parse_memory(nested(100000), "deep.xml"), xml::ParseError);
    // 250 start tags plus 250 end tags give 500 nodes; the innermost pair is not self-closing, so
    // it reports its end too.
    EXPECT_EQ(stream(dir.write("ok.xml", nested(250))).size(), 500u);
    EXPECT_THROW(stream(dir.write("deep.xml", nested(100000))), xml::ParseError);
}

TEST(Xml, TextReaderWalksInDocumentOrder) {
    support::TempDir dir;
    const std::string path =
        dir.write("r.xml", "<!DOCTYPE r [<!ENTITY e \"E\">]><r a='&e;1'><c>t&e;<![CDATA[d]]></c><d/></r>");
    // Text around a reference splits into separate nodes: text (3), entity reference (5) and CDATA
    // (4). `<d/>` yields no end node, unlike `c` and `r`.
    EXPECT_EQ(stream(path), (std::vector<std::string>{"0 10 r ''", "0 1 r a=E1", "1 1 c", "2 3 #text 't'",
                                                      "2 5 e 'E'", "2 4 #cdata-section 'd'", "1 15 c ''",
                                                      "1 1 d", "0 15 r ''"}));
}

TEST(Xml, TextReaderExpandsSubtreesWithinItsBudget) {
    support::TempDir dir;
    const std::string path = dir.write(
        "e.xml", "<!DOCTYPE r [<!ENTITY e \"E\">]><r><skip><deep/></skip><c a='&e;'>t&e;<x/>y</c><d/></r>");
    xml::TextReader reader(path);
    std::vector<std::string> seen;
    bool more = reader.read();
    while (more) {
        if (reader.node_type() == XML_READER_TYPE_ELEMENT && reader.local_name() == "c") {
            // expand() pulls the whole subtree under the current element into a tree, so the tree
            // helpers work on it. The strings are copied out before the reader moves on.
            xmlNode* c = reader.expand();
            seen.push_back(*xml::attribute(c, "a") + "|" + *xml::leading_text(c) + "|" + xml::text_content(c));
            // next() steps over the subtree just handled; read() would walk into its children. The
            // `continue` keeps the code below from advancing a second time.
            more = reader.next();
            continue;
        }
        if (reader.node_type() == XML_READER_TYPE_ELEMENT) seen.emplace_back(reader.local_name());
        // Skipping from `skip` goes straight to `c`, so `deep` must be absent from the result.
        more = reader.local_name() == "skip" ? reader.next() : reader.read();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"r", "skip", "E|tE|tEy", "d"}));

    // A subtree whose references expand past the file's budget, or name an external entity.
    std::string many = "<!DOCTYPE r [<!ENTITY big \"" + std::string(4096, 'b') + "\">]><r><c>";
    // 10,000 references of 4096 bytes come to about 41 MB from a file of roughly 54 KB.
    for (int i = 0; i < 10000; ++i) many += "&big;";
    many += "</c></r>";
    for (const std::string& text : {many, std::string(kXxe).replace(std::string(kXxe).find("<r>"), 3, "<r><c>") + ""}) {
        xml::TextReader bad(dir.write("bad.xml", text));
        auto expand_c = [&] {
            while (bad.read()) {
                if (bad.node_type() == XML_READER_TYPE_ELEMENT && bad.local_name() == "c") bad.expand();
            }
        };
        EXPECT_THROW(expand_c(), xml::ParseError);
    }
}
