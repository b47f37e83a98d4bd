// A small client of the DevTools protocol, written here so that the page's
// tests and benchmark need nothing but Debian's chromium and nodejs: no
// package registry, no downloaded browser. It offers only the calls the
// tests and the benchmark make, under the names and in the shapes they
// use (launch, browser.newPage, page.evaluate, ...).
//
// The browser is started with --remote-debugging-pipe: it reads commands
// from its file descriptor 3 and writes replies and events to its file
// descriptor 4, each message one JSON text ended by a NUL byte. That one
// pipe carries every session: the browser's own (messages without a
// sessionId) and one or more per page, attached "flat", so that a page's
// messages carry its sessionId rather than being wrapped in messages to
// the browser. Only Node's built-ins are used, and nothing newer than
// Node 18 (Debian 12's).
import { spawn } from "node:child_process";
import { EventEmitter } from "node:events";
import fs from "node:fs";
import path from "node:path";

// One session: send() a command, on() its events.
class Session extends EventEmitter {
  constructor(connection, id) {
    super();
    this.connection = connection;
    this.id = id;
  }

  send(method, params = {}) {
    return this.connection.send(method, params, this.id);
  }
}

// The pipe to the browser: numbers the commands, matches each reply to its
// command and hands each event to the session it belongs to.
class Connection {
  constructor(to, from, timeout) {
    this.to = to;
    this.timeout = timeout;
    this.next_id = 1;
    this.pending = new Map();
    this.browser = new Session(this, undefined);
    this.sessions = new Map();
    this.failure = null;
    // A message may come in several reads and a read may hold several
    // messages; the bytes are joined before decoding, so that a character
    // split between two reads stays whole.
    let parts = [];
    from.on("data", (data) => {
      let start = 0;
      for (let end = data.indexOf(0); end !== -1; end = data.indexOf(0, start)) {
        parts.push(data.subarray(start, end));
        const text = Buffer.concat(parts).toString("utf8");
        parts = [];
        start = end + 1;
        this.dispatch(JSON.parse(text));
      }
      if (start < data.length) parts.push(data.subarray(start));
    });
    from.on("close", () => this.fail(new Error("the browser closed the protocol pipe")));
    from.on("error", (error) => this.fail(error));
    to.on("error", (error) => this.fail(error));
  }

