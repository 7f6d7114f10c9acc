// A copy of the tavo-webapi program in a tree of a test's own, for the
// tests of what it finds beside itself.
#ifndef TESTS_SUPPORT_PROGRAM_COPY_H
#define TESTS_SUPPORT_PROGRAM_COPY_H

#include <string>

namespace testsupport {

// The program at program (bin/tavo-webapi of a build tree) copied to bin/
// of root, as it lies in a build tree and an appliance root; the libraries
// beside it are the test's to place. Returns the path of the copy.
std::string CopyProgram(const std::string &program, const std::string &root);

// The folder under root where the program loads the HTTP library from
// (lib/tavo-webapi).
std::string PrivateLibraryFolder(const std::string &root);

} // namespace testsupport

#endif // TESTS_SUPPORT_PROGRAM_COPY_H
