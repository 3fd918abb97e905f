/*
 * Tests how parse_base turns a results mapping into an index of section views, and what lookups
 * then return. The helpers number records with the parser's own counter and wrap them into
 * scripts; a test puts these under `results`, parses, and looks sections up by id. Values are
 * shared handles, so many checks use same_object to tell a view of the very record from a view of
 * an equal copy. The last test files records before the parse and compares the outcome with a
 * parser that had none filed.
 */
#include "korvex/log/commands/parser/core/base_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "support/dir_archive.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;
using korvex::log::commands::parser::SectionsAhead;
using runtime::Value;

// A record as a reader numbers it: the parser's counter gives sequence_number and id.
Value record(BaseResultsParser& p, const char* type, const Value& parent) {
    Value r = Value::new_map();
    // The counter moves before it is read, so a new parser's first record gets id "1" and
    // sequence_number 1: the same number, once as text and once as an integer.
    r["id"] = std::to_string(++p._sequence_number);
    r["sequence_number"] = p._sequence_number;
    Value parents = Value::new_list();
    if (!parent.is_null()) {
        // The deep copy keeps the parent's own list from growing. A testcase with parents [1] and
        // sequence_number 2 gives its child [1, 2] and still holds [1] itself.
        parents = parent.at("parents").deep_copy();
        parents.as_list().push_back(parent.at("sequence_number"));
    }
    r["parent_id"] = parent.is_null() ? Value() : parent.at("id");
    r["parents"] = parents;
    r["section_type"] = type;
    return r;
}

Value script(const char* task_id, std::vector<Value> sections) {
    Value s = Value::new_map();
    Value meta = Value::new_map();
    meta["task_id"] = task_id;
    s["meta"] = meta;
    s["sections"] = runtime::List(std::move(sections));
    return s;
}

// A reader that files records ahead of its base parse, as the native reader does.
struct AheadParser : BaseResultsParser {
    using BaseResultsParser::BaseResultsParser;
    using BaseResultsParser::sections_ahead;
};

// `tmp` must stay declared before `archive`: members are built in this order, and the archive
// takes its directory from it.
struct ParserTest : testing::Test {
    support::TempDir tmp;
    korvex::test::DirArchive archive{tmp.path()};
};

TEST_F(ParserTest, ConstructorDefaultsAndSharedMetaInfo) {
    auto a = std::make_shared<BaseResultsParser>(archive);
    auto b = std::make_shared<BaseResultsParser>(archive);
    EXPECT_EQ(a->result_id, "");
    EXPECT_EQ(a->uuid, "");
    EXPECT_EQ(a->created_by, "");
    EXPECT_FALSE(a->store_results);
    EXPECT_EQ(a->related_id, "N/A");
    EXPECT_EQ(a->component, "N/A");
    EXPECT_EQ(a->branch, "N/A");
    // Two parsers built with defaults hold one and the same meta_info object, while `results`
    // belongs to each parser alone. A write into one parser's default meta_info would therefore
    // show in the other.
    EXPECT_TRUE(a->meta_info.same_object(b->meta_info));
    EXPECT_EQ(a->meta_info.size(), 0u);
    EXPECT_FALSE(a->results.same_object(b->results));
    EXPECT_EQ(a->archive, &archive);

    struct Case { std::string result_id, uuid, want; };
    // A given uuid wins, and an empty one is filled from result_id: R1 with no uuid gives R1, R1
    // with U1 gives U1.
    for (const Case& c : {Case{"R1", "", "R1"}, Case{"R1", "U1", "U1"}, Case{"", "U1", "U1"}}) {
        SCOPED_TRACE(c.result_id + "/" + c.uuid);
        ParserOptions o;
        o.result_id = c.result_id;
        o.uuid = c.uuid;
        EXPECT_EQ(std::make_shared<BaseResultsParser>(archive, o)->uuid, c.want);
    }
}

// The counter runs on from one script to the next: s1, tc and step get 1 to 3, and s2 in the
// second script gets 4, so an id is unique across the whole result. The index holds these four
// records although there are three scripts.
TEST_F(ParserTest, NumbersAcrossScriptsAndIndexesEveryRecord) {
    auto p = std::make_shared<BaseResultsParser>(archive);
    Value s1 = record(*p, "testscript", {});
    Value tc = record(*p, "testcase", s1);
    Value step = record(*p, "testsection", tc);
    Value s2 = record(*p, "testscript", {});
    Value meta = Value::new_map();
    meta["exec_host"] = "hostA";
    p->results["meta"] = meta;
    p->results["summary"] = Value::new_map();
    p->results["scripts"] = runtime::List{script("A", {s1, tc, step}), script("B", {s2}), script("C", {})};
    p->results["scripts"][2].as_map().erase("sections");  // a script without sections

    EXPECT_EQ(&p->parse_base(), p.get());
    EXPECT_EQ(s2.at("id"), Value("4"));
    EXPECT_EQ(step.at("parents"), Value(runtime::List{1, 2}));
    EXPECT_TRUE(s1.at("parent_id").is_null());
    EXPECT_EQ(s1.at("parents").size(), 0u);
    ASSERT_EQ(p->sections_dict->size(), 4u);
    auto view = p->get_section("3");
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->data.same_object(step));
    // The host is not in the record; the view gets it from exec_host in the result's meta.
    EXPECT_EQ(view->host, Value("hostA"));
    EXPECT_FALSE(p->get_section("999"));

    Value names = p->get_task_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.as_list()[0].at("task_id"), Value("A"));
    // This sequence_number is the script's zero-based position, unrelated to the record numbers:
    // script B is 1 here although its record is number 4. Script C is listed too, even without
    // sections.
    EXPECT_EQ(names.as_list()[0].at("sequence_number"), Value(0));
    EXPECT_EQ(names.as_list()[1].at("sequence_number"), Value(1));

    const int64_t counter = p->_sequence_number;
    p->parse_base();  // a second parse builds new views and leaves the counter alone
    EXPECT_NE(p->get_section("3"), view);
    EXPECT_EQ(p->_sequence_number, counter);
}

