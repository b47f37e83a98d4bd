#!/usr/bin/env python3
"""Makes the Windows zip.

    make_zip.py SOURCE_DIR VERSION ZIP PROGRAM...

The PROGRAMs (dorv_dec.exe, dorv_dec_batch.exe and the drop targets) go in
first, in the order given, under their own file names.

Two builds of one commit give the same bytes: the members come in a fixed
order with fixed modes and no extra fields (which would carry the access and
change times of the files staged), and every member's time is
SOURCE_DATE_EPOCH, when that is not set the time of the last commit, written
in UTC wherever the build runs.
"""
import os
import subprocess
import sys
import time
import zipfile


def epoch(source_dir):
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(
            ["git", "-C", source_dir, "log", "-1", "--format=%ct"],
            check=True, capture_output=True, text=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        print("make_zip.py: not a git checkout and SOURCE_DATE_EPOCH is not "
              "set: the zip carries today's time stamps", file=sys.stderr)
        return int(time.time())


def crlf_text(path, replacements):
    """The file as Notepad and every other Windows reader wants it: CR LF
    line ends, whatever the checkout's, with each placeholder replaced."""
    with open(path, encoding="utf-8", newline="") as source:
        text = source.read()
    text = text.replace("\r\n", "\n")
    for placeholder, value in replacements.items():
        text = text.replace(placeholder, value)
    return text.replace("\n", "\r\n").encode("utf-8")


def main():
    source_dir, version, zip_path = sys.argv[1:4]
    # A zip keeps no time before 1980.
    stamp = time.gmtime(max(epoch(source_dir), 315532800))[:6]
    members = []
    for program in sys.argv[4:]:
        with open(program, "rb") as exe:
            members.append((os.path.basename(program), exe.read(), 0o755))
    for name, source in [("README.txt", "packaging/windows/README.txt"),
                         ("LICENSE.txt", "LICENSE"),
                         ("CHANGELOG.txt", "CHANGELOG.md")]:
        members.append((name, crlf_text(os.path.join(source_dir, source),
                                        {"@PROJECT_VERSION@": version}), 0o644))
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the modes below count
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, data, compresslevel=9)
    os.replace(partial, zip_path)


if __name__ == "__main__":
    main()
