/*
 * Lays a program out under a given root and names the folder for its library there.
 */
#include "program_copy.h"

#include "webapi/http/http.h"

#include <filesystem>

namespace testsupport {

std::string CopyProgram(const std::string &program, const std::string &root)
{
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(root) / "bin");
    // Throws when the copy already exists, so each root takes one.
    fs::copy_file(program, fs::path(root) / "bin/tavo-webapi");
    return fs::path(root) / "bin/tavo-webapi";
}

std::string PrivateLibraryFolder(const std::string &root)
{
    return std::filesystem::path(root) / kHttpLibraryFolder;
}

} // namespace testsupport
