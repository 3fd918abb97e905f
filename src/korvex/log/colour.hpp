#pragma once
// Terminal colour palettes (ECMA-48 select-graphic-rendition sequences) and the formatters that
// colour a record's message by its own attributes or by its level.
//
// Palette members are constants; the formatters keep no state between calls and may be shared.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/logging/formatter.hpp"

namespace korvex::log::colour {

enum class PaletteKind { Style, FgColour, BgColour };

// One member of Style, FgColour or BgColour: its name and its control sequence (`value`).
class PaletteMember {
public:
    constexpr PaletteMember(PaletteKind kind, std::string_view name, std::string_view value)
        : kind_(kind), name_(name), value_(value) {}
    constexpr PaletteKind kind() const noexcept { return kind_; }
    constexpr std::string_view name() const noexcept { return name_; }
    constexpr std::string_view value() const noexcept { return value_; }
    // value, msg, then the reset pair (also for RESET itself).
    std::string apply(std::string_view msg) const;

private:
    PaletteKind kind_;
    std::string_view name_;
    std::string_view value_;
};

// Entries of mix/paint: a member, or nullptr for "no value".
using PaletteEntry = const PaletteMember*;

class Palette {
public:
    // The values of the present entries, in call order, unmerged.
    static std::string mix(std::initializer_list<PaletteEntry> colours);
    static std::string mix(std::span<const PaletteEntry> colours);
    // mix + msg + reset pair; msg unchanged when no entry is present.
    static std::string paint(std::string_view msg, std::initializer_list<PaletteEntry> colours);
    static std::string paint(std::string_view msg, std::span<const PaletteEntry> colours);
};

#define KORVEX_ESC "\x1b"

struct Style : Palette {
    static constexpr PaletteMember BOLD{PaletteKind::Style, "BOLD", KORVEX_ESC "[1m"};
    static constexpr PaletteMember LIGHT{PaletteKind::Style, "LIGHT", KORVEX_ESC "[2m"};
    static constexpr PaletteMember RESET{PaletteKind::Style, "RESET", KORVEX_ESC "[0m" KORVEX_ESC "[39m"};
    static std::span<const PaletteMember* const> members();
    // Exact, case-sensitive name lookup; nullptr when no member has that name.
    static const PaletteMember* find(std::string_view name);
};

#define KORVEX_COLOURS(Kind, base, bright)                                                     \
    static constexpr PaletteMember BLACK{Kind, "BLACK", KORVEX_ESC "[" #base "0m"};             \
    static constexpr PaletteMember RED{Kind, "RED", KORVEX_ESC "[" #base "1m"};                 \
    static constexpr PaletteMember GREEN{Kind, "GREEN", KORVEX_ESC "[" #base "2m"};             \
    static constexpr PaletteMember YELLOW{Kind, "YELLOW", KORVEX_ESC "[" #base "3m"};           \
    static constexpr PaletteMember BLUE{Kind, "BLUE", KORVEX_ESC "[" #base "4m"};               \
    static constexpr PaletteMember MAGENTA{Kind, "MAGENTA", KORVEX_ESC "[" #base "5m"};         \
    static constexpr PaletteMember CYAN{Kind, "CYAN", KORVEX_ESC "[" #base "6m"};               \
    static constexpr PaletteMember WHITE{Kind, "WHITE", KORVEX_ESC "[" #base "7m"};             \
    static constexpr PaletteMember BRIGHT_BLACK{Kind, "BRIGHT_BLACK", KORVEX_ESC "[" #bright "0m"}; \
    static constexpr PaletteMember BRIGHT_RED{Kind, "BRIGHT_RED", KORVEX_ESC "[" #bright "1m"};     \
    static constexpr PaletteMember BRIGHT_GREEN{Kind, "BRIGHT_GREEN", KORVEX_ESC "[" #bright "2m"}; \
    static constexpr PaletteMember BRIGHT_YELLOW{Kind, "BRIGHT_YELLOW", KORVEX_ESC "[" #bright "3m"}; \
    static constexpr PaletteMember BRIGHT_BLUE{Kind, "BRIGHT_BLUE", KORVEX_ESC "[" #bright "4m"};   \
    static constexpr PaletteMember BRIGHT_MAGENTA{Kind, "BRIGHT_MAGENTA", KORVEX_ESC "[" #bright "5m"}; \
    static constexpr PaletteMember BRIGHT_CYAN{Kind, "BRIGHT_CYAN", KORVEX_ESC "[" #bright "6m"};   \
    static constexpr PaletteMember BRIGHT_WHITE{Kind, "BRIGHT_WHITE", KORVEX_ESC "[" #bright "7m"}; \
    static std::span<const PaletteMember* const> members();                                    \
    static const PaletteMember* find(std::string_view name);

struct FgColour : Palette {
    KORVEX_COLOURS(PaletteKind::FgColour, 3, 9)
};
struct BgColour : Palette {
    KORVEX_COLOURS(PaletteKind::BgColour, 4, 10)
};

#undef KORVEX_COLOURS
#undef KORVEX_ESC

// Colours a record's message by its optional attributes `colour`, `bg_colour` and `style`
// (member names in any letter case) into the attribute `coloured_message`, which a format may
// name in place of `message` (set by `format_to` before it calls `format_message_to`). Raises
// TypeError when one of the attributes is present but not a text.
class ColourizingFormatter : public runtime::logging::Formatter {
public:
    using Formatter::Formatter;
    void format_message_to(runtime::logging::LogRecord& record, std::string& out) override;
    // Sets `coloured_message`; true when the record's attributes chose a colour or style.
    virtual bool _apply_colour(runtime::logging::LogRecord& record);
};

// Adds a colour per level for records that choose none themselves.
class ColouredLogLevelFormatter : public ColourizingFormatter {
public:
    using ColourRule = std::string (*)(std::string_view msg);
    using LevelMap = std::vector<std::pair<int, ColourRule>>;
    // DEBUG cyan, WARNING yellow, ERROR red, CRITICAL bold red; no other level.
    static const LevelMap LEVEL_MAP;

    using ColourizingFormatter::ColourizingFormatter;
    // True when the level rule coloured the message.
    bool _apply_colour(runtime::logging::LogRecord& record) override;

protected:
    // The map this formatter consults; a derived formatter may supply its own.
    virtual const LevelMap& level_map() const { return LEVEL_MAP; }
};

}  // namespace korvex::log::colour
