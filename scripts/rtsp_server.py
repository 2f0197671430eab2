#!/usr/bin/python3
# Serves H.264 elementary-stream files (Annex B, as `ffmpeg ... -f h264 x.h264`
# writes them) over RTSP on 127.0.0.1 with GStreamer's RTSP server, paced to
# their timestamps like a camera. For the engine's tests and benchmark:
#
#   /usr/bin/python3 scripts/rtsp_server.py [--port N] [--shared] /name=FILE ...
#
# Prints "listening on 127.0.0.1:PORT" once clients can connect; port 0 (the
# default) lets the system pick a free one. --shared makes clients of a mount
# share one running stream, so a late client joins mid-stream as with a real
# camera; otherwise each client gets the file from its start. Runs until
# SIGTERM or SIGINT. Debian's python3 is meant: another python3 earlier on PATH
# may not see the gi module (packages: python3-gi gir1.2-gst-rtsp-server-1.0
# gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad).
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("mounts", nargs="+", metavar="/name=FILE")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    for mount in args.mounts:
        path, sep, file = mount.partition("=")
        if not sep or not path.startswith("/") or not os.path.isfile(file):
            parser.error(f"bad mount {mount!r}: want /name=FILE with an existing file")
        factory = GstRtspServer.RTSPMediaFactory()
        # config-interval=-1: parameter sets before every key frame, so a client joining late can decode.
        location = file.replace("\\", "\\\\").replace('"', '\\"')
        factory.set_launch(f'( filesrc location="{location}" ! h264parse config-interval=-1 '
                           f'! rtph264pay name=pay0 pt=96 config-interval=-1 )')
        factory.set_shared(args.shared)
        mounts.add_factory(path, factory)

    if server.attach(None) == 0:
        sys.exit("cannot listen")
    print(f"listening on 127.0.0.1:{server.get_bound_port()}", flush=True)

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
