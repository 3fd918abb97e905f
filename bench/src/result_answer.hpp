#pragma once
// What the benchmarks read of a whole result's answer (`.../results/{id}`): the sections that
// have a log, to ask for pages of it. Header only: every bench/src/*.cpp is a program.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace bench {

// The text form of an id, as the result's own (a string as it stands, a number in decimal).
inline std::string id_text(const boost::json::value& id) {
    if (id.is_string()) return std::string(id.get_string());
    return boost::json::serialize(id);
}

// Python's truthiness of a JSON value: what the viewer's app treats as "has a log".
inline bool truthy(const boost::json::value* v) {
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !v->get_string().empty();
    if (v->is_bool()) return v->get_bool();
    if (v->is_int64()) return v->get_int64() != 0;
    if (v->is_uint64()) return v->get_uint64() != 0;
    if (v->is_double()) return v->get_double() != 0;
    if (v->is_array()) return !v->get_array().empty();
    return !v->get_object().empty();
}

// The ids of the sections of the whole result `body` that have a log, in the answer's order.
// `what` names the result in errors; an answer that is not JSON, or no section with a log,
// raises std::runtime_error.
inline std::vector<std::string> logged_section_ids(std::string_view body, const std::string& what) {
    boost::json::error_code ec;
    const boost::json::value result = boost::json::parse(body, ec);
    if (ec) throw std::runtime_error(what + ": the result is not JSON: " + ec.message());
    std::vector<std::string> ids;
    for (const auto& script : result.at("scripts").as_array()) {
        for (const auto& record : script.at("sections").as_array()) {
            const auto& fields = record.as_object();
            if (truthy(fields.if_contains("log_file"))) ids.push_back(id_text(fields.at("id")));
        }
    }
    if (ids.empty()) throw std::runtime_error(what + ": no section has a log");
    return ids;
}

// The path of a page of a section log of the result at `result` (its answer in `body`): the
// middle one of the sections that have a log.
inline std::string section_log_path(const std::string& result, std::string_view body) {
    const std::vector<std::string> ids = logged_section_ids(body, result);
    return result + "/sections/" + ids[ids.size() / 2] + "/log?offset=0&limit=4096";
}

}  // namespace bench
