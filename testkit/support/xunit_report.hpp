#pragma once
// Writes a generated xUnit report of any size, as a test tool would write one, so the xUnit
// reader's tests and benchmarks work on big reports without committed fixtures.
#include <filesystem>

namespace support {

// Writes `file`: 100 suites holding `tests` test cases between them, each case with
// `output_bytes` of system-out (none: a self-closing element) and every 20th failing with a
// 2,000-byte trace. Returns false when the file could not be written.
bool write_xunit_report(const std::filesystem::path& file, long tests, long output_bytes);

}  // namespace support
