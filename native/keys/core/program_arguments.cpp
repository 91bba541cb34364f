/*
 * Decides from the command line alone whether the tool answers and exits or goes on to run. The
 * reply is only built here; main prints it and returns its status.
 */
#include "core/program_arguments.h"

#include <string_view>

#include "mivex_version.h"

namespace mivex {
namespace {

// Serves both as the error text for a wrong command line and as the first line of --help.
constexpr char kUsage[] = "usage: mivex-keys [--help | --version]\n";

// Starts with a blank line because it is appended to kUsage. The defaults of 300, 400 and 200 ms
// repeat the 0.3, 0.4 and 0.2 s in KeysSettings, so a change there must be made here too.
constexpr char kHelp[] =
    "\n"
    "Writes one JSON line on standard output for each quick double tap of Alt\n"
    "(\"option\") or Shift, or hold lines while a key is held\n"
    "(MIVEX_KEYS_TRIGGER=hold), and {\"type\":\"ready\"} once it listens. Reads\n"
    "standard input only to see its end, which ends the tool.\n"
    "\n"
    "Sources: keyboards under /dev/input (membership of the input group, which lets\n"
    "every program of the user read every key), else XInput 2 on the X server of\n"
    "DISPLAY (keys typed into X windows), else the desktop portal's global shortcuts\n"
    "on Wayland (only the one shortcut the user binds).\n"
    "\n"
    "  --version  the version, then exit\n"
    "  --help     this text, then exit\n"
    "\n"
    "Environment:\n"
    "  MIVEX_KEYS_SOURCE       evdev, x11 or portal: only that source\n"
    "  MIVEX_KEYS_TRIGGER      double (default) or hold\n"
    "  MIVEX_KEYS_KEYS         option,shift (default); also control, super,\n"
    "                          left_... and right_... of each\n"
    "  MIVEX_KEYS_TAP_MAX_MS   longest tap of a double tap, 300\n"
    "  MIVEX_KEYS_GAP_MAX_MS   longest time between the releases of a double tap, 400\n"
    "  MIVEX_KEYS_HOLD_MIN_MS  time a key is held alone before its down line, 200\n"
    "  MIVEX_KEYS_SHORTCUT     the portal shortcut's preferred trigger, LOGO+space\n"
    "  DISPLAY                 the X server of the X11 source\n"
    "  WAYLAND_DISPLAY         tells a Wayland session, where the portal is tried\n"
    "See mivex-keys(1).\n";

}  // namespace

std::optional<KeysReply> keysArgumentsReply(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  // More than one argument leaves this empty, so "--help --version" matches neither option and
  // gets the usage line with status 2.
  std::string_view argument = argc == 2 ? argv[1] : "";
  if (argument == "--help") return KeysReply{std::string(kUsage) + kHelp, "", 0};
  if (argument == "--version")
    return KeysReply{std::string("mivex-keys ") + MIVEX_VERSION + "\n", "", 0};
  return KeysReply{"", kUsage, 2};
}

}  // namespace mivex
