// Reading xunit.xml with the streaming reader: the suites' structure is followed node by node,
// and each test case, properties or output element is expanded alone and read as in the tree.
#include <libxml/xmlreader.h>

#include "korvex/log/commands/parser/xunit/xunit_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/whitespace.hpp"
#include "runtime/xml/text_reader.hpp"

namespace korvex::log::commands::parser {

namespace xml = runtime::xml;
using runtime::text::format;

namespace {

bool named(const xml::TextReader& reader, std::string_view name) {
    return reader.local_name() == name && reader.namespace_uri().empty();
}

bool is_element(const xml::TextReader& reader) { return reader.node_type() == XML_READER_TYPE_ELEMENT; }

}  // namespace

std::optional<XunitReader::Reading> XunitReader::read_streaming(const runtime::fs::FileAt& file) {
    xml::TextReader reader(file);
    Reading read;
    try {
        bool more = reader.read();
        while (more && !is_element(reader)) more = reader.read();
        if (!more) return std::nullopt;  // no root element: the tree load says so
        read.root = {reader.attribute("tests"),   reader.attribute("errors"),  reader.attribute("failures"),
                     reader.attribute("skip"),    reader.attribute("skipped"), reader.attribute("time"),
                     reader.attribute("disabled")};
        if (named(reader, "testsuites")) {
            more = !reader.is_empty_element() && reader.read();
            while (more && !(reader.node_type() == XML_READER_TYPE_END_ELEMENT && reader.depth() == 0)) {
                if (is_element(reader)) read.suites.push_back(read_suite_stream(reader));
                more = reader.read();
            }
        } else {
            read.suites.push_back(read_suite_stream(reader));
        }
        while (reader.read()) {
        }  // the rest must be well-formed too
    } catch (const xml::ParseError&) {
        return std::nullopt;
    }
    return read;
}

XunitReader::SuitePair XunitReader::read_suite_stream(xml::TextReader& reader) {
    if (!named(reader, "testsuite")) throw runtime::ValueError(not_a_suite(reader.local_name(), reader.namespace_uri()));
    TS_CLASS suite;
    suite.name = reader.attribute("name");
    suite.package = reader.attribute("package");
    suite.timestamp = reader.attribute("timestamp");
    if (suite.timestamp && suite.timestamp->empty()) suite.timestamp.reset();
    const OptText time = reader.attribute("time");
    read_suite_body(reader, suite.name, suite, -1);
    TR_CLASS tally;
    suite.get_tr(tally);
    std::vector<std::string> warnings;
    set_suite_time(tally, time, suite.name, warnings);
    warn(warnings);
    return {std::move(suite), std::move(tally)};
}

// From a testsuite element to its end tag: test cases of nested suites are read into the suite
// with their nested suites, as the tree reading does; the reader is left on the suite's end tag
// (or on the suite when empty).
void XunitReader::read_suite_body(xml::TextReader& reader, const OptText& suite_name, TestSuite& suite, int nested) {
    if (reader.is_empty_element()) return;
    const int depth = reader.depth();
    bool more = reader.read();
    while (more) {
        if (reader.node_type() == XML_READER_TYPE_END_ELEMENT && reader.depth() == depth) return;
        if (!is_element(reader) || reader.depth() != depth + 1) {
            more = reader.read();
            continue;
        }
        if (named(reader, "testsuite")) {
            const OptText name = reader.attribute("name");
            const int inner = add_nested(suite, name, reader.attribute("timestamp"), reader.attribute("time"), nested);
            read_suite_body(reader, name, suite, inner);
            more = reader.read();
            continue;
        }
        const bool top = nested < 0;
        if (named(reader, "testcase")) {
            read_testcase(reader.expand(), suite_name, suite, nested);
        } else if (top && named(reader, "properties")) {
            parse_properties(reader.expand(), suite);
        } else if (top && (named(reader, "system-out") || named(reader, "system-err"))) {
            OptText text = normalised(xml::leading_text(reader.expand()));
            if (text && !text->empty()) {
                (reader.local_name() == "system-out" ? suite.stdout_ : suite.stderr_) =
                    std::string(runtime::text::strip(*text));
            }
        }
        more = reader.next();
    }
    throw xml::ParseError("unexpected end of the document");
}

}  // namespace korvex::log::commands::parser
