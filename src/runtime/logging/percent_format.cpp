#include "runtime/logging/percent_format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/error.hpp"

namespace runtime::logging {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Widths and precisions come from configuration files. Nothing real pads a log field to more
// than a few hundred characters; past this a format is refused when it is built, rather than
// allocating gigabytes for every record it formats.
constexpr int kMaxWidth = 1 << 16;

int read_number(std::string_view f, size_t& i, const char* what) {
    int n = 0;
    while (i < f.size() && is_digit(f[i])) {
        n = n * 10 + (f[i++] - '0');
        if (n > kMaxWidth) throw ValueError(std::string(what) + " too big");
    }
    return n;
}

// The integer a float stands for in %d, as the runtime's int() truncates it.
double integral_float(const Value& value) {
    double x = value.as_float();
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
    return std::trunc(x);
}

// snprintf into a string of the size it asks for.
template <class T>
std::string print(const std::string& spec, T value) {
    int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0) throw ValueError("unsupported format: " + spec);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Python's text padding: width counts characters, here code points of UTF-8 text.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string truncate_chars(std::string s, int precision) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == static_cast<size_t>(precision)) {
                s.resize(i);
                break;
            }
            ++chars;
        }
    }
    return s;
}

}  // namespace

// Text and repr forms of the scalars records carry. Containers show their kind only: records
// carry scalars, and the value layer's full `str`/`repr` is not linked into every tool.
std::string value_text(const Value& v, bool quoted) {
    switch (v.kind()) {
        case Value::Kind::Null: return "None";
        case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::Float: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
            // Shortest text that reads back the same value, as the runtime prints floats.
            for (int digits = 1; digits <= 17; ++digits) {
                std::snprintf(buf, sizeof buf, "%.*g", digits, v.as_float());
                if (std::strtod(buf, nullptr) == v.as_float()) break;
            }
            std::string s = buf;
            if (s.find_first_of(".eni") == std::string::npos) s += ".0";
            return s;
        }
        case Value::Kind::Text: {
            if (!quoted) return v.as_text();
            std::string out = "'";
            for (char c : v.as_text()) {
                if (c == '\\' || c == '\'') out += '\\';
                out += c;
            }
            return out + "'";
        }
        default: return std::string("<") + type_name(v) + ">";
    }
}

PercentFormat::PercentFormat(std::string_view f) : text_(f) {
    std::string literal;
    for (size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            literal.push_back(f[i++]);
            continue;
        }
        if (++i >= f.size()) throw ValueError("incomplete format");
        if (f[i] == '%') {
            literal.push_back('%');
            ++i;
            continue;
        }
        if (f[i] != '(') throw ValueError("format requires a mapping");
        size_t close = f.find(')', i);
        if (close == std::string_view::npos) throw ValueError("incomplete format key");
        Piece piece;
        piece.field = std::string(f.substr(i + 1, close - i - 1));
        i = close + 1;
        while (i < f.size() && std::strchr("#0- +", f[i])) piece.flags.push_back(f[i++]);
        if (i < f.size() && is_digit(f[i])) piece.width = read_number(f, i, "width");
        if (i < f.size() && f[i] == '.') {
            ++i;
            piece.precision = read_number(f, i, "precision");
        }
        while (i < f.size() && std::strchr("hlL", f[i])) ++i;
        if (i >= f.size()) throw ValueError("incomplete format");
        if (!std::strchr("diouxXeEfFgGcrsa", f[i]))
            throw ValueError(std::string("unsupported format character '") + f[i] + "'");
        piece.conversion = f[i++];
        if (!literal.empty()) pieces_.push_back(Piece{std::move(literal)});
        literal.clear();
        pieces_.push_back(std::move(piece));
    }
    if (!literal.empty()) pieces_.push_back(Piece{std::move(literal)});
}

bool PercentFormat::uses_field(std::string_view name) const {
    for (const auto& p : pieces_)
        if (!p.field.empty() && p.field == name) return true;
    return false;
}

void PercentFormat::apply(const LogRecord& record, std::string& out) const {
    for (const auto& p : pieces_) {
        if (p.field.empty()) {
            out += p.literal;
        } else if (p.plain()) {
            if (!record.append_attribute(p.field, out))
                throw ValueError("Formatting field not found in record: '" + p.field + "'");
        } else {
            auto value = record.attribute(p.field);
            if (!value) throw ValueError("Formatting field not found in record: '" + p.field + "'");
            apply_spec(p, *value, out);
        }
    }
}

void PercentFormat::apply_spec(const Piece& p, const Value& value, std::string& out) {
    bool left = p.flags.find('-') != std::string::npos;
    std::string body;
    switch (p.conversion) {
        case 's': case 'r': case 'a':
            body = value_text(value, p.conversion != 's');
            if (p.precision >= 0) body = truncate_chars(std::move(body), p.precision);
            break;
        case 'c':
            if (value.is_text()) body = value.as_text();
            else if (value.is_int()) body = std::string(1, static_cast<char>(value.as_int()));
            else throw TypeError("%c requires int or char");
            break;
        default: {
            if (!value.is_number())
                throw TypeError(std::string("%") + p.conversion + " format: a real number is required, not " +
                                type_name(value));
            std::string spec = "%" + p.flags;
            if (p.precision >= 0) spec += "." + std::to_string(p.precision);
            const bool integral = std::strchr("diuoxX", p.conversion) != nullptr;
            if (integral && value.is_float()) {
                if (!std::strchr("diu", p.conversion))
                    throw TypeError(std::string("%") + p.conversion + " format: an integer is required, not float");
                // Every float past 2**53 is a whole number: "%.0f" writes all its digits, where
                // a cast to a 64-bit integer would overflow.
                double whole = integral_float(value);
                body = print("%" + p.flags + ".0f", whole);
            } else if (integral) {
                spec += "ll";
                spec += p.conversion == 'i' || p.conversion == 'u' ? 'd' : p.conversion;
                body = print(spec, static_cast<long long>(value.as_int()));
            } else {
                spec += p.conversion;
                body = print(spec, value.as_float());
            }
            // Zero padding is done by width below, as for texts, only when asked for.
            if (p.width > 0 && !left && p.flags.find('0') != std::string::npos) {
                size_t n = char_count(body);
                if (n < static_cast<size_t>(p.width)) {
                    size_t sign = (!body.empty() && std::strchr("+- ", body[0])) ? 1 : 0;
                    body.insert(sign, static_cast<size_t>(p.width) - n, '0');
                }
            }
        }
    }
    size_t n = char_count(body);
    size_t pad = p.width > 0 && n < static_cast<size_t>(p.width) ? static_cast<size_t>(p.width) - n : 0;
    if (!left) out.append(pad, ' ');
    out += body;
    if (left) out.append(pad, ' ');
}

}  // namespace runtime::logging
