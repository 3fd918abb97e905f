#pragma once
// A reader's reason for not reading an archive's results file, as the user is shown it.
#include <filesystem>
#include <string>
#include <string_view>

namespace korvex::log::commands {

// `reason` in the archive's terms: a path inside the extraction directory `dir` is the member
// it names, and the XML layer's place "member:34: problem" reads "member, line 34: problem". The
// extraction directory is the viewer's own and gone at exit: its path tells the user nothing they
// can find.
std::string reason_in_archive_terms(std::string_view reason, const std::filesystem::path& dir);

}  // namespace korvex::log::commands
