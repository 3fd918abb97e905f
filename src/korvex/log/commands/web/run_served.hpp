#pragma once
// The section routes' way to the run their archive serves. A job's archive may be copied over by
// another run while the viewer serves it, and a read that brings back a file a clean-up removed
// may then take that run (ArchiveBase::serves): what a route took from the model it looked up (a
// section's log window, its commands) is then looked up again in the run served now, so that no
// answer holds one run's section with another run's bytes. Loop thread only.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/web/response.hpp"

namespace korvex::log::commands::server_detail {

// What a section route names: the result, and the section of that id in it (null when it has none).
struct NamedSection {
    std::shared_ptr<parser::BaseResultsParser> result;
    std::shared_ptr<parser::LogSection> section;
};

// The result `result_uuid` and its section `section_uuid`; nothing when the result cannot be had
// (unknown, or its parse fails). An unknown section id is no failure: its section is null.
runtime::aio::Task<std::optional<NamedSection>> named_section(ArchiveCatalog& archives, std::string result_uuid,
                                                              std::string section_uuid);

// How often a route looks its section up again because the archive took another run while it
// read: a job copied over and over must not keep a request going for ever.
inline constexpr int kRunChanges = 3;

// What a read of what `named` holds gave (read_of_run): its value, or its failure; or neither when
// the archive took another run meanwhile, and the route's answer is to be made again in the run
// served now.
template <class T>
struct RunRead {
    std::optional<T> value;
    std::exception_ptr failure;
    bool again() const { return !value && !failure; }
};

// `read` of what `named` holds, from the run its model was read from (ArchiveBase::of_run). A
// RunChanged is no failure but on the `last` try, which takes it as one.
template <class T>
runtime::aio::Task<RunRead<T>> read_of_run(NamedSection named, std::function<runtime::aio::Task<T>()> read, bool last) {
    RunRead<T> got;
    try {
        T value = co_await named.result->archive->of_run<T>(named.result, std::move(read));
        got.value.emplace(std::move(value));
    } catch (const RunChanged&) {
        if (last) got.failure = std::current_exception();
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        got.failure = std::current_exception();
    }
    co_return got;
}

// A section route's answer for `named`, its reads made through read_of_run: nothing when one
// asks for it again.
using RunAnswer = std::function<runtime::aio::Task<std::optional<runtime::web::Response>>(NamedSection named, bool last)>;

// `answer` for `named`, from the run its archive serves: when it gives nothing, the section is
// looked up again, in the result parsed again (the archive extracted first, so that the run of a
// directory made anew is known): `named` itself while the archive serves its model's run still,
// else the section of that id in the model of the run served now. Nothing when the result can no
// longer be had (the route's answer for that).
runtime::aio::Task<std::optional<runtime::web::Response>> answer_from_run_served(ArchiveCatalog& archives,
                                                                                 std::string result_uuid,
                                                                                 std::string section_uuid,
                                                                                 NamedSection named, RunAnswer answer);

}  // namespace korvex::log::commands::server_detail
