#!/usr/bin/env python3
"""Makes the one self-contained page. Two scripts are joined from the
page's modules, each module after the modules it imports: the worker's,
from worker.js, and the page's, from page.js. The worker's goes into the
page's as a string (which the page starts the worker from), the core
module goes into it as base64, the page's script and the style go into the
HTML, and the Content-Security-Policy admits exactly those two by their
hashes. The same inputs always give the same bytes.

  build_page.py [--test-build] CORE_WASM PAGE_DIR OUTPUT_HTML

The modules are plain ES modules that import one another by relative name
(`import { a, b } from "./name.js";` on one line) and mark what they offer
with `export`. Joined, the modules of a script share one module scope, so
their top-level names must differ; the imports go and the `export` words
with them.

Lines between `// test build {` and `// test build }` (each marker on a
line of its own) are hooks that let the page's tests hold a run where no
browser can be made to hold it. They stay only with --test-build, which
makes the page the tests load for that; the page that is shipped has none
of them, and this build fails if a hook's name is left in it.
"""
import base64
import hashlib
import json
import re
import sys

PAGE_ENTRY = "page.js"
WORKER_ENTRY = "worker.js"
IMPORT = re.compile(r'^import \{[^}]*\} from "\./([a-z_]+\.js)";\n', re.M)
EXPORT = re.compile(r"^export (?=(async )?(function|const|let|class) )", re.M)
TEST_BEGIN = "// test build {"
TEST_END = "// test build }"
# What every hook goes through or offers, so that none can be left in the
# shipped page.
TEST_NAMES = ("dorvDecTestHooks", "test_pause", "dorvDecCore", "dorvDecRunProfile",
              "dorvDecLastProfile")


def sha256_source(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-" + base64.b64encode(digest).decode("ascii") + "'"


def test_blocks(name, text, test_build):
    """Returns |text| with its test-build blocks kept (without their
    markers) or taken out."""
    kept = []
    inside = False
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        marker = line.strip()
        if marker in (TEST_BEGIN, TEST_END):
            if inside != (marker == TEST_END):
                sys.exit(f"build_page.py: {name}:{number}: unmatched {marker!r}")
            inside = not inside
        elif test_build or not inside:
            kept.append(line)
    if inside:
        sys.exit(f"build_page.py: {name}: {TEST_BEGIN!r} not closed")
    return "".join(kept)


def join_modules(page_dir, entry, test_build):
    """Returns the modules from |entry| on as one script, each module's
    imports before it, each module once."""
    done = []
    parts = []

    def add(name, chain):
        if name in chain:
            sys.exit(f"build_page.py: modules import each other: {' -> '.join(chain + [name])}")
        if name in done:
            return
        with open(f"{page_dir}/{name}", encoding="utf-8") as f:
            text = test_blocks(name, f.read(), test_build)
        for imported in IMPORT.findall(text):
            add(imported, chain + [name])
        joined = EXPORT.sub("", IMPORT.sub("", text))
        if re.search(r"^(import|export)\b", joined, re.M):
            sys.exit(f"build_page.py: {name}: an import or export this build cannot join")
        done.append(name)
        parts.append(f"// --- {name}\n{joined}")

    add(entry, [])
    return "\n".join(parts)


def main():
    arguments = sys.argv[1:]
    test_build = arguments[:1] == ["--test-build"]
    wasm_path, page_dir, output = arguments[test_build:test_build + 3]
    with open(wasm_path, "rb") as f:
        wasm = f.read()
    script = join_modules(page_dir, PAGE_ENTRY, test_build)
    worker = join_modules(page_dir, WORKER_ENTRY, test_build)
    # As a JavaScript string, in which no "<" can end the page's <script>
    # element early.
    worker_string = json.dumps(worker).replace("<", "\\u003c")
    if script.count('"@WORKER_SCRIPT@"') != 1:
        sys.exit('build_page.py: "@WORKER_SCRIPT@" must occur once in the script')
    script = script.replace('"@WORKER_SCRIPT@"', worker_string, 1)
    if not test_build:
        for name in TEST_NAMES:
            if name in script:
                sys.exit(f"build_page.py: {name} outside a test-build block")
    with open(f"{page_dir}/page.css", encoding="utf-8") as f:
        style = f.read()
    with open(f"{page_dir}/dorv_dec.html", encoding="utf-8") as f:
        html = f.read()
    if script.count("@CORE_WASM_BASE64@") != 1:
        sys.exit("build_page.py: @CORE_WASM_BASE64@ must occur once in the script")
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
