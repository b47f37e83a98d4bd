#!/usr/bin/env python3
"""Makes the one self-contained page: the core module goes into the script
as base64, the script and the style go into the HTML, and the
Content-Security-Policy admits exactly those two by their hashes. The same
inputs always give the same bytes.

  build_page.py CORE_WASM PAGE_DIR OUTPUT_HTML
"""
import base64
import hashlib
import sys


def sha256_source(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def main():
    wasm_path, page_dir, output = sys.argv[1:4]
    with open(wasm_path, "rb") as f:
        wasm = f.read()
    with open(f"{page_dir}/page.js", encoding="utf-8") as f:
        script = f.read()
    with open(f"{page_dir}/page.css", encoding="utf-8") as f:
        style = f.read()
    with open(f"{page_dir}/dorv_dec.html", encoding="utf-8") as f:
        html = f.read()
    script = script.replace("@CORE_WASM_BASE64@",
                            base64.b64encode(wasm).decode("ascii"), 1)
    # Nothing may be fetched, sent or framed: the script and the style run
    # by their hashes, the module compiles from the script's own bytes
    # ('wasm-unsafe-eval'), and the worker starts from a blob: URL the
    # script makes. The icon is an empty data: URL, so the browser asks the
    # server for none.
    csp = "; ".join([
        "default-src 'none'",
        f"script-src {sha256_source(script)} 'wasm-unsafe-eval'",
        f"style-src {sha256_source(style)}",
        "worker-src blob:",
        "img-src data:",
        "connect-src 'none'",
        "form-action 'none'",
        "base-uri 'none'",
    ])
    for name, value in (("@CSP@", csp), ("@STYLE@", style),
                        ("@SCRIPT@", script)):
        if html.count(name) != 1:
            sys.exit(f"build_page.py: {name} must occur once in the template")
        html = html.replace(name, value)
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(html)


if __name__ == "__main__":
    main()
