/*
 * Streams a generated xUnit document to a file, suite by suite. One output text and one failure
 * trace are made beforehand and reused, so the report is not held in memory as a whole.
 */
#include "support/xunit_report.hpp"

#include <fstream>
#include <string>

namespace support {

bool write_xunit_report(const std::filesystem::path& file, long tests, long output_bytes) {
    constexpr long kSuites = 100;
    std::ofstream out(file, std::ios::binary);
    std::string output;
    while (static_cast<long>(output.size()) < output_bytes) output += "step " + std::to_string(output.size()) + " ok\n";
    // Whole lines were added until there was enough; this cuts the surplus. For 15 bytes the two
    // lines make 10 + 11 = 21, so the last 6 go.
    output.resize(static_cast<size_t>(output_bytes));
    const std::string trace(2000, 't');
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" << tests << "\" time=\"1234.5\">\n";
    // Runs on across the suites, so case names stay unique in the report.
    long n = 0;
    for (long s = 0; s < kSuites; ++s) {
        out << "  <testsuite name=\"pkg.mod.Suite" << s << "\" timestamp=\"2024-05-06T07:08:09\" time=\"12.5\">\n"
            << "    <properties><property name=\"script\" value=\"suites/suite" << s << ".py --fast\"/></properties>\n";
        for (long t = 0; t < tests / kSuites; ++t, ++n) {
            out << "    <testcase classname=\"pkg.mod.Suite" << s << "\" name=\"test_case_" << n << "\" time=\"0.0" << (n % 97)
                << "\"";
            // Cases 0, 20, 40 and so on fail and need an open element for the failure, even
            // without output.
            if (output.empty() && n % 20 != 0) {
                out << "/>\n";
                continue;
            }
            out << ">";
            if (n % 20 == 0) out << "<failure message=\"assert " << n << " == 0\" type=\"AssertionError\">" << trace << "</failure>";
            if (!output.empty()) out << "<system-out>" << output << "</system-out>";
            out << "</testcase>\n";
        }
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
    return static_cast<bool>(out);
}

}  // namespace support
