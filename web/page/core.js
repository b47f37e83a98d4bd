// The tool's own C++ core (the key table, the mode reading, the XOR and
// the message lines), compiled to WebAssembly and inlined below as base64.
// The page holds none of these of its own.

const core_base64 = "@CORE_WASM_BASE64@";

// The compiled module, for each decode to make an instance of its own; null
// where the browser lacks WebAssembly's SIMD128 (every current one has it).
export const core_module = await WebAssembly.compile(
  Uint8Array.from(atob(core_base64), (c) => c.charCodeAt(0))).catch(() => null);

// The page's own instance, for reading the mode text and for the look at a
// file's first bytes. A decode never runs in it: each decode has an
// instance and so a memory of its own, so that typing in the mode field
// while a file is being decoded cannot touch the chunk being written.
export const core = core_module && (await WebAssembly.instantiate(core_module)).exports;

// Returns {mode, key} for the mode text, read by the core exactly as the
// command line reads its argument (as UTF-8 bytes, up to a NUL); null when
// the core's memory cannot hold the text.
export function read_mode(text) {
  const bytes = new TextEncoder().encode(text);
  const at = core.scratch(bytes.length + 1) >>> 0;
  if (at === 0) return null;
  const view = new Uint8Array(core.memory.buffer, at, bytes.length + 1);
  view.set(bytes);
  view[bytes.length] = 0;
  const mode = core.mode_number(at);
  return { mode, key: core.key_for_mode(mode) };
}

// Returns the tool's message line for the outcome the page calls |name|
// ("open", "read", "too_large", "memory", "write_open", "write" or
// "changed"), as the tool prints it but without the line's end; null where
// the core does not compile, and the page decodes nothing.
export function tool_line(name) {
  if (!core) return null;
  const memory = new Uint8Array(core.memory.buffer);
  const at = core[`message_${name}`]() >>> 0;
  const line = new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
  return line.endsWith("\n") ? line.slice(0, -1) : line;
}

// Returns a copy of |bytes| (a few hundred at most) XORed with |key| by the
// core.
export function xor_copy(bytes, key) {
  const at = core.scratch(Math.max(bytes.length, 1)) >>> 0;
  if (at === 0) return null;
  const view = new Uint8Array(core.memory.buffer, at, bytes.length);
  view.set(bytes);
  core.xor_bytes(at, bytes.length, key);
  return view.slice();
}

// Returns the key bytes that the modes 0-9 select, each with the modes that
// select it, in the order of their first mode: what a person would try.
export function keys_of_small_modes() {
  const keys = new Map();
  for (let mode = 0; mode <= 9; mode++) {
    const key = core.key_for_mode(mode);
    if (!keys.has(key)) keys.set(key, []);
    keys.get(key).push(mode);
  }
  return [...keys].map(([key, modes]) => ({ key, modes }));
}
