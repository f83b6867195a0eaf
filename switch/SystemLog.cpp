#include "SystemLog.h"

#include <syslog.h>

namespace routerkeeper::powerswitch {

void writeSystemLog(int priority, const std::string& line) {
    // Again for every line: the library lives in someone else's process, which may have opened
    // the log under its own name since.
    ::openlog("routerkeeper", LOG_PID, LOG_USER);
    ::syslog(priority, "%s", line.c_str());
}

} // namespace routerkeeper::powerswitch
