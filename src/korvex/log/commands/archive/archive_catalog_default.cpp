// The catalogue as the web service builds it: real zip-backed archives.
#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"

namespace korvex::log::commands {

ArchiveCatalog::ArchiveCatalog()
    : ArchiveCatalog([](const std::filesystem::path& path) { return std::make_shared<Archive>(path); }) {}

}  // namespace korvex::log::commands
