/*
 * Colours log messages by putting palette codes before the text and the reset code after it. The
 * formatter looks up the colour, background and style a record names in its attributes, and stores
 * the painted text as the record's coloured_message before the base formatter builds the line. The
 * level-based formatter runs that step first and falls back to a rule chosen by the record's level
 * only when the record named no known member.
 */
#include "korvex/log/colour.hpp"

#include <unicode/unistr.h>

#include <array>

#include "runtime/error.hpp"
#include "runtime/logging/level.hpp"

namespace korvex::log::colour {

namespace {

// The comparison is exact, case included, which is why chosen() upper-cases the attribute first:
// "red" is looked up as "RED".
const PaletteMember* find_in(std::span<const PaletteMember* const> members, std::string_view name) {
    for (const auto* m : members)
        if (m->name() == name) return m;
    return nullptr;
}

// The runtime's upper-casing of a text (full Unicode mapping: "ß" becomes "SS").
std::string upper(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper().toUTF8String(out);
    return out;
}

// The member named by an optional record attribute, upper-cased; a missing attribute reads as
// "null", which names no member.
const PaletteMember* chosen(const runtime::logging::LogRecord& record, std::string_view attribute,
                            std::span<const PaletteMember* const> members) {
    auto value = record.attribute(attribute);
    if (!value) return nullptr;
    // A value that is not text throws and so stops the formatting of the record, while text that
    // names no member just gives nullptr below.
    if (!value->is_text())
        throw runtime::TypeError(std::string("descriptor 'upper' for 'str' objects doesn't apply to a '") +
                                 runtime::type_name(*value) + "' object");
    return find_in(members, upper(value->as_text()));
}

std::string rule_cyan(std::string_view m) { return FgColour::CYAN.apply(m); }
std::string rule_yellow(std::string_view m) { return FgColour::YELLOW.apply(m); }
std::string rule_red(std::string_view m) { return FgColour::RED.apply(m); }
// Both codes come first and a single reset ends them together.
std::string rule_bold_red(std::string_view m) { return Palette::paint(m, {&Style::BOLD, &FgColour::RED}); }

}  // namespace

std::string PaletteMember::apply(std::string_view msg) const {
    std::string out;
    out.reserve(value_.size() + msg.size() + Style::RESET.value().size());
    out.append(value_).append(msg).append(Style::RESET.value());
    return out;
}

std::string Palette::mix(std::initializer_list<PaletteEntry> colours) {
    return mix(std::span<const PaletteEntry>(colours.begin(), colours.size()));
}

std::string Palette::mix(std::span<const PaletteEntry> colours) {
    std::string out;
    // Null entries are skipped, so a caller can pass lookups that found nothing without filtering
    // them.
    for (const auto* c : colours)
        if (c) out.append(c->value());
    return out;
}

std::string Palette::paint(std::string_view msg, std::initializer_list<PaletteEntry> colours) {
    return paint(msg, std::span<const PaletteEntry>(colours.begin(), colours.size()));
}

std::string Palette::paint(std::string_view msg, std::span<const PaletteEntry> colours) {
    std::string codes = mix(colours);
    bool any = false;
    // With no entry, or only null ones, the message comes back unchanged, without a reset code.
    for (const auto* c : colours) any = any || c;
    if (!any) return std::string(msg);
    return codes.append(msg).append(Style::RESET.value());
}

std::span<const PaletteMember* const> Style::members() {
    // Static, because the returned span only points at the array. The size must match the list: a
    // larger number would leave null pointers at the end, which find_in() dereferences.
    static constexpr std::array<const PaletteMember*, 3> all{&BOLD, &LIGHT, &RESET};
    return all;
}
const PaletteMember* Style::find(std::string_view name) { return find_in(members(), name); }

// Foreground and background share this one list, so a name added here must exist in both classes,
// and the 16 must grow with it.
#define KORVEX_COLOUR_MEMBERS(Enum)                                                                       \
    std::span<const PaletteMember* const> Enum::members() {                                               \
        static constexpr std::array<const PaletteMember*, 16> all{                                        \
            &BLACK,        &RED,        &GREEN,        &YELLOW,        &BLUE,        &MAGENTA,             \
            &CYAN,         &WHITE,      &BRIGHT_BLACK, &BRIGHT_RED,    &BRIGHT_GREEN, &BRIGHT_YELLOW,       \
            &BRIGHT_BLUE,  &BRIGHT_MAGENTA, &BRIGHT_CYAN, &BRIGHT_WHITE};                                  \
        return all;                                                                                        \
    }                                                                                                      \
    const PaletteMember* Enum::find(std::string_view name) { return find_in(members(), name); }
KORVEX_COLOUR_MEMBERS(FgColour)
KORVEX_COLOUR_MEMBERS(BgColour)
#undef KORVEX_COLOUR_MEMBERS

void ColourizingFormatter::format_message_to(runtime::logging::LogRecord& record, std::string& out) {
    // Has to run first, so that coloured_message is already on the record when the base class
    // formats it.
    _apply_colour(record);
    Formatter::format_message_to(record, out);
}

bool ColourizingFormatter::_apply_colour(runtime::logging::LogRecord& record) {
    // The array order is the order of the codes: a record with colour "red" and style "bold" gets
    // the RED code, the BOLD code, the message and the reset.
    const PaletteEntry found[] = {chosen(record, "colour", FgColour::members()),
                                  chosen(record, "bg_colour", BgColour::members()),
                                  chosen(record, "style", Style::members())};
    // Set even when nothing was found, then holding the plain message, so a format that uses the
    // attribute finds it on each record.
    record.set_attribute("coloured_message", Palette::paint(record.message, found));
    return found[0] || found[1] || found[2];
}

const ColouredLogLevelFormatter::LevelMap ColouredLogLevelFormatter::LEVEL_MAP = {
    {runtime::logging::DEBUG, &rule_cyan},
    {runtime::logging::WARNING, &rule_yellow},
    {runtime::logging::ERROR, &rule_red},
    {runtime::logging::CRITICAL, &rule_bold_red},
};

// Here true means that a level rule was applied, unlike in the base method, where it means that
// the record named a known member.
bool ColouredLogLevelFormatter::_apply_colour(runtime::logging::LogRecord& record) {
    if (ColourizingFormatter::_apply_colour(record)) return false;  // the record's own colour wins
    for (const auto& [level, rule] : level_map()) {
        // Levels match by equality, not as thresholds: in LEVEL_MAP a level between WARNING and
        // ERROR has no rule.
        if (level == record.levelno) {
            record.set_attribute("coloured_message", rule(record.message));
            return true;
        }
    }
    // Without a rule, coloured_message keeps the plain message the base call stored.
    return false;
}

}  // namespace korvex::log::colour
