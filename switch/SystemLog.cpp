#include "SystemLog.h"

#include "EscapedText.h"

#include <syslog.h>

namespace routerkeeper::powerswitch {

void writeSystemLog(int priority, const std::string& line) {
    // Again for every line: the library lives in someone else's process, which may have opened
    // the log under its own name since.
    ::openlog("routerkeeper", LOG_PID, LOG_USER);
    // Names and paths from the switch file are in it: one line stays one line.
    ::syslog(priority, "%s", text::EscapedText(line).c_str());
}

} // namespace routerkeeper::powerswitch
