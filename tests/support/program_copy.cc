/*
 * Copies the front program and its host program into another root, keeping their relative places.
 */
#include "program_copy.h"

#include "program_root.h"

#include <filesystem>

namespace testsupport {

std::string CopyProgram(const std::string &program, const std::string &root)
{
    namespace fs = std::filesystem;
    const fs::path host = TAVO_HOST_PROGRAM;
    // Two steps up from build/bin/tavo-webapi is build, where the host's relative path starts.
    const fs::path built = fs::path(program).parent_path().parent_path();
    fs::create_directories(fs::path(root) / "bin");
    fs::create_directories((fs::path(root) / host).parent_path());
    fs::copy_file(program, fs::path(root) / "bin/tavo-webapi");
    fs::copy_file(built / host, fs::path(root) / host);
    return fs::path(root) / "bin/tavo-webapi";
}

} // namespace testsupport
