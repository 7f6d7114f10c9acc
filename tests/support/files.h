// Files as the tests make and read them: whole contents, folders and trees.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

namespace testsupport {

// The whole content of the file; "" when it cannot be opened (absent, say),
// for the tests that hold a file to be gone or empty alike.
std::string ReadFile(const std::string &path);
// The whole content; throws std::runtime_error when the file cannot be
// opened or read, for the tests whose file must be there.
std::string ReadExistingFile(const std::string &path);
// The file holds exactly content afterwards (created or truncated), with
// mode whatever the umask; throws std::runtime_error when any of it fails.
void WriteFile(const std::string &path, const std::string &content, int mode = 0644);

// Whether something (a dangling link too) is at path.
bool Exists(const std::string &path);
// Removes what is at path and everything below it; nothing there is no fault.
void RemoveTree(const std::string &path);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> ListDir(const std::string &path);

} // namespace testsupport

#endif // TESTS_SUPPORT_FILES_H
