// A small client of WebDriver BiDi, Firefox's own remote protocol, written
// here so that the page's Firefox tests and benchmark need nothing but
// Debian's firefox-esr and nodejs: no package registry, no downloaded
// browser or driver. It offers only the calls they make.
//
// Firefox started with --remote-debugging-port=0 picks a free port and
// says which on its standard error ("WebDriver BiDi listening on
// ws://127.0.0.1:PORT"). The client opens a WebSocket to /session there
// and starts a session with session.new; each message is one JSON text in
// one WebSocket text message. Commands carry an id that their reply
// repeats; events carry a method and no id. Node 18 (Debian 12's) has no
// WebSocket client, so the little of the protocol that a client needs is
// here too, over the HTTP upgrade that node:http offers: masked frames
// out, plain frames in, continuation frames joined, pings answered.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { EventEmitter } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

// The WebSocket opcodes used here.
const op = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// The frame at the start of |bytes|: {fin, opcode, end, payload(bytes)},
// where |end| is where it ends (possibly beyond |bytes|, which then hold
// only part of it); null if even its header is not all there.
function parse_frame(bytes) {
  if (bytes.length < 2) return null;
  const masked = (bytes[1] & 0x80) !== 0;
  let length = bytes[1] & 0x7f;
  let at = 2;
  if (length === 126) {
    if (bytes.length < 4) return null;
    length = bytes.readUInt16BE(2);
    at = 4;
  } else if (length === 127) {
    if (bytes.length < 10) return null;
    length = Number(bytes.readBigUInt64BE(2));
    at = 10;
  }
  const mask_at = at;
  if (masked) at += 4;
  return {
    fin: (bytes[0] & 0x80) !== 0,
    opcode: bytes[0] & 0x0f,
    end: at + length,
    payload(whole) {
      // A server sends its frames unmasked; one that masks them anyway is
      // read all the same.
      const payload = Buffer.from(whole.subarray(at, at + length));
      if (masked) for (let i = 0; i < length; i++) payload[i] ^= whole[mask_at + (i & 3)];
      return payload;
    },
  };
}

// A WebSocket client connection: send(text); "message" (text) and "close"
// events.
class WebSocketClient extends EventEmitter {
  constructor(socket, head) {
    super();
    this.socket = socket;
    this.pending = [];  // received bytes not yet made into frames
    this.pending_length = 0;
    this.need = 2;  // bytes wanted before the next frame can be read
    this.message = [];  // the parts of a fragmented message
    this.closed = false;
    socket.setNoDelay(true);
    socket.on("data", (data) => this.receive(data));
    socket.on("close", () => this.end(new Error("the browser closed the connection")));
    socket.on("error", (error) => this.end(error));
    if (head.length > 0) this.receive(head);
  }

  // Connects to ws://|host|:|port||resource| (no TLS, no extensions).
  static connect(host, port, resource) {
    const key = crypto.randomBytes(16).toString("base64");
    const expected = crypto.createHash("sha1")
      .update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
    return new Promise((resolve, reject) => {
      const request = http.request({
        host, port, path: resource,
        headers: {
          Connection: "Upgrade", Upgrade: "websocket",
          "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13",
        },
      });
      request.on("upgrade", (response, socket, head) => {
        if (response.headers["sec-websocket-accept"] !== expected) {
          socket.destroy();
          reject(new Error("the browser's WebSocket handshake did not match"));
          return;
        }
        resolve(new WebSocketClient(socket, head));
      });
      request.on("response", (response) => {
        response.resume();
        reject(new Error(`no WebSocket at ${resource}: HTTP ${response.statusCode}`));
      });
      request.on("error", reject);
      request.end();
    });
  }

  // Sends one frame; a client masks every frame it sends.
  frame(opcode, payload) {
    if (this.closed) throw new Error("the WebSocket is closed");
    const length = payload.length;
    const size = length < 126 ? 0 : length < 65536 ? 2 : 8;
    const header = Buffer.alloc(2 + size + 4);
    header[0] = 0x80 | opcode;  // FIN: every frame sent here is whole
    if (size === 0) {
      header[1] = 0x80 | length;
    } else if (size === 2) {
      header[1] = 0x80 | 126;
      header.writeUInt16BE(length, 2);
    } else {
      header[1] = 0x80 | 127;
      header.writeBigUInt64BE(BigInt(length), 2);
    }
    const mask = crypto.randomBytes(4);
    mask.copy(header, 2 + size);
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
    this.socket.write(Buffer.concat([header, masked]));
  }

  send(text) {
    this.frame(op.text, Buffer.from(text, "utf8"));
  }

