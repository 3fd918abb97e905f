// The finished job's archive: the native report built from the suite tree, and the task logs.
#include <zip.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "fakejob.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

namespace fakejob {

using runtime::Map;

namespace {

// These names seed each summary with zeros, so an outcome that no node had still appears in the
// report.
const char* const kCounted[] = {"passed", "passx", "failed", "errored", "skipped", "blocked", "aborted", "unknown"};

// Pads each field with zeros, as in "2024-03-05 07:08:09"; fractions of a second are not written.
std::string report_time(const runtime::DateTime& d) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return text;
}

// Counts only the nodes given, not their children. Results passed, passx, failed and one missing
// give a total of 4, one each under passed, passx, failed and unknown, and a success rate of 50.0.
// Anything but a list gives zeros.
Value summary_of(const Value& nodes) {
    Map counts;
    for (const char* k : kCounted) counts.set(k, 0);
    int64_t total = 0;
    if (nodes.is_list()) {
        for (const auto& node : nodes.as_list()) {
            const Value result = node.get("result");
            std::string value = result.is_map() ? runtime::str(result.get("value")) : "unknown";
            // `total` and `success_rate` join the map only after the loop, so a result value can
            // match nothing but an outcome name here.
            Value* slot = counts.find(value);
            if (!slot) slot = counts.find("unknown");
            *slot = slot->as_int() + 1;
            ++total;
        }
    }
    const int64_t good = counts.at("passed").as_int() + counts.at("passx").as_int();
    counts.set("total", total);
    counts.set("success_rate", total ? 100.0 * static_cast<double>(good) / static_cast<double>(total) : 0.0);
    return Value(std::move(counts));
}

// The report form of a node: times as the report writes them, log paths relative to the run
// directory (the archive holds the logs at its top), no reporter bookkeeping.
Value report_node(const Value& node, std::set<std::string>& logs) {
    Map out;
    for (const auto& [k, v] : node.as_map()) {
        if (k == "seq_num" || k == "parent_seq_num") continue;
        if (v.is_datetime()) {
            out.set(k, report_time(v.as_datetime()));
        } else if (k == "logfile" && v.is_text()) {
            // The full path is kept for finding the file later, while the report gets the bare
            // file name. As a set, it holds a log shared by several nodes once.
            logs.insert(v.as_text());
            out.set(k, fs::path(v.as_text()).filename().string());
        } else if (k == "logs" && v.is_map()) {
            // The file name is changed in a deep copy, so the job's own tree keeps its full path.
            Value copy = v.deep_copy();
            copy.as_map().set("file", fs::path(v.at("file").as_text()).filename().string());
            out.set(k, copy);
        } else if ((k == "sections" || k == "tasks") && v.is_list()) {
            Value list = Value::new_list();
            // The same set goes down the recursion, so logs named at any depth of sections and
            // tasks reach the caller.
            for (const auto& child : v.as_list()) list.as_list().push_back(report_node(child, logs));
            out.set(k, list);
        } else {
            out.set(k, v.deep_copy());
        }
    }
    if (node.get("type") == Value("Task")) {
        if (!out.contains("id")) out.set("id", node.at("name"));
        // Set after the loop, so it replaces a summary copied from the node.
        out.set("summary", summary_of(node.get("sections")));
        out.set("pluginsummary", summary_of(Value::new_list()));
    }
    return Value(std::move(out));
}

// Discarding drops the handle without writing the archive, which is what an exception on the way
// out needs.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

void Job::write_archive(const fs::path& path) const {
    std::set<std::string> logs;
    Value report = report_node(tree_, logs);
    // A reference into `report`: the fields set below become part of the document dumped later.
    Map& r = report.as_map();
    r.set("id", "job-" + options_.name);
    r.set("totaltasks", static_cast<int64_t>(tree_.at("tasks").size()));
    r.set("summary", summary_of(tree_.at("tasks")));
    r.set("pluginsummary", summary_of(Value::new_list()));
    const char* user = std::getenv("USER");
    r.set("submitter", user && *user ? user : "korvex-fakejob");
    // The zeroed buffer and the length one short of its size keep the name terminated even when it
    // is cut.
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    r.set("host", std::string(host));
    runtime::json::DumpOptions pretty;
    pretty.indent = 2;
    // Must outlive zip_close, which is when libzip reads this buffer.
    const std::string document =
        runtime::json::dumps(Value(Map{{"version", 2}, {"report", report}}), pretty) + "\n";

    fs::create_directories(path.parent_path());
    // Written under a dot-name and renamed: whoever looks for NAME.zip sees all of it or nothing.
    const fs::path partial = path.parent_path() / ("." + path.filename().string() + ".partial");
    int error = 0;
    // Truncation clears a partial file left by an earlier run that failed.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!archive) throw runtime::OSError("cannot create " + partial.string() + " (libzip error " + std::to_string(error) + ")");
    // Takes over `source`: the archive owns it after a successful add, and it is freed here
    // otherwise. With the overwrite flag, a name already present gets the new content instead of
    // an error.
    auto add = [&](const std::string& name, zip_source_t* source) {
        if (!source || zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (source) zip_source_free(source);
            throw runtime::OSError("cannot add " + name + " to " + partial.string() + ": " +
                                   zip_strerror(archive.get()));
        }
    };
    add("results.json", zip_source_buffer(archive.get(), document.data(), document.size(), 0));
    // A log that does not exist is skipped, though the report still names it.
    for (const auto& log : logs)
        if (fs::exists(log))
            add(fs::path(log).filename().string(), zip_source_file(archive.get(), log.c_str(), 0, -1));
    if (zip_close(archive.get()) < 0)
        throw runtime::OSError("cannot write " + partial.string() + ": " + zip_strerror(archive.get()));
    // A successful close has already freed the handle, so ownership is given up before the rename,
    // which may throw; otherwise the deleter would free it again.
    archive.release();
    fs::rename(partial, path);
}

}  // namespace fakejob
