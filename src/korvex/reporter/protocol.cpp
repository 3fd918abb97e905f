/*
 * Converts between Value trees and the single JSON lines sent on the socket. On the way out,
 * date-times are swapped for tagged mappings before the JSON is written; on the way in, size,
 * syntax and version are checked before the tags are turned back. The tree walks recurse once per
 * nesting level and share one depth limit, so a walk that goes too deep raises ValueError.
 */
#include "korvex/reporter/protocol.hpp"

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/value/value_text.hpp"
#include "runtime/yaml/timestamp.hpp"

namespace korvex::reporter {

using runtime::Map;
using runtime::Value;

namespace {

constexpr std::string_view kTag = "$datetime";
// Deep enough for any real suite tree; bounds the recursion of the walks below.
constexpr int kMaxDepth = 2000;

// The outermost value is depth 0, so depth 2000 passes and 2001 throws.
void check_depth(int depth) {
    if (depth > kMaxDepth)
        throw runtime::ValueError("reporter frame nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Lets encode_frame skip the tagged copy when there is nothing to tag; it stops at the first
// date-time found. Mapping keys are not examined.
bool has_datetime(const Value& value, int depth) {
    check_depth(depth);
    switch (value.kind()) {
        case Value::Kind::DateTime: return true;
        case Value::Kind::List:
            for (const auto& item : value.as_list())
                if (has_datetime(item, depth + 1)) return true;
            return false;
        case Value::Kind::Map:
            for (const auto& [k, v] : value.as_map())
                if (has_datetime(v, depth + 1)) return true;
            return false;
        default: return false;
    }
}

// A copy with every date-time replaced by its tagged form; the caller's value is left alone.
Value tagged(const Value& value, int depth) {
    check_depth(depth);
    switch (value.kind()) {
        case Value::Kind::DateTime: return encode_datetime(value.as_datetime());
        case Value::Kind::List: {
            Value out = Value::new_list();
            out.as_list().reserve(value.size());
            for (const auto& item : value.as_list()) out.as_list().push_back(tagged(item, depth + 1));
            return out;
        }
        case Value::Kind::Map: {
            Value out = Value::new_map();
            out.as_map().reserve(value.size());
            for (const auto& [k, v] : value.as_map()) out.as_map().set(k, tagged(v, depth + 1));
            return out;
        }
        default: return value;
    }
}

// Moves each child through the recursion and stores the result back in its place, so the
// containers are reused rather than rebuilt as in tagged().
Value untag(Value value, int depth) {
    check_depth(depth);
    if (value.is_list()) {
        for (auto& item : value.as_list()) item = untag(std::move(item), depth + 1);
    } else if (value.is_map()) {
        Map& map = value.as_map();
        // Only a one-key mapping can be a tag: {"$datetime": "2024-05-01T10:00:00"} becomes a
        // DateTime, while the same key beside another one stays ordinary data. A tag whose value
        // is not a text, or does not resolve to a date-time, is an error and is not passed on as
        // data.
        if (map.size() == 1) {
            if (const Value* text = map.find(kTag)) {
                if (!text->is_text()) throw runtime::ValueError("reporter frame: a tagged date-time must be a text");
                auto parsed = runtime::yaml::resolve_timestamp(text->as_text(), false);
                if (!parsed || !parsed->is_datetime())
                    throw runtime::ValueError("reporter frame: bad date-time '" + text->as_text() + "'");
                return *parsed;
            }
        }
        for (auto& [k, v] : map) v = untag(std::move(v), depth + 1);
    }
    return value;
}

}  // namespace

Value encode_datetime(const runtime::DateTime& dt) {
    return Value(Map{{std::string(kTag), runtime::datetime_isoformat(dt)}});
}

Value decode_datetimes(Value value) { return untag(std::move(value), 0); }

std::string encode_frame(const Value& frame) {
    runtime::json::DumpOptions options;
    options.ensure_ascii = false;
    std::string line = has_datetime(frame, 0) ? runtime::json::dumps(tagged(frame, 0), options)
                                              : runtime::json::dumps(frame, options);
    line.push_back('\n');
    return line;
}

Value decode_frame(std::string_view line) {
    if (line.size() > kMaxFrameBytes)
        throw runtime::ValueError("reporter frame of " + std::to_string(line.size()) + " bytes exceeds the limit");
    Value frame = runtime::json::loads(line);
    if (!frame.is_map()) throw runtime::ValueError("reporter frame is not a JSON object");
    // The version is checked before untag runs, so a frame of another version is refused before
    // its tags are interpreted.
    const Value* version = frame.find("v");
    if (!version || !version->is_int() || version->as_int() != kProtocolVersion)
        throw runtime::ValueError("reporter frame speaks protocol version " +
                                  (version ? runtime::repr(*version) : std::string("(none)")) + ", not " +
                                  std::to_string(kProtocolVersion));
    return untag(std::move(frame), 0);
}

}  // namespace korvex::reporter
