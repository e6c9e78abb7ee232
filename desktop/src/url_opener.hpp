// url_opener: opens a web address in the desktop's browser (the site's dashboard, a job's result).
// Only http and https addresses are opened: a link that came from the network must not make the
// desktop open files or start other handlers.
//
// Threads: the UI thread. Returns at once; the desktop's failure is ignored.
#pragma once

#include <string>

namespace orvalune_app {

// False when the address was refused or the desktop could not open it.
bool open_url(const std::string& address);

}  // namespace orvalune_app