// Ids "3", "5", "3" and the integer 7 give three entries. The second "3" replaces the view but
// keeps the first one's place, so views()[0] now shows `again`, ahead of "5".
TEST_F(ParserTest, RepeatedIdKeepsPositionTakesLaterViewAndNumbersNeverFindTexts) {
    auto p = std::make_shared<BaseResultsParser>(archive);
    Value first = Value::new_map(), other = Value::new_map(), again = Value::new_map(), numeric = Value::new_map();
    first["id"] = "3";
    other["id"] = "5";
    again["id"] = "3";
    numeric["id"] = 7;
    p->results["meta"] = Value::new_map();
    p->results["scripts"] = runtime::List{script("A", {first, other}), script("B", {again, numeric})};
    p->parse_base();
    ASSERT_EQ(p->sections_dict->size(), 3u);
    EXPECT_TRUE(p->sections_dict->views()[0]->data.same_object(again));
    // The record's id is the integer 7, and a text key does not match it, although the record is
    // counted in the index.
    EXPECT_FALSE(p->get_section("7"));
}

// Scripts one and two hold the same list object, so records "1" and "2" are met twice. The index
// must still end with three views, in the order of first appearance.
TEST_F(ParserTest, ViewsAreOnePerRecordAlsoWhenScriptsShareTheirSectionList) {
    auto p = std::make_shared<BaseResultsParser>(archive);
    Value first = Value::new_map(), second = Value::new_map(), number = Value::new_map();
    first["id"] = "1";
    first["log_file"] = "a.log";
    second["id"] = "2";
    number["id"] = 3;
    Value shared = script("A", {first, second});
    Value again = Value::new_map();
    again["meta"] = shared.at("meta");
    again["sections"] = shared.at("sections");  // one list object under two scripts
    p->results["meta"] = Value::new_map();
    p->results["scripts"] = runtime::List{shared, again, script("C", {number})};
    p->parse_base();

    ASSERT_EQ(p->sections_dict->size(), 3u);
    auto view = p->get_section("1");
    ASSERT_TRUE(view);
    EXPECT_EQ(p->get_section("1"), view);
    EXPECT_TRUE(view->data.same_object(first));
    // The record stores a bare file name; the view joins it to the archive's directory.
    EXPECT_EQ(view->logfile, (archive.dir / "a.log").string());
    auto views = p->sections_dict->views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0], view);
    EXPECT_TRUE(views[1]->data.same_object(second));
    EXPECT_TRUE(views[2]->data.same_object(number));
    EXPECT_FALSE(p->get_section("3"));
}

// Neither round calls parse_base. Each one builds a new parser, so that get_section and
// get_overview are both tested as the first call, the one that has to trigger the parse.
TEST_F(ParserTest, UnparsedResultIsParsedOnFirstLookup) {
    Value meta = Value::new_map();
    meta["result_format"] = "yaml";
    // Stands in the way on purpose: the overview must show the result's own summary instead of
    // this text, while meta keeps it.
    meta["summary"] = "stale";
    Value summary = Value::new_map();
    summary["total_tasks"] = 2;
    Value rec = Value::new_map();
    rec["id"] = "1";
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        auto p = std::make_shared<BaseResultsParser>(archive);
        p->results["meta"] = meta;
        p->results["summary"] = summary;
        p->results["scripts"] = runtime::List{script("A", {rec})};
        if (call == 0) {
            EXPECT_TRUE(p->get_section("1"));
        } else {
            Value overview = p->get_overview();
            EXPECT_TRUE(overview.at("summary").same_object(summary));
            // The overview is a new map on each call, so writing into it leaves meta as it was.
            // Its summary is the shared object, though, not a copy.
            overview["result_id"] = "LOG0000001";
            EXPECT_FALSE(meta.contains("result_id"));
            EXPECT_EQ(meta.at("summary"), Value("stale"));
            EXPECT_FALSE(overview.same_object(p->get_overview()));
            EXPECT_EQ(overview.as_map().begin()->first, "result_format");
        }
    }
}

