#include "core/program_arguments.h"

#include <string_view>

#include "mivex_version.h"

namespace mivex {
namespace {

constexpr char kUsage[] = "usage: mivex-keys [--help | --version]\n";

constexpr char kHelp[] =
    "\n"
    "Writes one JSON line on standard output for each quick double tap of Alt\n"
    "(\"option\") or Shift, and {\"type\":\"ready\"} once it listens. Reads standard\n"
    "input only to see its end, which ends the tool. Keyboards under /dev/input\n"
    "(membership of the input group), otherwise XInput 2 on the X server of DISPLAY.\n"
    "\n"
    "  --version  the version, then exit\n"
    "  --help     this text, then exit\n"
    "\n"
    "Environment: MIVEX_KEYS_SOURCE (evdev or x11), DISPLAY, WAYLAND_DISPLAY (only\n"
    "to tell a Wayland session when no source opens). See mivex-keys(1).\n";

}  // namespace

std::optional<KeysReply> keysArgumentsReply(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view argument = argc == 2 ? argv[1] : "";
  if (argument == "--help") return KeysReply{std::string(kUsage) + kHelp, "", 0};
  if (argument == "--version")
    return KeysReply{std::string("mivex-keys ") + MIVEX_VERSION + "\n", "", 0};
  return KeysReply{"", kUsage, 2};
}

}  // namespace mivex
