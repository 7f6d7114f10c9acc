// A copy of the tavo-webapi program in a tree of a test's own, for the
// tests of what it finds beside itself.
#ifndef TESTS_SUPPORT_PROGRAM_COPY_H
#define TESTS_SUPPORT_PROGRAM_COPY_H

#include <string>

namespace testsupport {

// The program of the build tree whose front is at program (bin/tavo-webapi)
// copied into root: the front to bin/ and the host program it runs to its
// place in libexec/, as they lie in a build tree and an appliance root.
// Returns the path of the copied front.
std::string CopyProgram(const std::string &program, const std::string &root);

} // namespace testsupport

#endif // TESTS_SUPPORT_PROGRAM_COPY_H
