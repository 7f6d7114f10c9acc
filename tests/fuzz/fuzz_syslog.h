// The lines the code under test logs. The host logs every failure to
// syslog; a target linking this takes the lines instead, so a run of
// millions of broken inputs does not flood the machine's log, and so that
// what was logged can be checked. Its syslog, vsyslog and glibc's two
// fortified entry points take the place of the C library's for the whole
// program.
#ifndef TESTS_FUZZ_FUZZ_SYSLOG_H
#define TESTS_FUZZ_FUZZ_SYSLOG_H

#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// Every line logged since the last clear(): its priority and its text.
std::vector<std::pair<int, std::string>> &Logged();

} // namespace fuzz

#endif // TESTS_FUZZ_FUZZ_SYSLOG_H
