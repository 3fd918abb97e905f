#pragma once
// The job reporter's wire protocol, spoken over the run directory's "reporter.sock".
//
// Transport: a Unix stream socket. Every frame is one JSON object on one line ("\n"-terminated,
// UTF-8, no raw newline inside). A frame longer than `kMaxFrameBytes` (newline excluded) is a
// protocol error: the reader drops that connection. Every frame carries the protocol version
// under "v"; a peer that sees another version drops the connection.
//
// A connection, from either side's view:
//   server -> {"v": 1, "type": "hello", "job": NAME}              at once after accept
//   client -> {"v": 1, "op": "subscribe"}                          then, until either side closes:
//   server -> {"v": 1, "type": "event", "data": MESSAGE}           one per section event, in order
// or
//   client -> {"v": 1, "op": "testsuite"}
//   server -> {"v": 1, "type": "testsuite", "data": TREE}          then the server closes
// A server that cannot answer sends {"v": 1, "type": "error", "message": TEXT} and closes.
// The server ending the stream (end of file) is the normal end of a subscription.
//
// MESSAGE is a mapping with at least "event" (e.g. "start_task", "stop_section",
// "stop_testsuite"), "seq_num", "type" and "name"; optional "parent_seq_num", "fullid", "id"
// (a step's own id), "starttime", "stoptime", "runtime" (seconds), "result"
// ({"value", "reason", "data"}), "xref" ({"file", "line"}), "logfile" (task-log path) and
// "logs" ({"file", "begin", "size"}: the byte range of the section's lines in its task log).
// TREE is the job object: the same keys as a message (less "event") plus "tasks"; tasks,
// sections, processors and plugins nest through "sections" (a list), "processors" and
// "plugins" (mappings from a key to a list).
//
// Date-times travel in a tagged form, {"$datetime": "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]"},
// decoded into runtime::DateTime on receipt; no other value is tagged. A mapping whose only
// key is "$datetime" is therefore reserved.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace korvex::reporter {

inline constexpr int kProtocolVersion = 1;
// Large enough for the suite tree of a job with ~100k sections; small enough that a broken or
// hostile peer cannot make a reader buffer without limit.
inline constexpr size_t kMaxFrameBytes = 64 * 1024 * 1024;

// One frame as a line (newline included): date-times tagged; raises TypeError on values JSON
// cannot hold otherwise.
std::string encode_frame(const runtime::Value& frame);
// Parses one line (without its newline) and checks "v": ValueError for bad JSON, a non-object,
// a missing or other version. Tagged date-times come back as runtime::DateTime.
runtime::Value decode_frame(std::string_view line);

// The tagged form alone, for peers that build frames by hand.
runtime::Value encode_datetime(const runtime::DateTime& dt);
runtime::Value decode_datetimes(runtime::Value value);

}  // namespace korvex::reporter
