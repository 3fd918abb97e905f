#pragma once
// %-style substitution against a record's attributes: "%(name)s" with flags, width and
// precision, and "%%" for a percent sign. The format is parsed once, when a formatter is built.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logging/record.hpp"

namespace runtime::logging {

// The runtime's `str` (quoted = false) or `repr` (quoted = true) of a scalar value.
std::string value_text(const Value& v, bool quoted = false);

class PercentFormat {
public:
    // Raises ValueError for a malformed format ("incomplete format", a field without a name) and
    // for a width or precision past 65536 ("width too big").
    explicit PercentFormat(std::string_view format);

    // Appends the substituted text. A field the record lacks raises
    // ValueError("Formatting field not found in record: 'x'"); a value that does not fit its
    // conversion raises TypeError (ValueError for %d of an infinity or NaN).
    void apply(const LogRecord& record, std::string& out) const;
    bool uses_field(std::string_view name) const;
    const std::string& text() const noexcept { return text_; }

private:
    struct Piece {
        std::string literal;  // when `field` is empty
        std::string field;
        std::string flags;
        int width = -1;
        int precision = -1;
        char conversion = 's';
        bool plain() const { return flags.empty() && width < 0 && precision < 0 && conversion == 's'; }
    };
    static void apply_spec(const Piece& piece, const Value& value, std::string& out);

    std::string text_;
    std::vector<Piece> pieces_;
};

}  // namespace runtime::logging