  // Takes in received bytes and hands on each whole frame. Frames may come
  // split over several reads, or several in one read; the bytes are joined
  // only once a whole frame is there, so that a long message costs one
  // copy, not one per read.
  receive(data) {
    this.pending.push(data);
    this.pending_length += data.length;
    while (this.pending_length >= this.need) {
      const bytes = this.pending.length === 1 ? this.pending[0] : Buffer.concat(this.pending);
      this.pending = [bytes];
      const frame = parse_frame(bytes);
      if (frame === null || bytes.length < frame.end) {
        this.need = frame === null ? bytes.length + 1 : frame.end;
        return;
      }
      this.need = 2;
      this.pending = [bytes.subarray(frame.end)];
      this.pending_length = bytes.length - frame.end;
      this.handle(frame.fin, frame.opcode, frame.payload(bytes));
    }
  }

  handle(fin, opcode, payload) {
    if (opcode === op.ping) {
      this.frame(op.pong, payload);
    } else if (opcode === op.close) {
      if (!this.closed) this.frame(op.close, payload.subarray(0, 2));
      this.end(new Error("the browser closed the WebSocket"));
    } else if (opcode === op.text || opcode === op.binary || opcode === op.continuation) {
      this.message.push(payload);
      if (fin) {
        const text = Buffer.concat(this.message).toString("utf8");
        this.message = [];
        this.emit("message", text);
      }
    }
  }

  end(error) {
    if (this.closed) return;
    this.closed = true;
    this.socket.destroy();
    this.emit("close", error);
  }
}

// Resolves to |promise|, or rejects once |ms| have passed.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// |value| as a JavaScript literal in an expression sent to the page.
const literal = (value) => (value === undefined ? "undefined" : JSON.stringify(value));

// An expression that calls |fn| (a function, sent as its source; or an
// expression, as it is) with |args|, waits for what it returns and gives
// it back as JSON text, so that every result comes back whole as one
// string rather than in the protocol's own form of values.
const as_json = (fn, args) => {
  const value = typeof fn === "function"
    ? `(${fn})(${args.map(literal).join(", ")})` : String(fn);
  return `(async () => { const v = await (${value}); ` +
         `return v === undefined ? "null" : JSON.stringify(v); })()`;
};

// An expression for the first element matching |selector|; it throws in
// the page if there is none, so that a missing element fails where it is
// looked for.
const element = (selector) =>
  `((s) => { const e = document.querySelector(s); ` +
  `if (!e) throw new Error("no element matches " + s); return e; })(${literal(selector)})`;

// The text of an exception thrown in the page, with its stack.
const exception_text = (details) =>
  `${details.text}${details.stackTrace?.callFrames?.length
    ? ` (at ${details.stackTrace.callFrames.map((f) => `${f.url}:${f.lineNumber}`).join(", ")})`
    : ""}`;

// One top-level browsing context (a tab).
class Page {
  constructor(browser, context) {
    this.browser = browser;
    this.context = context;
  }

  // Loads |url| and resolves once its document has loaded.
  async goto(url) {
    await this.browser.send("browsingContext.navigate", {
      context: this.context, url, wait: "complete",
    });
  }

  async reload() {
    await this.browser.send("browsingContext.reload", { context: this.context, wait: "complete" });
  }

  // Evaluates |fn| in the page: a string as an expression, a function as
  // its source called with |args| (which must be JSON). Waits for a promise
  // it returns, and resolves to the result through JSON; throws what the
  // page threw. Runs as a person's act (user activation), as a click does.
  async evaluate(fn, ...args) {
    const reply = await this.browser.send("script.evaluate", {
      expression: as_json(fn, args), target: { context: this.context },
      awaitPromise: true, resultOwnership: "none", userActivation: true,
    });
    if (reply.type === "exception") throw new Error(exception_text(reply.exceptionDetails));
    return JSON.parse(reply.result.value);
  }

