"""The harness's own audio server, never the one the environment happens to reach.

Scripts that play into or capture from a server call require() first: outside
with-audio-server (or with PULSE_SERVER pointing elsewhere) they stop with a
message instead of reaching a server that someone else may be using.
"""

import os
import sys


def require(prog):
    """The environment, once it points at the private server of with-audio-server."""
    env = os.environ
    home = env.get("MIVEX_HARNESS_DIR")
    server = env.get("PULSE_SERVER", "")
    if not env.get("MIVEX_HARNESS_SERVER") or not home:
        sys.exit(f"{prog}: run it under test-harness/with-audio-server, which starts a "
                 "private audio server")
    if not server.startswith("unix:" + os.path.join(home, "")):
        sys.exit(f"{prog}: PULSE_SERVER={server!r} is not the private server in {home}")
    return env
