#!/usr/bin/python3
# Serves H.264 video, with or without a sound track, over RTSP on 127.0.0.1
# with GStreamer's RTSP server, paced to its timestamps like a camera. For the
# engine's tests and benchmark:
#
#   /usr/bin/python3 scripts/rtsp_server.py [--port N] [--shared] [--stamped-alike /name]... /name=FILE ...
#
# FILE is either an H.264 elementary stream (Annex B, as `ffmpeg ... -f h264
# x.h264` writes it, timed by the frame rate its parameter sets carry, as
# x264 writes them, and without B-frames, as cameras send it), or a Matroska (.mkv) or MP4 /
# QuickTime (.mp4, .mov) file with H.264 video and at most one sound track in
# one of G.711 µ-law (PCMU) or A-law (PCMA), AAC (sent as MPEG4-GENERIC, as
# ONVIF cameras do), G.726, Opus, MP3 or 16-bit PCM (L16), e.g.
#
#   ffmpeg -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=1000:r=8000 \
#          -t 10 -c:v libx264 -bf 0 -c:a pcm_mulaw cam.mkv
#
# Prints "listening on 127.0.0.1:PORT" once clients can connect; port 0 (the
# default) lets the system pick a free one. --shared makes clients of a mount
# share one running stream, so a late client joins mid-stream as with a real
# camera; otherwise each client gets the file from its start. --stamped-alike
# serves the named mount of an elementary stream with every picture stamped 0,
# as some cameras send them. Runs until
# SIGTERM or SIGINT. Debian's python3 is meant: another python3 earlier on PATH
# may not see the gi module (packages: python3-gi gir1.2-gst-rtsp-server-1.0
# gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad).
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstPbutils", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstPbutils, GstRtspServer  # noqa: E402

# Sound tracks by the caps GStreamer's demuxers give them: what readies them
# for the payloader, and the payloader (payload type 0 and 8 are G.711's own).
AUDIO_PAYLOADERS = {
    "audio/x-mulaw": "rtppcmupay pt=0",
    "audio/x-alaw": "rtppcmapay pt=8",
    "audio/mpeg/4": "aacparse ! rtpmp4gpay pt=97",
    "audio/mpeg/2": "aacparse ! rtpmp4gpay pt=97",
    "audio/mpeg/1": "mpegaudioparse ! rtpmpapay pt=14",
    "audio/x-opus": "opusparse ! rtpopuspay pt=98",
    "audio/x-adpcm/g726": "rtpg726pay pt=99",
    "audio/x-raw": "audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay pt=100",
}
DEMUXERS = {".mkv": "matroskademux", ".mp4": "qtdemux", ".mov": "qtdemux"}


def audio_key(caps):
    s = caps.get_structure(0)
    name = s.get_name()
    if name == "audio/mpeg":
        return f"{name}/{s.get_value('mpegversion')}"
    if name == "audio/x-adpcm":
        return f"{name}/{s.get_value('layout')}"
    return name


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def launch_line(parser, file):
    """The media pipeline of one mount, or a parser error."""
    location = quoted(file)
    extension = os.path.splitext(file)[1].lower()
    # config-interval=-1: parameter sets before every key frame, so a client joining late can decode.
    video = "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=-1"
    if extension not in DEMUXERS:
        # The elementary stream's parser stamps decoding times only; the probe
        # installed on "parse" copies them to presentation times (no B-frames).
        return f"( filesrc location={location} ! h264parse name=parse ! {video} )", True
    info = GstPbutils.Discoverer.new(10 * Gst.SECOND).discover_uri(Gst.filename_to_uri(os.path.abspath(file)))
    videos = info.get_video_streams()
    audios = info.get_audio_streams()
    if len(videos) != 1 or videos[0].get_caps().get_structure(0).get_name() != "video/x-h264":
        parser.error(f"{file}: want one H.264 video track")
    if len(audios) > 1:
        parser.error(f"{file}: want at most one sound track")
    line = f"filesrc location={location} ! {DEMUXERS[extension]} name=d d.video_0 ! queue ! {video}"
    if audios:
        key = audio_key(audios[0].get_caps())
        if key not in AUDIO_PAYLOADERS:
            parser.error(f"{file}: no payloader for {audios[0].get_caps().to_string()}")
        line += f" d.audio_0 ! queue ! {AUDIO_PAYLOADERS[key]} name=pay1"
    return f"( {line} )", False


def stamp_presentation_times(pad, info):
    buffer = info.get_buffer()
    if buffer.pts == Gst.CLOCK_TIME_NONE:
        buffer.pts = buffer.dts
    return Gst.PadProbeReturn.OK


def on_media_configure(factory, media):
    parse = media.get_element().get_by_name("parse")
    if parse:
        parse.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, stamp_presentation_times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--stamped-alike", action="append", default=[], metavar="/name")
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
        launch, elementary = launch_line(parser, file)
        factory.set_launch(launch)
        if elementary and path not in args.stamped_alike:
            factory.connect("media-configure", on_media_configure)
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
