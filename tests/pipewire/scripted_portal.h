#pragma once
// The scripted portal of `scripts/desktop-session --portal`, as tests drive it: the dialog's next
// answer, how often it was shown, the permission store, and the portal's process.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pavisto::testing {

inline bool inScriptedPortal() { return std::getenv("DESKTOP_SESSION_ANSWER") && std::getenv("XDG_DESKTOP_PORTAL_DIR"); }

// What the dialog answers next: grant, deny, fail, exit or none (scripts/access-dialog.py).
inline void answerNext(const std::string& word) { std::ofstream(std::getenv("DESKTOP_SESSION_ANSWER")) << word << "\n"; }

// How many times the dialog was shown in this session.
inline std::size_t dialogsShown() {
    std::ifstream log(std::getenv("DESKTOP_SESSION_DIALOG_LOG"));
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

// A call to the permission store, as the desktop makes it; dbus-send's status.
inline int store(const std::string& call) {
    return std::system(("timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore "
                        "/org/freedesktop/impl/portal/PermissionStore org.freedesktop.impl.portal.PermissionStore." +
                        call + " >/dev/null 2>&1")
                           .c_str());
}

// Nobody was asked yet (the call fails where nothing is stored).
inline void forgetAnswers() { store("Delete string:devices string:camera"); }

// The stored answer for `app` ("" for programs outside a sandbox): yes or no.
inline int storeAnswer(const std::string& app, const std::string& word) {
    return store("SetPermission string:devices boolean:true string:camera string:" + app + " array:string:" + word);
}

// The portal's process id, or 0 while nobody owns its name.
inline int portalPid() {
    FILE* reply = popen("timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.portal.Desktop 2>/dev/null",
                        "r");
    if (!reply) return 0;
    int pid = 0;
    char line[256];
    while (std::fgets(line, sizeof line, reply))
        if (std::sscanf(line, " uint32 %d", &pid) == 1) break;
    pclose(reply);
    return pid;
}

}  // namespace pavisto::testing