  // Evaluates |fn| every |polling| ms until it gives a truthy value, which
  // it resolves to.
  async waitFor(fn, { polling = 50, timeout = 30000 } = {}, ...args) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (Date.now() >= deadline)
        throw new Error(`waiting for ${String(fn).slice(0, 200)}: not within ${timeout / 1000} s`);
      await new Promise((resolve) => setTimeout(resolve, polling));
    }
  }

  // The protocol's reference to the element matching |selector|.
  async element(selector) {
    const reply = await this.browser.send("script.evaluate", {
      expression: element(selector), target: { context: this.context },
      awaitPromise: false, resultOwnership: "root",
    });
    if (reply.type === "exception") throw new Error(exception_text(reply.exceptionDetails));
    return { sharedId: reply.result.sharedId };
  }

  // Sets the files of the <input type=file> matching |selector|, as a
  // person choosing them would: the browser fires its input and change
  // events.
  async setFiles(selector, files) {
    await this.browser.send("input.setFiles", {
      context: this.context, element: await this.element(selector),
      files: files.map((file) => path.resolve(file)),
    });
  }

  // A left click at the middle of the element, through the browser's own
  // mouse input, as a person's click.
  async click(selector) {
    await this.evaluate(`${element(selector)}.scrollIntoView({ block: "nearest" })`);
    const origin = { type: "element", element: await this.element(selector) };
    await this.browser.send("input.performActions", {
      context: this.context,
      actions: [{
        type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", x: 0, y: 0, origin },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      }],
    });
  }

  // Empties the field matching |selector|, focuses it and types |text|
  // into it key by key through the browser's own keyboard input.
  async type(selector, text) {
    await this.evaluate((s) => {
      const e = document.querySelector(s);
      e.value = "";
      e.focus();
    }, selector);
    const actions = [];
    for (const key of text) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    await this.browser.send("input.performActions", {
      context: this.context, actions: [{ type: "key", id: "keyboard", actions }],
    });
  }

  // Runs |fn| in every document this page loads from now on, before the
  // document's own scripts.
  async addPreloadScript(fn) {
    await this.browser.send("script.addPreloadScript", {
      functionDeclaration: String(fn), contexts: [this.context],
    });
  }

  async close() {
    await this.browser.send("browsingContext.close", { context: this.context });
  }
}

class Browser extends EventEmitter {
  constructor(child, socket, timeout) {
    super();
    this.child = child;
    this.socket = socket;
    this.timeout = timeout;
    this.next_id = 1;
    this.pending = new Map();
    this.failure = null;
    this.exited = new Promise((resolve) => child.once("exit", resolve));
    socket.on("message", (text) => this.dispatch(JSON.parse(text)));
    socket.on("close", (error) => this.fail(error));
  }

  process() {
    return this.child;
  }

  // Sends the command |method| with |params|; resolves to its result, or
  // rejects with the browser's error or when no reply comes in time.
  send(method, params = {}) {
    if (this.failure) return Promise.reject(new Error(`${method}: ${this.failure.message}`));
    const id = this.next_id++;
    return new Promise((resolve, reject) => {
      this.socket.send(JSON.stringify({ id, method, params }));
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no reply in ${this.timeout / 1000} s`));
      }, this.timeout);
      this.pending.set(id, { method, resolve, reject, timer });
    });
  }

  dispatch(message) {
    if (message.type === "event") {
      this.emit(message.method, message.params);
      return;
    }
    const command = this.pending.get(message.id);
    if (!command) return;
    this.pending.delete(message.id);
    clearTimeout(command.timer);
    if (message.type === "error") {
      command.reject(new Error(`${command.method}: ${message.error}: ${message.message}`));
    } else {
      command.resolve(message.result);
    }
  }

  fail(error) {
    this.failure ??= error;
    for (const command of this.pending.values()) {
      clearTimeout(command.timer);
      command.reject(new Error(`${command.method}: ${error.message}`));
    }
    this.pending.clear();
  }

  // Asks for the events named in |events| (a module such as "network", or
  // one event) from every browsing context.
  async subscribe(events) {
    await this.send("session.subscribe", { events });
  }

  // A new tab, ready to navigate.
  async newPage() {
    const { context } = await this.send("browsingContext.create", { type: "tab" });
    return new Page(this, context);
  }

  // Asks the browser to close, and ends it if it has not within 10 s.
  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      // The reply may never come: the browser can close the socket first.
      this.send("browser.close").catch(() => {});
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    this.socket.end(new Error("the browser was closed"));
  }
}

// |value| as a preference value in user.js.
const pref_literal = (value) => JSON.stringify(value);

// Starts |executablePath| (Firefox) headless on a new profile in |profile|
// (an empty directory) with the preferences |prefs| (name: value) and
// |args|, opens a BiDi session and resolves to the browser. |timeout|
// bounds every command. |env| is added to the browser's environment.
export async function launch({ executablePath, profile, prefs = {}, args = [], env = {},
                               timeout = 180000 }) {
  fs.writeFileSync(path.join(profile, "user.js"), Object.entries(prefs)
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${pref_literal(value)});\n`).join(""));
  const child = spawn(executablePath, [
    "--headless", "--no-remote", "--remote-debugging-port=0", "--profile", profile, ...args,
    "about:blank",
  ], { stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, ...env } });
  // Read, lest a full pipe stall the browser; the end is kept, to say why
  // a browser that failed to start did.
  let stderr = "";
  const listening = new Promise((resolve, reject) => {
    child.stderr.on("data", (data) => {
      stderr = (stderr + data).slice(-8000);
      const found = /WebDriver BiDi listening on ws:\/\/([^:/\s]+):(\d+)/.exec(stderr);
      if (found) resolve({ host: found[1], port: Number(found[2]) });
    });
    child.once("error", reject);
    child.once("exit", (code, signal) => reject(new Error(`it exited (${code ?? signal})`)));
  });
  try {
    const { host, port } = await within(listening, 60000, "the remote agent's port");
    const socket = await WebSocketClient.connect(host, port, "/session");
    const browser = new Browser(child, socket, timeout);
    await browser.send("session.new", { capabilities: {} });
    return browser;
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${executablePath} did not start: ${error.message}\n${stderr}`);
  }
}
