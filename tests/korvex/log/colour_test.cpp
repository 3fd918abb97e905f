/*
 * Pins the exact escape sequences of the colour palette and the rules by which two log formatters
 * choose among them. The palette tests cover lookup by name, joining codes and wrapping text. The
 * formatter tests build records by hand, apply the colours, and check three things together: the
 * returned flag, the coloured_message attribute left on the record, and the formatted text. One
 * formatter uses the record's own attributes alone, the other falls back to a colour for the
 * level.
 */
#include <gtest/gtest.h>

#include "korvex/log/colour.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/level.hpp"

using namespace korvex::log::colour;
namespace logging = runtime::logging;

namespace {

const std::string ESC = "\x1b";
// Two sequences, of four and five bytes, which gives the size of 9 checked below.
const std::string RESET = ESC + "[0m" + ESC + "[39m";

// A null member means the attribute is not set on the record at all, which is not the same as an
// attribute set to null.
struct Attrs {
    const char* colour = nullptr;
    const char* bg_colour = nullptr;
    const char* style = nullptr;
};

logging::LogRecord record_of(int level, std::string_view message, Attrs a) {
    logging::RecordArgs args;
    args.name = "colour.test";
    args.level = level;
    args.msg = message;
    logging::LogRecord r(args);
    // The message is filled in here because the tests call _apply_colour directly, before any
    // formatting has been done.
    r.message = std::string(message);
    if (a.colour) r.set_attribute("colour", a.colour);
    if (a.bg_colour) r.set_attribute("bg_colour", a.bg_colour);
    if (a.style) r.set_attribute("style", a.style);
    return r;
}

}  // namespace

TEST(Palette, MembersAreByteExact) {
    EXPECT_EQ(Style::RESET.value(), RESET);
    EXPECT_EQ(Style::RESET.value().size(), 9u);
    EXPECT_EQ(Style::BOLD.value(), ESC + "[1m");
    EXPECT_EQ(Style::LIGHT.value(), ESC + "[2m");
    const char* names[] = {"BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE"};
    // The position in the list is the colour's offset from each base: RED, at 1, gives 31 and 41,
    // and its bright form 91 and 101.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(names[i]);
        std::string bright = std::string("BRIGHT_") + names[i];
        EXPECT_EQ(FgColour::find(names[i])->value(), ESC + "[" + std::to_string(30 + i) + "m");
        EXPECT_EQ(BgColour::find(names[i])->value(), ESC + "[" + std::to_string(40 + i) + "m");
        EXPECT_EQ(FgColour::find(bright)->value(), ESC + "[" + std::to_string(90 + i) + "m");
        EXPECT_EQ(BgColour::find(bright)->value(), ESC + "[" + std::to_string(100 + i) + "m");
    }
    EXPECT_EQ(FgColour::members().size(), 16u);
    // Lookup returns the address of the member itself, so codes can be compared by identity; the
    // two RED members are separate objects.
    EXPECT_EQ(BgColour::find("RED"), &BgColour::RED);
    EXPECT_NE(&BgColour::RED, &FgColour::RED);
    // Names must match exactly: lower case, a leading space or an extra letter finds nothing, and
    // the answer is a null pointer.
    for (const char* absent : {"red", "NULL", " RED", "RESETX"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(FgColour::find(absent), nullptr);
        EXPECT_EQ(BgColour::find(absent), nullptr);
        EXPECT_EQ(Style::find(absent), nullptr);
    }
}

