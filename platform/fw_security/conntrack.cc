// The cut of connections a switch admitted once it goes off. The kernel
// does not record the interface a connection entered on, and selecting by
// the interface's subnet would miss everything entering on the WAN side or
// routed in from behind another router, so every admitted connection
// carries the mark of its interface and switch (rule_set.cc); connections
// the pptp helper expects (the GRE of a call) inherit their control
// connection's. The marks of the previous run are read back from the rules
// in force, so the state lives exactly as long as the rules do; a mark that
// was in force and is no longer is deleted with `conntrack -D --mark`,
// where conntrack is installed: given no family, it deletes the connections
// of both.
#include "transaction.h"

#include <syslog.h>

namespace fw {

void FlushMarks(const std::set<std::string> &marks)
{
    for (const std::string &mark : marks) {
        // conntrack stops at the first entry that vanished between its dump
        // and its delete (the dump can meet an entry twice while deleting),
        // leaving the rest: run it again. It ends with its count of deleted
        // entries, and fails when that is 0.
        for (int tries = 3;;) {
            const ToolResult r = RunTool({"conntrack", "-D", "--mark", mark});
            if (r.not_found)
                return;
            if (r.output.find("flow entries have been deleted") != std::string::npos)
                break;
            if (r.output.find("such conntrack doesn't exist") != std::string::npos && --tries > 0)
                continue;
            Log(LOG_WARNING, "cannot delete the connections of mark " + mark + ": " + r.output);
            break;
        }
    }
}

} // namespace fw