  send(method, params, session_id) {
    if (this.failure) return Promise.reject(this.failure);
    const id = this.next_id++;
    const message = { id, method, params };
    if (session_id !== undefined) message.sessionId = session_id;
    return new Promise((resolve, reject) => {
      // A browser that hangs fails the command, not the whole run forever.
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no reply in ${this.timeout / 1000} s`));
      }, this.timeout);
      this.pending.set(id, { method, resolve, reject, timer });
      this.to.write(`${JSON.stringify(message)}\0`);
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const command = this.pending.get(message.id);
      if (!command) return;
      this.pending.delete(message.id);
      clearTimeout(command.timer);
      if (message.error) {
        const error = new Error(`${command.method}: ${message.error.message}` +
                                (message.error.data ? ` (${message.error.data})` : ""));
        // Marked as the protocol's, not the page's: a poll tries again.
        error.protocol = true;
        command.reject(error);
      } else {
        command.resolve(message.result);
      }
      return;
    }
    const { method, params, sessionId } = message;
    // The session is known from this event on, before the reply to the
    // command that attached it: the session's own events may come first.
    if (method === "Target.attachedToTarget" && !this.sessions.has(params.sessionId))
      this.sessions.set(params.sessionId, new Session(this, params.sessionId));
    const session = sessionId === undefined ? this.browser : this.sessions.get(sessionId);
    session?.emit(method, params);
    if (method === "Target.detachedFromTarget") this.sessions.delete(params.sessionId);
  }

  // Attaches a new flat session to |target_id|.
  async attach(target_id) {
    const { sessionId } = await this.browser.send("Target.attachToTarget", {
      targetId: target_id, flatten: true,
    });
    return this.sessions.get(sessionId);
  }

  fail(error) {
    this.failure ??= error;
    for (const command of this.pending.values()) {
      clearTimeout(command.timer);
      command.reject(new Error(`${command.method}: ${error.message}`));
    }
    this.pending.clear();
  }
}

// |value| as a JavaScript literal in an expression sent to the page.
const literal = (value) => (value === undefined ? "undefined" : JSON.stringify(value));

// An expression calling |fn| (a function, sent as its source) with |args|;
// a string is an expression already.
const call = (fn, args) =>
  (typeof fn === "function" ? `(${fn})(${args.map(literal).join(", ")})` : String(fn));

// An expression for the first element matching |selector|; it throws in
// the page if there is none, so that a missing element fails the test
// where it is looked for.
const element = (selector) =>
  `((s) => { const e = document.querySelector(s); ` +
  `if (!e) throw new Error("no element matches " + s); return e; })(${literal(selector)})`;

// The text of an exception thrown in the page: its stack where it has one.
const exception_text = (details) => details.exception?.description ?? details.text;

// Resolves to |promise|, or rejects once |ms| have passed.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The keys the tests press or type, as a keyboard sends them: the DOM key
// and code, the Windows key code Chromium's input handling goes by, and
// the text the key enters, if any.
function key_event(key) {
  if (key === "Tab") return { key, code: "Tab", windowsVirtualKeyCode: 9 };
  if (key.length === 1) {
    const upper = key.toUpperCase();
    const windowsVirtualKeyCode = upper.charCodeAt(0);
    if (/[0-9]/.test(key)) return { key, code: `Digit${key}`, windowsVirtualKeyCode, text: key };
    if (/[A-Z]/.test(upper)) return { key, code: `Key${upper}`, windowsVirtualKeyCode, text: key };
    return { key, text: key };
  }
  throw new Error(`no key ${key} here`);
}

// A request the page makes while request interception is on; it waits
// until the test lets it go on or fails it.
class Request {
  constructor(session, event) {
    this.session = session;
    this.event = event;
  }

  url() {
    return this.event.request.url + (this.event.request.urlFragment ?? "");
  }

  continue() {
    return this.session.send("Fetch.continueRequest", { requestId: this.event.requestId });
  }

  abort() {
    return this.session.send("Fetch.failRequest", {
      requestId: this.event.requestId, errorReason: "Failed",
    });
  }
}

// An element of the page, held by the page's object id for it.
class ElementHandle {
  constructor(session, object_id) {
    this.session = session;
    this.object_id = object_id;
  }

  // Sets the files of an <input type=file>, as a person choosing them
  // would: the browser fires the input's input and change events.
  async uploadFile(...files) {
    await this.session.send("DOM.setFileInputFiles", {
      files: files.map((file) => path.resolve(file)), objectId: this.object_id,
    });
  }
}

class Page extends EventEmitter {
  constructor(browser, session, target_id) {
    super();
    this.browser = browser;
    this.session = session;
    this.target_id = target_id;
    this.keyboard = { press: (key) => this.press(key) };
    // "request" events, once setRequestInterception(true) has turned them on.
    session.on("Fetch.requestPaused", (event) => this.emit("request", new Request(session, event)));
  }

  async start() {
    // The lifecycle events tell when a navigation's document has loaded.
    await this.session.send("Page.enable");
    await this.session.send("Page.setLifecycleEventsEnabled", { enabled: true });
    this.frame_id = (await this.session.send("Page.getFrameTree")).frameTree.frame.id;
  }

  async setViewport({ width, height }) {
    await this.session.send("Emulation.setDeviceMetricsOverride", {
      width, height, deviceScaleFactor: 1, mobile: false,
    });
  }

  // Runs |begin| (which starts a navigation and returns its loader id, if
  // it knows it) and resolves once that navigation's document in the main
  // frame has fired its load event. Page.navigate names the new document's
  // loader; for a reload, the first "init" of the main frame after the
  // command does.
  async navigation(begin, options, what) {
    if ((options.waitUntil ?? "load") !== "load")
      throw new Error(`waitUntil ${options.waitUntil}: only "load" is offered`);
    const seen = [];
    let wake = () => {};
    const listener = (event) => {
      if (event.frameId !== this.frame_id) return;
      seen.push(event);
      wake();
    };
    this.session.on("Page.lifecycleEvent", listener);
    try {
      await within((async () => {
        const loader = await begin();
        for (;;) {
          const id = loader ?? seen.find((e) => e.name === "init")?.loaderId;
          if (id !== undefined && seen.some((e) => e.name === "load" && e.loaderId === id)) return;
          await new Promise((resolve) => { wake = resolve; });
        }
      })(), options.timeout ?? 30000, what);
    } finally {
      this.session.off("Page.lifecycleEvent", listener);
    }
  }

  goto(url, options = {}) {
    return this.navigation(async () => {
      const { loaderId, errorText } = await this.session.send("Page.navigate", { url });
      if (errorText) throw new Error(`${url}: ${errorText}`);
      return loaderId;
    }, options, `loading ${url}`);
  }

  reload(options = {}) {
    return this.navigation(async () => {
      await this.session.send("Page.reload");
    }, options, "reloading");
  }

  // Evaluates |fn| in the page's main frame: a string as it is, a function
  // as its source called with |args| (which must be JSON). Waits for a
  // promise it returns, and resolves to the result as JSON; throws what
  // the page threw. Run as if from a user gesture, as a person's click.
  async evaluate(fn, ...args) {
    const reply = await this.session.send("Runtime.evaluate", {
      expression: call(fn, args), awaitPromise: true, returnByValue: true, userGesture: true,
    });
    if (reply.exceptionDetails) throw new Error(exception_text(reply.exceptionDetails));
    return reply.result.value;
  }

  $eval(selector, fn, ...args) {
    return this.evaluate(`(${fn})(${[element(selector), ...args.map(literal)].join(", ")})`);
  }

  async $(selector) {
    const reply = await this.session.send("Runtime.evaluate", {
      expression: `document.querySelector(${literal(selector)})`,
    });
    if (reply.exceptionDetails) throw new Error(exception_text(reply.exceptionDetails));
    return reply.result.objectId ? new ElementHandle(this.session, reply.result.objectId) : null;
  }

  // Evaluates |expression| every |interval| ms until it is truthy. An error
  // of the protocol's (the page between two documents, say) only means
  // trying again; one the page throws fails at once.
  async poll(expression, interval, timeout, what) {
    const deadline = Date.now() + timeout;
    let last = null;
    for (;;) {
      try {
        const value = await this.evaluate(expression);
        if (value) return value;
      } catch (error) {
        if (!error.protocol) throw error;
        last = error;
      }
      if (Date.now() >= deadline)
        throw new Error(`waiting for ${what}: not within ${timeout / 1000} s` +
                        (last ? ` (${last.message})` : ""));
      await new Promise((resolve) => setTimeout(resolve, interval));
    }
  }

  waitForSelector(selector, { timeout = 30000 } = {}) {
    const expression = `document.querySelector(${literal(selector)}) !== null`;
    return this.poll(expression, 50, timeout, selector);
  }

  waitForFunction(fn, { polling = 50, timeout = 30000 } = {}, ...args) {
    return this.poll(call(fn, args), polling, timeout, String(fn));
  }

  // Presses and releases |key|. A key that enters text goes down as
  // "keyDown" with its text, which the browser also turns into the
  // keypress that enters it; one that enters none (Tab) as "rawKeyDown".
  async press(key) {
    const { text, ...event } = key_event(key);
    const down = text ? { type: "keyDown", text, unmodifiedText: text } : { type: "rawKeyDown" };
    await this.session.send("Input.dispatchKeyEvent", { ...event, ...down });
    await this.session.send("Input.dispatchKeyEvent", { type: "keyUp", ...event });
  }

  // Focuses the element and types |text| into it key by key.
  async type(selector, text) {
    await this.evaluate(`${element(selector)}.focus()`);
    for (const key of text) await this.press(key);
  }

  // A left click at the middle of the element, scrolled into view if it
  // needs to be, through the browser's mouse input as a person's.
  async click(selector) {
    const { x, y } = await this.evaluate(`((e) => {
      e.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = e.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })(${element(selector)})`);
    await this.session.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    for (const type of ["mousePressed", "mouseReleased"])
      await this.session.send("Input.dispatchMouseEvent", {
        type, x, y, button: "left", clickCount: 1,
      });
  }

  // Drops the files and folders at |paths| on the page at (x, y), as a
  // person dragging them from a file manager would.
  async drop(paths, x = 10, y = 10) {
    const data = { items: [], files: paths.map((p) => path.resolve(p)), dragOperationsMask: 1 };
    for (const type of ["dragEnter", "dragOver", "drop"])
      await this.session.send("Input.dispatchDragEvent", { type, x, y, data });
  }

  // The viewport as a PNG, written to |file|.
  async screenshot({ path: file }) {
    const { data } = await this.session.send("Page.captureScreenshot", { format: "png" });
    const png = Buffer.from(data, "base64");
    if (file) fs.writeFileSync(file, png);
    return png;
  }

  // While on, every request the page makes waits for its "request"
  // listener to continue() or abort() it.
  async setRequestInterception(on) {
    if (on) await this.session.send("Fetch.enable", { patterns: [{ urlPattern: "*" }] });
    else await this.session.send("Fetch.disable");
  }

  // Runs |fn| in every document the page loads from now on, before the
  // document's own scripts.
  async evaluateOnNewDocument(fn, ...args) {
    await this.session.send("Page.addScriptToEvaluateOnNewDocument", { source: call(fn, args) });
  }

  // A session of its own on the page's target, for the commands and events
  // the tests use directly; the page's events stay on the page's session.
  createCDPSession() {
    return this.browser.connection.attach(this.target_id);
  }

  async close() {
    await this.browser.connection.browser.send("Target.closeTarget", { targetId: this.target_id });
  }
}

class Browser {
  constructor(child, connection) {
    this.child = child;
    this.connection = connection;
    this.exited = new Promise((resolve) => child.once("exit", resolve));
  }

  process() {
    return this.child;
  }

  // A new tab, attached and ready to navigate.
  async newPage() {
    const { targetId } = await this.connection.browser.send("Target.createTarget", {
      url: "about:blank",
    });
    const page = new Page(this, await this.connection.attach(targetId), targetId);
    await page.start();
    return page;
  }

  // Asks the browser to close, and ends it if it has not within 10 s.
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      // The reply may never come: the browser can close the pipe first.
      this.connection.browser.send("Browser.close").catch(() => {});
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// Starts the browser |executablePath| with |args| and nothing else but the
// pipe (and about:blank, so that the first tab loads nothing); resolves once
// it answers. |protocolTimeout| bounds every command.
export async function launch({ executablePath, args = [], protocolTimeout = 180000 }) {
  const child = spawn(executablePath, [...args, "--remote-debugging-pipe", "about:blank"], {
    stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
  });
  // Read, lest a full pipe stall the browser; the end is kept, to say why
  // a browser that failed to start did.
  let stderr = "";
  child.stderr.on("data", (data) => { stderr = (stderr + data).slice(-4000); });
  const connection = new Connection(child.stdio[3], child.stdio[4], protocolTimeout);
  const browser = new Browser(child, connection);
  try {
    await new Promise((resolve, reject) => {
      child.once("spawn", resolve);
      child.once("error", reject);
    });
    await connection.browser.send("Browser.getVersion");
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${executablePath} did not start: ${error.message}\n${stderr}`);
  }
  return browser;
}