TEST(Palette, ApplyMixPaint) {
    struct Case {
        std::string got, want;
    };
    // Mixing skips null entries, keeps the order given and does not merge duplicates. Painting
    // with no effective code returns the text bare, without a trailing reset.
    const Case cases[] = {
        {FgColour::RED.apply("m"), ESC + "[31m" + "m" + RESET},
        {Style::RESET.apply("x"), RESET + "x" + RESET},
        {Palette::mix({}), ""},
        {Palette::mix({nullptr, nullptr, nullptr}), ""},
        {Palette::mix({nullptr, &FgColour::RED, nullptr, &Style::BOLD}), ESC + "[31m" + ESC + "[1m"},
        {Style::mix({&BgColour::WHITE, &FgColour::BLACK}), ESC + "[47m" + ESC + "[30m"},
        {Palette::mix({&FgColour::RED, &FgColour::RED}), ESC + "[31m" + ESC + "[31m"},
        {Palette::paint("x", {}), "x"},
        {FgColour::paint("x", {nullptr, nullptr, nullptr}), "x"},
        {Palette::paint("x", {&Style::BOLD, &FgColour::RED}), ESC + "[1m" + ESC + "[31m" + "x" + RESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(ColourFormatters, RecordAttributesAndLevelRules) {
    struct Case {
        bool by_level;
        int level;
        const char* message;
        Attrs attrs;
        std::string want;
        bool result;
    };
    // In "[31mm" the first m ends the escape sequence and the second is the message. For the plain
    // formatter the flag says that an attribute matched; for the level formatter it says that the
    // level's colour was used, so a matching attribute gives false. An unknown name such as "pink"
    // counts as no attribute and lets the level decide. INFO and the in-between level 35 have no
    // colour, while an empty message at DEBUG is still wrapped.
    const Case cases[] = {
        {false, logging::INFO, "m", {"Red"}, ESC + "[31mm" + RESET, true},
        {false, logging::INFO, "m", {"red", "bright_white", "bold"}, ESC + "[31m" + ESC + "[107m" + ESC + "[1mm" + RESET, true},
        {false, logging::INFO, "m", {"Bright_Red"}, ESC + "[91mm" + RESET, true},
        {false, logging::INFO, "m", {}, "m", false},
        {false, logging::ERROR, "m", {}, "m", false},
        {false, logging::INFO, "m", {" red"}, "m", false},
        {true, logging::DEBUG, "m", {"green"}, ESC + "[32mm" + RESET, false},
        {true, logging::ERROR, "m", {nullptr, nullptr, "bold"}, ESC + "[1mm" + RESET, false},
        {true, logging::ERROR, "m", {nullptr, nullptr, "reset"}, RESET + "m" + RESET, false},
        {true, logging::WARNING, "m", {"pink"}, ESC + "[33mm" + RESET, true},
        {true, logging::WARNING, "m", {"null"}, ESC + "[33mm" + RESET, true},
        {true, logging::CRITICAL, "m", {}, ESC + "[1m" + ESC + "[31mm" + RESET, true},
        {true, logging::INFO, "m", {}, "m", false},
        {true, 35, "m", {}, "m", false},
        {true, logging::DEBUG, "", {}, ESC + "[36m" + RESET, true},
    };
    ColourizingFormatter plain("%(coloured_message)s");
    ColouredLogLevelFormatter by_level("%(coloured_message)s");
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        auto r = record_of(c.level, c.message, c.attrs);
        ColourizingFormatter& f = c.by_level ? by_level : plain;
        EXPECT_EQ(f._apply_colour(r), c.result);
        EXPECT_EQ(r.attribute("coloured_message")->as_text(), c.want);
        // Formatting applies the colours to the same record a second time, and the result must not
        // be wrapped twice.
        EXPECT_EQ(f.format_message(r), c.want);
    }
}

TEST(ColourFormatters, UnicodeUpperCasingAndErrors) {
    // Upper-casing is Unicode's: dotless i becomes I and long s becomes S.
    auto r = record_of(logging::INFO, "m", {"whıte", nullptr, "reſet"});
    EXPECT_TRUE(ColourizingFormatter()._apply_colour(r));
    EXPECT_EQ(r.attribute("coloured_message")->as_text(), ESC + "[37m" + RESET + "m" + RESET);
    // A colour attribute with no value cannot be upper-cased.
    auto bad = record_of(logging::INFO, "m", {});
    // Here the attribute exists but is null, which raises an error, whereas an absent one is
    // simply skipped.
    bad.set_attribute("style", nullptr);
    EXPECT_THROW(ColouredLogLevelFormatter().format_message(bad), runtime::TypeError);
    // A format naming only the message stays plain but still sets the coloured copy.
    auto w = record_of(logging::WARNING, "m", {});
    EXPECT_EQ(ColouredLogLevelFormatter("%(message)s").format_message(w), "m");
    EXPECT_EQ(w.attribute("coloured_message")->as_text(), ESC + "[33mm" + RESET);
}
