#include "program_copy.h"

#include <filesystem>

namespace testsupport {

std::string CopyProgram(const std::string &program, const std::string &root)
{
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(root) / "bin");
    fs::copy_file(program, fs::path(root) / "bin/tavo-webapi");
    return fs::path(root) / "bin/tavo-webapi";
}

} // namespace testsupport