// With key_error set, the parse must raise KeyError itself; otherwise runtime::Error or a class
// derived from it is enough. The cases fill an empty results map, so what a case does not set is
// absent.
TEST_F(ParserTest, ResultMappingsThatBreakTheContract) {
    struct Case { const char* name; std::function<void(Value&)> fill; bool key_error; };
    const Case cases[] = {
        {"no scripts", [](Value&) {}, false},
        {"meta not a mapping", [](Value& r) { r["scripts"] = runtime::List{script("A", {Value::new_map()})}; }, false},
        {"record without id", [](Value& r) {
             r["meta"] = Value::new_map();
             r["scripts"] = runtime::List{script("A", {Value::new_map()})};
         }, true},
        {"log_start not a number", [](Value& r) {
             Value rec = Value::new_map();
             rec["id"] = "1";
             rec["log_start"] = "x";
             r["meta"] = Value::new_map();
             r["scripts"] = runtime::List{script("A", {rec})};
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<BaseResultsParser>(archive);
        c.fill(p->results);
        if (c.key_error)
            EXPECT_THROW(p->parse_base(), runtime::KeyError);
        else
            EXPECT_THROW(p->parse_base(), runtime::Error);
    }
    // A missing meta fails above, where there is a record to build a view for. Without records the
    // parse succeeds, and the absent meta and summary come out as null.
    auto only_scripts = std::make_shared<BaseResultsParser>(archive);
    only_scripts->results["scripts"] = runtime::List{script("A", {})};
    only_scripts->parse_base();
    EXPECT_TRUE(only_scripts->meta.is_null());
    EXPECT_TRUE(only_scripts->summary.is_null());
    EXPECT_EQ(only_scripts->sections_dict->size(), 0u);
}

// Records filed ahead are taken over only while they are still the first scripts' records, as
// filed; otherwise the base parse files everything again, with the same index and errors as
// without them.
TEST_F(ParserTest, RecordsFiledAheadAreTakenOverOnlyWhenUnchanged) {
    // An empty id text stands for a record that has no "id" key at all.
    auto rec = [](const char* id) {
        Value r = Value::new_map();
        if (*id) r["id"] = id;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<int> filed;  // indexes into the scripts
        std::function<void(runtime::List&)> change;  // after the filing
        size_t sections;         // the distinct ids; 0: the base parse raises KeyError
    };
    const Case cases[] = {
        {"taken over", {0, 1}, [](runtime::List&) {}, 4},
        {"an entry filed that is not there", {2}, [](runtime::List& s) { s.pop_back(); }, 3},
        {"a record added after the filing", {0}, [&](runtime::List& s) { s[0]["sections"].as_list().push_back(rec("9")); }, 5},
        {"an entry replaced", {0}, [&](runtime::List& s) { s[0] = script("A", {rec("1")}); }, 3},
        {"a record without id", {2}, [](runtime::List&) {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<AheadParser>(archive);
        // Id "1" occurs in A and again in B, so the untouched scripts with "4" in C hold five
        // records but four distinct ids. Adding "9" makes five, dropping C leaves 1, 2 and 3, and
        // replacing A by a script with just "1" leaves 1, 3 and 4.
        runtime::List scripts{script("A", {rec("1"), rec("2")}), script("B", {rec("3"), rec("1")}), script("C", {rec("")})};
        if (c.sections != 0) scripts[2] = script("C", {rec("4")});
        p->sections_ahead.emplace(archive, "");
        for (int i : c.filed) p->sections_ahead->add(scripts[static_cast<size_t>(i)]);
        // The change works on the same script values that were filed. A record pushed into script
        // A's section list therefore also appears in the filed script, and the parser has to
        // notice that the list has grown.
        c.change(scripts);
        Value meta = Value::new_map();
        meta["exec_host"] = "hostA";
        p->results["meta"] = meta;
        p->results["scripts"] = scripts;
        if (c.sections == 0) {
            EXPECT_THROW(p->parse_base(), runtime::KeyError);
            continue;
        }
        p->parse_base();
        std::string ids;
        for (const auto& view : p->sections_dict->views()) ids += view->data.at("id").as_text();
        // The reference run parses the same results with nothing filed ahead. Joining the ids in
        // index order checks the order as well as the set: "1234" for the first case, "12934" with
        // the added record.
        auto fresh = std::make_shared<BaseResultsParser>(archive);
        fresh->results = p->results;
        fresh->parse_base();
        std::string want;
        for (const auto& view : fresh->sections_dict->views()) want += view->data.at("id").as_text();
        EXPECT_EQ(ids, want);
        EXPECT_EQ(p->sections_dict->size(), c.sections);
        // exec_host was set after the filing, so a section filed ahead must still end up with the
        // host from meta.
        EXPECT_EQ(p->get_section("3")->host, Value("hostA"));
        // The parse drops the filed records whether it used them or not, so a later parse cannot
        // meet stale ones.
        EXPECT_FALSE(p->sections_ahead);
    }
}

}  // namespace
